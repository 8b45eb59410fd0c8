#include "protocol/ResponseDecoder.h"

#include <cstdlib>
#include <string_view>

using namespace orvale;

namespace {

// Length of the UTF-8 sequence that begins with `lead`, 0 when no sequence begins with it.
std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Checks the structure only (overlong three- and four-byte forms pass); our texts are ASCII and
// Cyrillic, so a broken sequence is what a fault would produce.
bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = SequenceLength(static_cast<unsigned char>(text[i]));
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

bool IsWellFormed(const DisplayWrite& write) {
    const bool rowFits = write.target == DisplayTarget::ValueCell
                             ? write.row >= StartByteRow && write.row <= CheckRow
                             : write.row == 0;
    return rowFits && IsValidUtf8(write.text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto writes = DecodeResponse({data, size});
    if (size == 0) {
        if (!writes.empty())
            std::abort();
        return 0;
    }
    // Every delivery opens with its hex dump: three characters per byte.
    if (writes.empty() || writes.front().target != DisplayTarget::Log ||
        writes.front().text.size() != 3 * size)
        std::abort();
    for (const auto& write : writes)
        if (!IsWellFormed(write))
            std::abort();
    return 0;
}
