#pragma once

#include "link/PortCheck.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvale {

// The host's side of the serial component: one open device plus the stop signal that ends its
// waits. Each host implements it in one platform file; everything above it is portable.
//
// Threads: Open and destruction on any one thread. Once open, WaitForInput and Read are called
// from one thread and Write with DiscardOutput from one other; RequestStop, ReleaseLock and
// HasInput from any thread at any time. Destruction only after the threads that read and write have
// returned.

struct LineSettings {
    std::uint32_t baudRate;
    std::uint32_t dataBits;
};

enum class OpenFailure {
    None,
    NoDevice,           // missing, held by another, not a terminal, refused, or no name
    NotCharacterDevice, // opened, but an ordinary file, a pipe and the like
    NoResources,        // the stop signal could not be made
};

enum class ReadEnd { Complete, Stopped, LineLost };
enum class WriteEnd { Written, Stopped, Failed };

struct ReadResult {
    std::size_t count; // bytes placed in the buffer, also when the read ended otherwise
    ReadEnd end;
};

class SerialDevice {
public:
    struct OpenResult {
        std::unique_ptr<SerialDevice> device;
        OpenFailure failure = OpenFailure::None;
        orvale::PortCheck check; // what the open found, for people
    };

    // Opens the device that portName maps to, exclusively (UUCP lock file, flock, TIOCEXCL; an
    // exclusive flag set by another program counts as held), saves its settings, discards the
    // input that came while it was closed and programs the line: raw, one stop bit, no parity,
    // no flow control. Settings the port refuses are not reported. The controlling terminal and
    // the consoles are refused before anything about them is changed.
    // Without hostFallback a COM name whose port map link is missing opens nothing.
    [[nodiscard]] static OpenResult Open(const QString& portName, const LineSettings& line,
                                         bool hostFallback = true);

    // Discards unread input and unsent output, puts back the settings the device had, clears
    // only our own exclusive flag, removes our lock file and releases the device.
    virtual ~SerialDevice() = default;

    // Waits without limit until a byte can be read (Complete), a stop is requested or the line is
    // lost; reads nothing.
    [[nodiscard]] virtual ReadEnd WaitForInput() = 0;

    // True when bytes wait to be read now, also those the host is still moving to the device's
    // input. Never waits.
    [[nodiscard]] virtual bool HasInput() const = 0;

    // Waits without limit for a first byte, then reads until quietInterval passes without a
    // further byte or capacity is reached. Bytes read before a stop or a lost line are counted.
    [[nodiscard]] virtual ReadResult Read(std::uint8_t* buffer, std::size_t capacity,
                                          std::chrono::milliseconds quietInterval) = 0;

    // Hands all bytes to the driver, or none counts: Failed when that is not done within
    // timeLimit, also when part of them went out. Once written, returns when the device has sent
    // them, or at timeLimit: the time it returns is when the last byte left, as far as the host
    // can tell.
    [[nodiscard]] virtual WriteEnd Write(const std::uint8_t* data, std::size_t size,
                                         std::chrono::milliseconds timeLimit) = 0;

    virtual void DiscardOutput() = 0;

    // Ends every wait of Read and Write, now and later, with Stopped.
    virtual void RequestStop() = 0;

    // Gives up the lock file early, when the line is gone; the device stays open.
    virtual void ReleaseLock() = 0;
};

} // namespace orvale
