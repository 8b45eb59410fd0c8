#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <sys/types.h>

namespace orvale {

// A pseudo-terminal as the far end of a serial line: the master plays the sensor, and a program
// opens DevicePath() as its port. The device end stays open here too, so the line outlives a
// close and reopen by that program. A new pair's device has a tty's default settings (echo,
// XON/XOFF, CR/LF mapping), as a freshly plugged port has.
class PseudoTerminal {
public:
    PseudoTerminal() = default;
    ~PseudoTerminal() { Close(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Opens a new pair, its master non-blocking, whose device path is not `notAgain` (as a
    // replugged adapter's); throws std::runtime_error.
    void Open(const std::string& notAgain = {});
    // Closes both ends and the close watch.
    void Close();
    // Closes the master: the device hangs up, as when an adapter is pulled out.
    void CloseMaster();

    [[nodiscard]] bool IsOpen() const { return master_ >= 0; }
    [[nodiscard]] int Master() const { return master_; }
    [[nodiscard]] int Device() const { return device_; }
    [[nodiscard]] const std::string& DevicePath() const { return path_; }

    // Both ends raw at this speed and size.
    void MakeRaw(std::uint32_t baudRate, std::uint32_t dataBits);

    // As write(2) on the master.
    ssize_t Write(std::span<const std::uint8_t> bytes);
    // Writes all bytes, waiting while the line is full; false when the line is gone or stays
    // full for `patience`.
    bool WriteAll(std::span<const char> bytes, std::chrono::milliseconds patience);
    // What the program wrote: waits until `count` bytes came or `timeout` passed.
    [[nodiscard]] std::string Read(std::size_t count, std::chrono::milliseconds timeout);
    // What the program wrote and is waiting at the master now.
    [[nodiscard]] std::string ReadAvailable();

    // From now on, CloseNotices() turns readable whenever someone closes the device.
    void WatchCloses();
    [[nodiscard]] int CloseNotices() const { return closes_; }
    // A real port forgets its exclusive flag at its last close, but ours never has one, since
    // we keep the device open: clears a flag that no client holds any more (one killed before
    // it could clear it). True when it did.
    bool ReleaseAbandonedHold();

private:
    void OpenPair();
    void DrainCloseNotices() const;

    int master_ = -1;
    int device_ = -1;
    int closes_ = -1; // inotify
    std::string path_;
};

} // namespace orvale
