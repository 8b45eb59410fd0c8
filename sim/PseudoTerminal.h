#pragma once

#include "Simulator.h"

#include <filesystem>

namespace orvale {

// The sensor's end of the line. The simulator keeps the device end open as well, so the line
// stays up while the monitor closes and reopens it.
class PseudoTerminal : public SimLine {
public:
    ~PseudoTerminal() override { Close(); }

    std::filesystem::path Open() override;
    void Close() override;
    [[nodiscard]] bool IsOpen() const override { return master >= 0; }
    ssize_t Write(std::span<const std::uint8_t> bytes) override;

    // Where the requests arrive.
    [[nodiscard]] int Descriptor() const { return master; }

private:
    int master = -1;
    int device = -1;
    std::filesystem::path path;
};

} // namespace orvale
