#include "ResponseDecoder.h"

#include "BitFunctions.h"
#include "RequestFrame.h"

#include <algorithm>
#include <optional>

// A delivery may end before the bytes that its header promises (a cut line, a slow sensor, noise).
// Nothing is read beyond the delivery, and a field whose bytes did not arrive is not written, so
// its row keeps its last text rather than showing a value that was never received. Everything
// that needs no missing byte still appears, so that each delivery leaves the same trace in the
// log: the hex dump shows what did arrive, the check (row 7 and panel 1) flags the incomplete
// frame, and the data and parameter entries show the data bytes and whole groups that arrived.

namespace {

constexpr std::size_t AddressOffset = 1;
constexpr std::size_t DataCountOffset = 2;
constexpr std::size_t CommandOffset = 3;
constexpr std::size_t FirstDataOffset = 4;
constexpr std::size_t ParameterGroupLength = 4;

constexpr std::uint8_t LinkLostCode = 0xFF;
constexpr std::uint8_t LevelGaugeFaultCode = 0xFE;

// Hex dump, three status lines, data line, parameter entry; seven rows; two panel writes.
constexpr std::size_t MostWritesPerDelivery = 15;

constexpr char HexDigits[] = "0123456789ABCDEF";

void AppendTwoDigitHex(std::string& text, std::uint8_t byte) {
    text += HexDigits[byte >> 4];
    text += HexDigits[byte & 0x0F];
}

std::string TwoDigitHex(std::uint8_t byte) {
    std::string text;
    AppendTwoDigitHex(text, byte);
    return text;
}

// Each byte as two digits and a blank, the form of both dumps.
std::string HexDump(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(3 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        AppendTwoDigitHex(text, byte);
        text += ' ';
    }
    return text;
}

std::string ShortHex(std::uint32_t value) {
    if (value < 0x10)
        return std::string(1, HexDigits[value]);
    return ShortHex(value >> 4) + HexDigits[value & 0x0F];
}

std::string Decimal(std::uint32_t value) {
    return std::to_string(value);
}

// The "%x (%d)" form: short hex, then the decimal in parentheses.
std::string HexAndDecimal(std::uint32_t value) {
    return ShortHex(value) + " (" + Decimal(value) + ')';
}

class DisplayWrites {
public:
    DisplayWrites() { writes_.reserve(MostWritesPerDelivery); }

    void Log(std::string text) { writes_.push_back({DisplayTarget::Log, 0, std::move(text)}); }
    void Cell(ValueRow row, std::string text) {
        writes_.push_back({DisplayTarget::ValueCell, row, std::move(text)});
    }
    void Panel(std::string text) {
        writes_.push_back({DisplayTarget::StatusPanel1, 0, std::move(text)});
    }

    std::vector<DisplayWrite> Take() { return std::move(writes_); }

private:
    std::vector<DisplayWrite> writes_;
};

class ResponseDecoder {
public:
    explicit ResponseDecoder(std::span<const std::uint8_t> delivery)
        : delivery_(delivery) {}

    std::vector<DisplayWrite> Decode() {
        out_.Log(HexDump(delivery_));
        WriteHeaderRows();
        LogStatusLines();
        WriteCheck();
        LogDataDump();
        LogParameterLines();
        if (Command() && ExtractBits(0, 4, *Command()) == CommandCode::TankFilling)
            ShowFilling();
        return out_.Take();
    }

private:
    std::optional<std::uint8_t> ByteAt(std::size_t offset) const {
        if (offset < delivery_.size())
            return delivery_[offset];
        return std::nullopt;
    }

    std::optional<std::uint8_t> Command() const { return ByteAt(CommandOffset); }

    // A count that did not arrive counts as 0: no data byte can have arrived after it either.
    std::size_t DataCount() const { return ByteAt(DataCountOffset).value_or(0); }

    // The data bytes that the count promises, as far as they arrived.
    std::span<const std::uint8_t> ArrivedData() const {
        if (delivery_.size() <= FirstDataOffset)
            return {};
        return delivery_.subspan(FirstDataOffset,
                                 std::min(DataCount(), delivery_.size() - FirstDataOffset));
    }

    void WriteHeaderRows() {
        if (const auto start = ByteAt(0))
            out_.Cell(StartByteRow, HexAndDecimal(*start));
        if (const auto address = ByteAt(AddressOffset))
            out_.Cell(AddressRow, HexAndDecimal(ExtractBits(0, 4, *address)));
        if (const auto dataCount = ByteAt(DataCountOffset))
            out_.Cell(DataCountRow, HexAndDecimal(*dataCount));
        if (const auto command = Command())
            out_.Cell(CommandRow, HexAndDecimal(ExtractBits(0, 4, *command)));
    }

    void LogStatusLines() {
        const auto command = Command();
        if (!command)
            return;
        out_.Log(TestFlagBit(*command, 5) ? "Рабочий режим" : "Спящий режим");
        out_.Log(TestFlagBit(*command, 6) ? "Ошибка установки резервного бита"
                                          : "Резервный бит в лог.0");
        out_.Log(TestFlagBit(*command, 7) ? "Направление передачи: от уровнемера"
                                          : "Направление передачи: к уровнемеру");
    }

    // The check covers bytes 4 .. n-2 of the delivery, whatever the data count says.
    void WriteCheck() {
        const std::uint8_t checkByte = delivery_.back();
        out_.Cell(CheckRow, TwoDigitHex(checkByte));
        const std::size_t checkedCount =
            delivery_.size() > FirstDataOffset + 1 ? delivery_.size() - FirstDataOffset - 1 : 0;
        if (CheckByte(delivery_.data() + FirstDataOffset, checkedCount) != checkByte)
            out_.Panel("Ошибка CRC");
    }

    void LogDataDump() {
        const auto data = ArrivedData();
        out_.Log("DATA [4.." + Decimal(DataCount()) +
                 "]: " + (data.empty() ? std::string("отсутствуют") : HexDump(data)));
    }

    // A group is a parameter number and a three-byte value; only whole groups are shown.
    void LogParameterLines() {
        const auto data = ArrivedData();
        std::string text;
        for (std::size_t group = 0; group + ParameterGroupLength <= data.size();
             group += ParameterGroupLength) {
            text += "Параметр " + Decimal(data[group]) + " = ";
            for (std::size_t i = 1; i < ParameterGroupLength; ++i)
                AppendTwoDigitHex(text, data[group + i]);
            text += "\r\n";
        }
        out_.Log(std::move(text));
    }

    // Byte 4 decides the panel and bytes 5 and 6 the litres; each is shown only when it arrived.
    void ShowFilling() {
        const auto percent = ByteAt(FirstDataOffset);
        if (!percent)
            return;
        const bool carriesData = DataCount() != 0;
        if (*percent == LinkLostCode) {
            out_.Panel("Обрыв связи...");
        } else if (*percent == LevelGaugeFaultCode) {
            out_.Panel("Неисправность ДУЖ...");
        } else {
            out_.Panel("");
            if (carriesData)
                out_.Cell(FillingPercentRow,
                          TwoDigitHex(*percent) + " (" + Decimal(*percent) + ')');
        }
        const auto litresHigh = ByteAt(FirstDataOffset + 1);
        const auto litresLow = ByteAt(FirstDataOffset + 2);
        if (carriesData && litresHigh && litresLow) {
            const std::uint32_t litres = (*litresHigh << 8) | *litresLow;
            out_.Cell(FillingLitresRow, TwoDigitHex(*litresHigh) + TwoDigitHex(*litresLow) + " (" +
                                            Decimal(litres) + ')');
        }
    }

    std::span<const std::uint8_t> delivery_;
    DisplayWrites out_;
};

} // namespace

std::vector<DisplayWrite> DecodeResponse(std::span<const std::uint8_t> delivery) {
    if (delivery.empty())
        return {};
    return ResponseDecoder(delivery).Decode();
}
