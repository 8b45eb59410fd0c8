#pragma once

#include "posix/PseudoTerminal.h"
#include "sim/Simulator.h"

#include <filesystem>

namespace orvale {

// The sensor's end of the line in the program: a raw pseudo-terminal whose device end the
// simulator keeps open as well, so the line stays up while the monitor closes and reopens it.
// Each open gives a device path other than the one before, as a replugged adapter's.
class PseudoTerminalLine : public SimLine {
public:
    std::filesystem::path Open() override;
    void Close() override { terminal_.Close(); }
    [[nodiscard]] bool IsOpen() const override { return terminal_.IsOpen(); }
    ssize_t Write(std::span<const std::uint8_t> bytes) override { return terminal_.Write(bytes); }

    // Where the requests arrive.
    [[nodiscard]] int Descriptor() const { return terminal_.Master(); }
    // Readable when someone has closed the device.
    [[nodiscard]] int CloseNotices() const { return terminal_.CloseNotices(); }
    bool ReleaseAbandonedHold() { return terminal_.ReleaseAbandonedHold(); }

private:
    PseudoTerminal terminal_;
    std::string previousPath_;
};

} // namespace orvale
