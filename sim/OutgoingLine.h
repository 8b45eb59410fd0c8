#pragma once

#include "sim/SimulatedSensor.h"

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace orvale {

// What the sensor has yet to send, in order, as its UART sends it: at the line's pace each byte
// leaves one byte time after the one before; unpaced, each transmission leaves in one write.
// A transmission's pause counts from the end of the one before it, so that a split answer
// arrives in two parts whatever its length; answers go out whole, one after the other.
class OutgoingLine {
public:
    using Clock = std::chrono::steady_clock;
    // Ten bits (start, eight data, stop) at 19200 baud.
    static constexpr std::chrono::nanoseconds ByteTime{520'833};

    explicit OutgoingLine(bool paced);

    // One answer: its first part leaves `parts.front().after` after `from`.
    void Add(Clock::time_point from, std::vector<Transmission> parts);

    struct Piece {
        Frame bytes;            // to write now
        Transmission whole;     // the transmission they belong to
        bool completes = false; // they are its last bytes
    };
    // The next bytes that are due at `now`; nothing when none are. Call until nothing comes.
    [[nodiscard]] std::optional<Piece> Take(Clock::time_point now);

    // The last piece could not be written: the rest of its answer is dropped.
    void DropAnswer();

    // When Take has something next.
    [[nodiscard]] std::optional<Clock::time_point> NextDue() const;

    void Clear();

private:
    using Parts = std::deque<Transmission>;
    struct Due {
        Clock::time_point at;
        Parts parts;
    };

    void MoveDue(Clock::time_point now);

    const Clock::duration byteTime_;
    std::multimap<Clock::time_point, Parts> waiting_;
    std::deque<Due> ready_;        // the front's first part is on the line or next
    std::size_t sent_ = 0;         // of the part on the line
    Clock::time_point started_;    // when the part on the line began
    Clock::time_point lineFree_{}; // when the line has sent its last byte
};

} // namespace orvale
