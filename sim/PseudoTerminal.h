#pragma once

#include "Simulator.h"

#include <filesystem>

namespace orvale {

// The sensor's end of the line. The simulator keeps the device end open as well, so the line
// stays up while the monitor closes and reopens it. Each open gives a device path other than
// the one before, as a replugged adapter's.
class PseudoTerminal : public SimLine {
public:
    ~PseudoTerminal() override { Close(); }

    std::filesystem::path Open() override;
    void Close() override;
    [[nodiscard]] bool IsOpen() const override { return master >= 0; }
    ssize_t Write(std::span<const std::uint8_t> bytes) override;

    // Where the requests arrive.
    [[nodiscard]] int Descriptor() const { return master; }

    // Readable when someone has closed the device.
    [[nodiscard]] int CloseNotices() const { return closes; }
    // A real port forgets its exclusive flag at its last close, but ours never has one, since
    // we keep the device open: clears a flag that no client holds any more (one killed before
    // it could clear it). True when it did.
    bool ReleaseAbandonedHold();

private:
    void OpenPair();
    void DrainCloseNotices() const;

    int master = -1;
    int device = -1;
    int closes = -1; // inotify
    std::filesystem::path path;
};

} // namespace orvale
