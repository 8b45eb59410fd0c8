#pragma once

#include "testing/SensorTerminal.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace orvale {

// The sensor's side of a line that brings more than the reader can take, as a device that ignores
// the baud rate (USB CDC, a bridge) does: writes `piece` over and over, every `pace` or without
// pause, from a thread of its own until stopped, and counts what the reader sent meanwhile.
class FloodingWriter {
public:
    FloodingWriter(SensorTerminal& line, QByteArray piece,
                   std::optional<std::chrono::milliseconds> pace = std::nullopt);
    ~FloodingWriter() { Stop(); }
    FloodingWriter(const FloodingWriter&) = delete;
    FloodingWriter& operator=(const FloodingWriter&) = delete;

    void Stop();

    [[nodiscard]] qint64 BytesWritten() const { return written_; }
    [[nodiscard]] int RequestBytes() const { return requestBytes_; }

private:
    void Write();

    SensorTerminal& line_;
    const QByteArray piece_;
    const std::optional<std::chrono::milliseconds> pace_;
    std::atomic<bool> flooding_ = true;
    std::atomic<bool> done_ = false;
    std::atomic<qint64> written_ = 0;
    std::atomic<int> requestBytes_ = 0;
    std::thread writer_;
};

} // namespace orvale
