#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvale {

// The hexadecimal forms in which every program shows bytes: upper-case digits only.

// Two digits, zero-filled: 05, B5.
[[nodiscard]] std::string TwoDigitHex(std::uint8_t byte);
void AppendTwoDigitHex(std::string& text, std::uint8_t byte);

// No leading zeros, zero as a single 0: 5, B5, 1A2.
[[nodiscard]] std::string ShortHex(std::uint32_t value);

// Two digits a byte, a blank between bytes: "B5 01 1A"; empty for no bytes.
[[nodiscard]] std::string SpacedHex(std::span<const std::uint8_t> bytes);

// The monitor's dumps: two digits and a blank a byte, "B5 01 1A ".
[[nodiscard]] std::string HexDump(std::span<const std::uint8_t> bytes);

} // namespace orvale
