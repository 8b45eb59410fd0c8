#include "protocol/ResponseDecoder.h"

#include "protocol/BitFunctions.h"
#include "protocol/FrameFormat.h"
#include "protocol/HexForms.h"

#include <algorithm>
#include <string_view>

namespace orvale {

// A delivery may end before the bytes that its header promises (a cut line, a slow sensor, noise).
// Nothing is read beyond the delivery, and a field whose bytes did not arrive is left empty, so
// its row keeps its last text rather than showing a value that was never received. Everything
// that needs no missing byte still appears, so that each delivery leaves the same trace in the
// log: the hex dump shows what did arrive, the check (row 7 and panel 1) flags the incomplete
// frame, and the data and parameter entries show the data bytes and whole groups that arrived.

namespace {

constexpr std::string_view CheckErrorText = "Ошибка CRC";
constexpr std::string_view LinkLostText = "Обрыв связи...";
constexpr std::string_view LevelGaugeFaultText = "Неисправность ДУЖ...";

// Hex dump, three status lines, data line, parameter entry; seven rows; two panel writes.
constexpr std::size_t MostWritesPerDelivery = 15;

constexpr std::string_view ParameterPrefix = "Параметр ";
// Prefix, a three-digit number, " = ", six hex digits, CR LF.
constexpr std::size_t LongestParameterLine = ParameterPrefix.size() + 3 + 3 + 6 + 2;

std::string Decimal(std::uint32_t value) {
    return std::to_string(value);
}

// The "%x (%d)" form: short hex, then the decimal in parentheses.
std::string HexAndDecimal(std::uint32_t value) {
    return ShortHex(value) + " (" + Decimal(value) + ')';
}

std::optional<std::uint8_t> ByteAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset < bytes.size())
        return bytes[offset];
    return std::nullopt;
}

// The check covers bytes 4 .. n-2 of the delivery, whatever the data count says.
std::span<const std::uint8_t> CheckedBytes(std::span<const std::uint8_t> delivery) {
    if (delivery.size() <= FirstDataOffset + 1)
        return {};
    return delivery.subspan(FirstDataOffset, delivery.size() - 1 - FirstDataOffset);
}

// The data bytes that the count promises, as far as they arrived. A count that did not arrive
// counts as 0: no data byte can have arrived after it either.
std::span<const std::uint8_t> ArrivedData(std::span<const std::uint8_t> delivery,
                                          std::size_t dataCount) {
    if (delivery.size() <= FirstDataOffset)
        return {};
    return delivery.subspan(FirstDataOffset,
                            std::min(dataCount, delivery.size() - FirstDataOffset));
}

std::vector<ParameterValue> ParameterGroups(std::span<const std::uint8_t> data) {
    std::vector<ParameterValue> groups;
    for (std::size_t group = 0; group + ParameterGroupLength <= data.size();
         group += ParameterGroupLength)
        groups.push_back({data[group], std::uint32_t(data[group + 1]) << 16 |
                                           std::uint32_t(data[group + 2]) << 8 | data[group + 3]});
    return groups;
}

// Byte 4 is a fault code or the filling; bytes 5 and 6 the litres. Percent and litres only
// count when the frame claims data.
void ReadFilling(DecodedAnswer& answer) {
    const auto percent = ByteAt(answer.bytes, FirstDataOffset);
    if (!percent)
        return;
    const bool carriesData = answer.dataCount.value_or(0) != 0;
    if (*percent == FaultCode::LinkLost || *percent == FaultCode::LevelGaugeFault) {
        answer.faultCode = *percent;
        answer.faultText = *percent == FaultCode::LinkLost ? LinkLostText : LevelGaugeFaultText;
    } else if (carriesData) {
        answer.fillingPercent = *percent;
    }
    const auto litresHigh = ByteAt(answer.bytes, FirstDataOffset + 1);
    const auto litresLow = ByteAt(answer.bytes, FirstDataOffset + 2);
    if (carriesData && litresHigh && litresLow)
        answer.litres = std::uint16_t(*litresHigh << 8 | *litresLow);
}

class DisplayWrites {
public:
    DisplayWrites() { writes_.reserve(MostWritesPerDelivery); }

    void Log(std::string text) { writes_.push_back({DisplayTarget::Log, 0, std::move(text)}); }
    void Cell(ValueRow row, std::string text) {
        writes_.push_back({DisplayTarget::ValueCell, row, std::move(text)});
    }
    void Panel(std::string_view text) {
        writes_.push_back({DisplayTarget::StatusPanel1, 0, std::string(text)});
    }

    std::vector<DisplayWrite> Take() { return std::move(writes_); }

private:
    std::vector<DisplayWrite> writes_;
};

void WriteHeaderRows(const DecodedAnswer& answer, DisplayWrites& out) {
    if (answer.startByte)
        out.Cell(StartByteRow, HexAndDecimal(*answer.startByte));
    if (answer.addressByte)
        out.Cell(AddressRow, HexAndDecimal(ExtractBits(0, 4, *answer.addressByte)));
    if (answer.dataCount)
        out.Cell(DataCountRow, HexAndDecimal(*answer.dataCount));
    if (answer.commandCode)
        out.Cell(CommandRow, HexAndDecimal(*answer.commandCode));
}

void LogStatusLines(const DecodedAnswer& answer, DisplayWrites& out) {
    if (!answer.status)
        return;
    out.Log(answer.status->workingMode ? "Рабочий режим" : "Спящий режим");
    out.Log(answer.status->reservedBitSet ? "Ошибка установки резервного бита"
                                          : "Резервный бит в лог.0");
    out.Log(answer.status->fromSensor ? "Направление передачи: от уровнемера"
                                      : "Направление передачи: к уровнемеру");
}

void WriteCheck(const DecodedAnswer& answer, DisplayWrites& out) {
    out.Cell(CheckRow, TwoDigitHex(answer.checkByte));
    if (!answer.checkRight)
        out.Panel(CheckErrorText);
}

void LogDataDump(const DecodedAnswer& answer, DisplayWrites& out) {
    std::string text = "DATA [4.." + Decimal(answer.dataCount.value_or(0)) + "]: ";
    if (answer.data.empty())
        text += "отсутствуют";
    else
        text += HexDump(answer.data);
    out.Log(std::move(text));
}

void LogParameterLines(const DecodedAnswer& answer, DisplayWrites& out) {
    std::string text;
    text.reserve(answer.parameters.size() * LongestParameterLine);
    for (const auto& [number, value] : answer.parameters) {
        text.append(ParameterPrefix).append(Decimal(number)).append(" = ");
        for (const int shift : {16, 8, 0})
            AppendTwoDigitHex(text, std::uint8_t(value >> shift));
        text += "\r\n";
    }
    out.Log(std::move(text));
}

// A check error stays in panel 1: only an answer whose check byte is right may replace it by
// its fault, or empty the panel. The frame is shown in full either way.
void ShowFilling(const DecodedAnswer& answer, DisplayWrites& out) {
    if (answer.bytes.size() <= FirstDataOffset)
        return;
    if (answer.checkRight)
        out.Panel(answer.faultText);
    if (answer.fillingPercent)
        out.Cell(FillingPercentRow, TwoDigitHex(*answer.fillingPercent) + " (" +
                                        Decimal(*answer.fillingPercent) + ')');
    if (answer.litres)
        out.Cell(FillingLitresRow, TwoDigitHex(std::uint8_t(*answer.litres >> 8)) +
                                       TwoDigitHex(std::uint8_t(*answer.litres)) + " (" +
                                       Decimal(*answer.litres) + ')');
}

} // namespace

bool DecodedAnswer::IsFillingAnswer() const {
    return commandCode == CommandCode::TankFilling;
}

std::string DecodedAnswer::StatusText() const {
    return checkRight ? faultText : std::string(CheckErrorText);
}

DecodedAnswer DecodeAnswer(std::span<const std::uint8_t> delivery) {
    DecodedAnswer answer;
    if (delivery.empty())
        return answer;
    answer.bytes.assign(delivery.begin(), delivery.end());
    answer.startByte = ByteAt(delivery, 0);
    answer.addressByte = ByteAt(delivery, AddressOffset);
    answer.dataCount = ByteAt(delivery, DataCountOffset);
    if (const auto command = ByteAt(delivery, CommandOffset)) {
        answer.commandCode = CommandCodeOf(*command);
        answer.status =
            StatusBits{TestFlagBit(*command, ModeBit), TestFlagBit(*command, ReservedBit),
                       TestFlagBit(*command, DirectionBit)};
    }
    const auto data = ArrivedData(delivery, answer.dataCount.value_or(0));
    answer.data.assign(data.begin(), data.end());
    answer.parameters = ParameterGroups(data);
    const auto checked = CheckedBytes(delivery);
    answer.checkValue = CheckByte(checked);
    answer.checkByte = delivery.back();
    answer.checkRight = answer.checkValue == answer.checkByte;
    if (answer.IsFillingAnswer())
        ReadFilling(answer);
    return answer;
}

std::vector<DisplayWrite> DisplayWritesFor(const DecodedAnswer& answer) {
    if (answer.bytes.empty())
        return {};
    DisplayWrites out;
    out.Log(HexDump(answer.bytes));
    WriteHeaderRows(answer, out);
    LogStatusLines(answer, out);
    WriteCheck(answer, out);
    LogDataDump(answer, out);
    LogParameterLines(answer, out);
    if (answer.IsFillingAnswer())
        ShowFilling(answer, out);
    return out.Take();
}

std::vector<DisplayWrite> DecodeResponse(std::span<const std::uint8_t> delivery) {
    return orvale::DisplayWritesFor(orvale::DecodeAnswer(delivery));
}

} // namespace orvale
