#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

// The host's side of the serial component: one open device plus the stop signal that ends its
// waits. Each host implements it in one platform file; everything above it is portable.

struct LineSettings {
    std::uint32_t baudRate;
    std::uint32_t dataBits;
};

enum class OpenFailure {
    None,
    NoDevice,           // missing, held by another, not a terminal, or no name
    NotCharacterDevice, // opened, but an ordinary file, a pipe and the like
    NoResources,        // the stop signal could not be made
};

enum class ReadEnd { Complete, Stopped, LineLost };
enum class WriteEnd { Written, Stopped, Failed };

struct ReadResult {
    std::size_t count;
    ReadEnd end;
};

class SerialDevice {
public:
    struct OpenResult {
        std::unique_ptr<SerialDevice> device;
        OpenFailure failure = OpenFailure::None;
        QString reason; // for the trace log
    };

    // Opens the device that portName maps to, exclusively, and programs the line: raw, one stop
    // bit, no parity, no flow control. Settings the port refuses are not reported.
    static OpenResult Open(const QString& portName, const LineSettings& line);

    // Discards unread input and unsent output and releases the device.
    virtual ~SerialDevice() = default;

    // Waits without limit for a first byte, then reads until quietInterval passes without a
    // further byte or capacity is reached. Bytes read before a stop or a lost line are counted.
    virtual ReadResult Read(std::uint8_t* buffer, std::size_t capacity,
                            std::chrono::milliseconds quietInterval) = 0;

    // Hands all bytes to the driver; Failed when that is not done within timeLimit.
    virtual WriteEnd Write(const std::uint8_t* data, std::size_t size,
                           std::chrono::milliseconds timeLimit) = 0;

    virtual void DiscardOutput() = 0;

    // Ends every wait of Read and Write, now and later, with Stopped. Safe from any thread.
    virtual void RequestStop() = 0;
};
