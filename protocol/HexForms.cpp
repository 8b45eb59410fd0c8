/*
 * Turns bytes and numbers into hexadecimal text by looking up four bits at a time in one digit
 * table.
 */
#include "protocol/HexForms.h"

namespace orvale {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

} // namespace

std::string TwoDigitHex(std::uint8_t byte) {
    std::string text;
    AppendTwoDigitHex(text, byte);
    return text;
}

void AppendTwoDigitHex(std::string& text, std::uint8_t byte) {
    text += HexDigits[byte >> 4];
    text += HexDigits[byte & 0x0F];
}

// Each call strips the lowest digit, so 1A2 is the text of 1A followed by 2, and the depth is
// eight calls at most.
std::string ShortHex(std::uint32_t value) {
    if (value < 0x10)
        return std::string(1, HexDigits[value]);
    return ShortHex(value >> 4) + HexDigits[value & 0x0F];
}

std::string HexDump(std::span<const std::uint8_t> bytes) {
    // Filled with blanks beforehand, so the loop sets two of three characters and the separators
    // are already there.
    std::string text(3 * bytes.size(), ' ');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[3 * i] = HexDigits[bytes[i] >> 4];
        text[3 * i + 1] = HexDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string SpacedHex(std::span<const std::uint8_t> bytes) {
    std::string text = HexDump(bytes);
    if (!text.empty())
        text.pop_back();
    return text;
}

} // namespace orvale
