/*
 * Reads, sets and moves single bits and turns hexadecimal text into a number. Nothing is kept
 * between calls. Bit numbers beyond the width of the value give an unchanged value, false or 0
 * instead of an undefined shift.
 */
#include "protocol/BitFunctions.h"

#include <algorithm>
#include <optional>

namespace orvale {
namespace {

constexpr std::uint8_t BitsPerWord = 32;

// Knows upper-case digits only, so the text must pass through AsciiUpper first.
std::optional<std::uint8_t> HexDigitValue(char upperCaseCharacter) {
    if (upperCaseCharacter >= '0' && upperCaseCharacter <= '9')
        return static_cast<std::uint8_t>(upperCaseCharacter - '0');
    if (upperCaseCharacter >= 'A' && upperCaseCharacter <= 'F')
        return static_cast<std::uint8_t>(upperCaseCharacter - 'A' + 10);
    return std::nullopt;
}

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace
} // namespace orvale

using namespace orvale;

std::uint16_t SetFlagBit(std::uint16_t value, std::uint8_t bit, std::int32_t flag) {
    if (bit > 15)
        return value;
    const auto mask = static_cast<std::uint16_t>(1u << bit);
    return flag > 0 ? static_cast<std::uint16_t>(value | mask)
                    : static_cast<std::uint16_t>(value & ~mask);
}

bool TestFlagBit(std::uint32_t value, std::uint8_t bit) {
    return bit < BitsPerWord && ((value >> bit) & 1u) != 0;
}

std::uint32_t ExtractBits(std::int32_t from, std::int32_t to, std::uint32_t value) {
    std::uint32_t result = 0;
    // Bits outside 0..31 of either the value or the result do not exist, so they are skipped
    // rather than shifted into undefined behaviour.
    const std::int32_t first = std::max(from, 0);
    const std::int32_t last = std::min<std::int32_t>(to, BitsPerWord - 1);
    for (std::int32_t i = first; i <= last; ++i) {
        // Computed in 64 bits, since i - from would overflow 32 bits for a very negative from.
        // With from = -2, bit 0 lands in bit 2.
        const std::int64_t target = static_cast<std::int64_t>(i) - from;
        if (target < BitsPerWord && TestFlagBit(value, static_cast<std::uint8_t>(i)))
            result |= 1u << target;
    }
    return result;
}

std::int64_t HexTextToInt64(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), AsciiUpper);
    // Tested after upper-casing, so a trailing h counts as well. Only one is removed: 1AHH still
    // holds an H and gives 0.
    if (!text.empty() && text.back() == 'H')
        text.pop_back();

    std::uint64_t result = 0;
    for (const char c : text) {
        const auto digit = HexDigitValue(c);
        if (!digit)
            return 0;
        // 1A gives 1, then 16 + 10 = 26. Being unsigned, longer text drops its highest digits
        // without signed overflow.
        result = (result << 4) + *digit;
    }
    return static_cast<std::int64_t>(result);
}
