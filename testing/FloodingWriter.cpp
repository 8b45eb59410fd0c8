/*
 * Sends from a thread of its own; Stop clears a flag, drains the line until the loop ends, then
 * joins.
 */
#include "testing/FloodingWriter.h"

#include <termios.h>

namespace orvale {

FloodingWriter::FloodingWriter(SensorTerminal& line, QByteArray piece,
                               std::optional<std::chrono::milliseconds> pace)
    : line_(line)
    , piece_(std::move(piece))
    , pace_(pace)
    , writer_([this] { Write(); }) {}

void FloodingWriter::Stop() {
    flooding_ = false;
    // Nobody may read the line any more: drain it so that a waiting write ends.
    while (!done_)
        ::tcflush(line_.SlaveDescriptor(), TCIFLUSH);
    // Already joined when the destructor follows an explicit Stop.
    if (writer_.joinable())
        writer_.join();
}

void FloodingWriter::Write() {
    auto next = std::chrono::steady_clock::now();
    while (flooding_ && line_.Send(piece_)) {
        written_ += piece_.size();
        requestBytes_ += int(line_.ReceiveAvailable().size());
        if (pace_) {
            // Steps from the planned time, not the wake-up: at a 10 ms pace, waking 3 ms late
            // leaves 7 ms until the next.
            next += *pace_;
            std::this_thread::sleep_until(next);
        }
    }
    done_ = true;
}

} // namespace orvale
