#pragma once

#include <cstdint>
#include <string>

// Bit and hexadecimal helpers on which the sensor protocol rests.

// Sets (flag > 0) or clears (flag <= 0) one bit of value; bit numbers above 15 leave it unchanged.
[[nodiscard]] std::uint16_t SetFlagBit(std::uint16_t value, std::uint8_t bit, std::int32_t flag);

[[nodiscard]] bool TestFlagBit(std::uint32_t value, std::uint8_t bit);

// Bits from..to of value, moved down so that bit `from` becomes bit 0; 0 when to < from.
[[nodiscard]] std::uint32_t ExtractBits(std::int32_t from, std::int32_t to, std::uint32_t value);

// Hex digits with an optional single trailing H; any other character makes the result 0.
// Only the last sixteen digits count, read as a two's-complement 64-bit number.
[[nodiscard]] std::int64_t HexTextToInt64(std::string text);
