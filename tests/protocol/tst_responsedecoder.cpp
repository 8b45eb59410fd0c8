/*
 * Feeds raw deliveries to the decoder and checks the outcome at two levels: DecodeAnswer yields
 * the separate fields, DecodeResponse the ordered writes to the log, the value cells and status
 * panel 1. The rows follow one layout: start, address, data count N, command, then data from byte
 * 4 on. The last delivered byte is the check byte and must equal the bitwise OR of the bytes from
 * 4 up to the one before it. One table compares whole lists of writes, while others look at the
 * final text of a cell or panel, or at the log entries.
 */
#include "protocol/ResponseDecoder.h"

#include <QTest>

using namespace orvale;

using Writes = std::vector<DisplayWrite>;
// These declarations let test columns and QFETCH carry the two types. The macro must stand outside
// any namespace, so it cannot move into the unnamed one below.
Q_DECLARE_METATYPE(Writes)
Q_DECLARE_METATYPE(ValueRow)

namespace {

// What a cell or panel 1 shows when the delivery did not write it.
const QString Unwritten = QStringLiteral("<not written>");

// Log and panel writes use row 0. panelText depends on this, since it searches for the panel
// target together with row 0.
DisplayWrite entry(const char* text) {
    return {DisplayTarget::Log, 0, text};
}
DisplayWrite cell(ValueRow row, const char* text) {
    return {DisplayTarget::ValueCell, row, text};
}
DisplayWrite panel(const char* text) {
    return {DisplayTarget::StatusPanel1, 0, text};
}

// The three status entries of a command byte with the mode and direction bits set.
const DisplayWrite WorkingMode = entry("Рабочий режим");
const DisplayWrite ReservedBitClear = entry("Резервный бит в лог.0");
const DisplayWrite FromSensor = entry("Направление передачи: от уровнемера");
// A delivery without a whole parameter group still logs an empty entry, so leaving that entry out
// counts as a failure.
const DisplayWrite NoParameters = entry("");
const DisplayWrite CheckError = panel("Ошибка CRC");

// Bytes written as hex, blanks between them for reading: "B5 01 03".
QByteArray bytes(const char* hex) {
    // fromHex skips characters that are not hex digits, which is why the blanks do no harm.
    return QByteArray::fromHex(hex);
}

Writes decode(const QByteArray& delivery) {
    // The span looks straight into the buffer of the delivery, so that array has to stay alive and
    // unchanged during the call.
    return DecodeResponse({reinterpret_cast<const std::uint8_t*>(delivery.constData()),
                           std::size_t(delivery.size())});
}

// One line per write, so that a failure names the first write that differs.
QStringList describe(const Writes& writes) {
    QStringList lines;
    for (const auto& write : writes) {
        // Parameter entries end in CR LF. Spelling the two characters out keeps each write on one
        // line and makes a missing line end visible.
        const QString text = QString::fromStdString(write.text).replace("\r\n", "\\r\\n");
        // There is no default branch, so a target without a case would add no line and its writes
        // would escape the comparison. A new target needs a case here.
        switch (write.target) {
        case DisplayTarget::Log:
            lines << "log: " + text;
            break;
        case DisplayTarget::ValueCell:
            lines << QStringLiteral("row %1: ").arg(write.row) + text;
            break;
        case DisplayTarget::StatusPanel1:
            lines << "panel 1: " + text;
            break;
        }
    }
    return lines;
}

// The search runs from the back, so the latest write to a target and row wins, just as later text
// replaces earlier text on a display. If nothing matches, the result is the marker, not an empty
// string.
QString lastWrite(const Writes& writes, DisplayTarget target, int row) {
    for (auto write = writes.rbegin(); write != writes.rend(); ++write)
        if (write->target == target && write->row == row)
            return QString::fromStdString(write->text);
    return Unwritten;
}

QString cellText(const Writes& writes, ValueRow row) {
    return lastWrite(writes, DisplayTarget::ValueCell, row);
}

QString panelText(const Writes& writes) {
    return lastWrite(writes, DisplayTarget::StatusPanel1, 0);
}

void addWritesRow(const char* name, const char* delivery, const Writes& expected) {
    QTest::newRow(name) << bytes(delivery) << expected;
}

// Small integers are promoted and printed in decimal, so a start byte of 0xB5 reads 181. A field
// whose bytes did not arrive reads "none".
template <typename T> QString optionalNumber(const std::optional<T>& value) {
    return value ? QString::number(*value) : QStringLiteral("none");
}

// Every field of a decoded answer, one line each, so that a failure names the field.
QStringList describe(const orvale::DecodedAnswer& answer) {
    // Parameter numbers are printed in decimal and values as six hex digits, as in 1=001234. The
    // raw bytes of the answer are not listed here; answerFields compares them itself.
    QStringList parameters;
    for (const auto& [number, value] : answer.parameters)
        parameters << QStringLiteral("%1=%2").arg(number).arg(value, 6, 16, QChar('0')).toUpper();
    // The three flags sit in one optional, so a missing command byte yields "none" three times in
    // a row. Otherwise each flag is one digit in the order mode, reserved, direction: 0xA5 (1010
    // 0101) gives 101.
    const auto bit = [&](bool orvale::StatusBits::*field) {
        return answer.status ? QString::number(answer.status.value().*field) : "none";
    };
    return {
        "start " + optionalNumber(answer.startByte),
        "address " + optionalNumber(answer.addressByte),
        "count " + optionalNumber(answer.dataCount),
        "command " + optionalNumber(answer.commandCode),
        "status " + bit(&orvale::StatusBits::workingMode) +
            bit(&orvale::StatusBits::reservedBitSet) + bit(&orvale::StatusBits::fromSensor),
        "data " + QByteArray(reinterpret_cast<const char*>(answer.data.data()),
                             qsizetype(answer.data.size()))
                      .toHex(' ')
                      .toUpper(),
        "parameters " + parameters.join(' '),
        "percent " + optionalNumber(answer.fillingPercent),
        "fault code " + optionalNumber(answer.faultCode),
        "litres " + optionalNumber(answer.litres),
        QStringLiteral("check %1 of %2: %3")
            .arg(answer.checkByte)
            .arg(answer.checkValue)
            .arg(answer.checkRight ? "right" : "wrong"),
        "fault text " + QString::fromStdString(answer.faultText),
    };
}

// Order is kept, and the tests index into it. With four bytes or more, entry 0 is the raw dump, 1
// to 3 are the status lines, 4 is the data and 5 the parameters.
QStringList logEntries(const Writes& writes) {
    QStringList entries;
    for (const auto& write : writes)
        if (write.target == DisplayTarget::Log)
            entries << QString::fromStdString(write.text);
    return entries;
}

} // namespace

// The last two tests have no table and run once; the others run once for each row of theirs.
class TestResponseDecoder : public QObject {
    Q_OBJECT

private slots:
    void writesInOrder_data();
    void writesInOrder();
    void valueCell_data();
    void valueCell();
    void panelEndsWith_data();
    void panelEndsWith();
    void statusLines_data();
    void statusLines();
    void dataAndParameterEntries_data();
    void dataAndParameterEntries();
    void answerFields_data();
    void answerFields();
    void longestDeliveryShowsEveryByte();
    void emptyDeliveryShowsNothing();
};

void TestResponseDecoder::writesInOrder_data() {
    QTest::addColumn<QByteArray>("delivery");
    QTest::addColumn<Writes>("expected");

    // The check holds, 32 | 00 | 1A = 3A, so no error is written and the filling step clears the
    // panel with an empty text. Most cells show hex followed by decimal in brackets: byte 4, 0x32,
    // is 50 percent, and bytes 5 and 6 make 0x001A, 26 litres. The check cell has hex alone.
    addWritesRow("consistent filling answer", "B5 01 03 A5 32 00 1A 3A",
                 {
                     entry("B5 01 03 A5 32 00 1A 3A "),
                     cell(StartByteRow, "B5 (181)"),
                     cell(AddressRow, "1 (1)"),
                     cell(DataCountRow, "3 (3)"),
                     cell(CommandRow, "5 (5)"),
                     WorkingMode,
                     ReservedBitClear,
                     FromSensor,
                     cell(CheckRow, "3A"),
                     entry("DATA [4..3]: 32 00 1A "),
                     NoParameters,
                     panel(""),
                     cell(FillingPercentRow, "32 (50)"),
                     cell(FillingLitresRow, "001A (26)"),
                 });

    // Byte 4 of a filling answer without data is its check byte.
    addWritesRow("frame without data", "B5 01 00 A5 00",
                 {
                     entry("B5 01 00 A5 00 "),
                     cell(StartByteRow, "B5 (181)"),
                     cell(AddressRow, "1 (1)"),
                     cell(DataCountRow, "0 (0)"),
                     cell(CommandRow, "5 (5)"),
                     WorkingMode,
                     ReservedBitClear,
                     FromSensor,
                     cell(CheckRow, "00"),
                     entry("DATA [4..0]: отсутствуют"),
                     NoParameters,
                     panel(""),
                 });

    // A delivery is decoded as a single frame. The fields come from the first frame, but the check
    // byte is the last byte of the whole delivery, 00, while the OR of bytes 4 to 11 is BF. The
    // error is therefore written, and the panel is not cleared afterwards although the filling is
    // shown.
    addWritesRow("two frames in one delivery", "B5 01 03 A5 32 00 1A 3A B5 02 00 A1 00",
                 {
                     entry("B5 01 03 A5 32 00 1A 3A B5 02 00 A1 00 "),
                     cell(StartByteRow, "B5 (181)"),
                     cell(AddressRow, "1 (1)"),
                     cell(DataCountRow, "3 (3)"),
                     cell(CommandRow, "5 (5)"),
                     WorkingMode,
                     ReservedBitClear,
                     FromSensor,
                     cell(CheckRow, "00"),
                     CheckError,
                     entry("DATA [4..3]: 32 00 1A "),
                     NoParameters,
                     cell(FillingPercentRow, "32 (50)"),
                     cell(FillingLitresRow, "001A (26)"),
                 });

    // The frame B5 01 04 A1 01 00 12 34 37, cut after its fifth byte.
    addWritesRow("split frame, first delivery", "B5 01 04 A1 01",
                 {
                     entry("B5 01 04 A1 01 "),
                     cell(StartByteRow, "B5 (181)"),
                     cell(AddressRow, "1 (1)"),
                     cell(DataCountRow, "4 (4)"),
                     cell(CommandRow, "1 (1)"),
                     WorkingMode,
                     ReservedBitClear,
                     FromSensor,
                     cell(CheckRow, "01"),
                     CheckError,
                     entry("DATA [4..4]: 01 "),
                     NoParameters,
                 });
    // Nothing is carried over from the first delivery, so these bytes are read as a new frame.
    // Byte 3, 0x37 (0011 0111), gives code 0x17, mode bit set and direction bit clear. The count
    // 0x34 announces 52 bytes, yet none follow the command byte. With nothing to cover, the check
    // value is 0 and 0x37 does not match.
    addWritesRow("split frame, second delivery", "00 12 34 37",
                 {
                     entry("00 12 34 37 "),
                     cell(StartByteRow, "0 (0)"),
                     cell(AddressRow, "12 (18)"),
                     cell(DataCountRow, "34 (52)"),
                     cell(CommandRow, "17 (23)"),
                     WorkingMode,
                     ReservedBitClear,
                     entry("Направление передачи: к уровнемеру"),
                     cell(CheckRow, "37"),
                     CheckError,
                     entry("DATA [4..52]: отсутствуют"),
                     NoParameters,
                 });

    // The consistent filling answer above, cut short: fields whose bytes are missing stay
    // unwritten, the rest still appears.
    addWritesRow("1 byte", "B5",
                 {
                     entry("B5 "),
                     cell(StartByteRow, "B5 (181)"),
                     cell(CheckRow, "B5"),
                     CheckError,
                     entry("DATA [4..0]: отсутствуют"),
                     NoParameters,
                 });
    // The data entry takes a missing count as 0, hence [4..0], although the count cell itself
    // stays unwritten.
    addWritesRow("2 bytes", "B5 01",
                 {
                     entry("B5 01 "),
                     cell(StartByteRow, "B5 (181)"),
                     cell(AddressRow, "1 (1)"),
                     cell(CheckRow, "01"),
                     CheckError,
                     entry("DATA [4..0]: отсутствуют"),
                     NoParameters,
                 });
    // The count has arrived, so the entry names N = 3 even though no data follows. The same byte
    // also serves as the check byte. The status lines wait for the command byte and are absent.
    addWritesRow("3 bytes", "B5 01 03",
                 {
                     entry("B5 01 03 "),
                     cell(StartByteRow, "B5 (181)"),
                     cell(AddressRow, "1 (1)"),
                     cell(DataCountRow, "3 (3)"),
                     cell(CheckRow, "03"),
                     CheckError,
                     entry("DATA [4..3]: отсутствуют"),
                     NoParameters,
                 });
    // Without byte 4 neither a fault code nor a filling can be told, so the check error stays.
    addWritesRow("4 bytes", "B5 01 03 A5",
                 {
                     entry("B5 01 03 A5 "),
                     cell(StartByteRow, "B5 (181)"),
                     cell(AddressRow, "1 (1)"),
                     cell(DataCountRow, "3 (3)"),
                     cell(CommandRow, "5 (5)"),
                     WorkingMode,
                     ReservedBitClear,
                     FromSensor,
                     cell(CheckRow, "A5"),
                     CheckError,
                     entry("DATA [4..3]: отсутствуют"),
                     NoParameters,
                 });
    // Byte 4 is enough for the percent cell. Being the last byte it is also taken as the check
    // byte, and since no byte lies before it to be covered, 0x32 is compared with 0.
    addWritesRow("5 bytes", "B5 01 03 A5 32",
                 {
                     entry("B5 01 03 A5 32 "),
                     cell(StartByteRow, "B5 (181)"),
                     cell(AddressRow, "1 (1)"),
                     cell(DataCountRow, "3 (3)"),
                     cell(CommandRow, "5 (5)"),
                     WorkingMode,
                     ReservedBitClear,
                     FromSensor,
                     cell(CheckRow, "32"),
                     CheckError,
                     entry("DATA [4..3]: 32 "),
                     NoParameters,
                     cell(FillingPercentRow, "32 (50)"),
                 });
    // Litres need bytes 5 and 6 together; the high byte alone writes no cell.
    addWritesRow("6 bytes", "B5 01 03 A5 32 00",
                 {
                     entry("B5 01 03 A5 32 00 "),
                     cell(StartByteRow, "B5 (181)"),
                     cell(AddressRow, "1 (1)"),
                     cell(DataCountRow, "3 (3)"),
                     cell(CommandRow, "5 (5)"),
                     WorkingMode,
                     ReservedBitClear,
                     FromSensor,
                     cell(CheckRow, "00"),
                     CheckError,
                     entry("DATA [4..3]: 32 00 "),
                     NoParameters,
                     cell(FillingPercentRow, "32 (50)"),
                 });
    // The litres are complete now, but their low byte 1A doubles as the check byte and is compared
    // with 32 | 00 = 32, so the error stays.
    addWritesRow("7 bytes", "B5 01 03 A5 32 00 1A",
                 {
                     entry("B5 01 03 A5 32 00 1A "),
                     cell(StartByteRow, "B5 (181)"),
                     cell(AddressRow, "1 (1)"),
                     cell(DataCountRow, "3 (3)"),
                     cell(CommandRow, "5 (5)"),
                     WorkingMode,
                     ReservedBitClear,
                     FromSensor,
                     cell(CheckRow, "1A"),
                     CheckError,
                     entry("DATA [4..3]: 32 00 1A "),
                     NoParameters,
                     cell(FillingPercentRow, "32 (50)"),
                     cell(FillingLitresRow, "001A (26)"),
                 });
}

void TestResponseDecoder::writesInOrder() {
    QFETCH(QByteArray, delivery);
    QFETCH(Writes, expected);
    // Comparing the described lists covers the number, the order and the content of the writes in
    // one step.
    QCOMPARE(describe(decode(delivery)), describe(expected));
}

void TestResponseDecoder::valueCell_data() {
    QTest::addColumn<QByteArray>("delivery");
    QTest::addColumn<ValueRow>("row");
    QTest::addColumn<QString>("expected");

    // The check byte is wrong here, since 05 | 00 | 1A is 1F, not 05. The cells are written
    // regardless, which lets one delivery serve five rows.
    const QByteArray lowBytes = bytes("05 01 05 A5 05 00 1A 05");
    QTest::newRow("start byte below 0x10") << lowBytes << StartByteRow << "5 (5)";
    QTest::newRow("data count below 0x10") << lowBytes << DataCountRow << "5 (5)";
    QTest::newRow("command code below 0x10") << lowBytes << CommandRow << "5 (5)";
    QTest::newRow("percent below 0x10") << lowBytes << FillingPercentRow << "05 (5)";
    QTest::newRow("check byte below 0x10") << lowBytes << CheckRow << "05";
    QTest::newRow("address below 0x10") << bytes("B5 05 00 A1 00") << AddressRow << "5 (5)";
    // The cell shows the low five bits of the address: 0x21 becomes 1, and 0xFF in the next row
    // becomes 1F.
    QTest::newRow("address bits 5-7 masked") << bytes("B5 21 00 A1 00") << AddressRow << "1 (1)";
    QTest::newRow("address 0xFF") << bytes("B5 FF 00 A1 00") << AddressRow << "1F (31)";
    // Unlike the address and the command code, the count is shown unmasked, so all eight bits
    // survive.
    QTest::newRow("data count 0xFF") << bytes("B5 01 FF A1 00") << DataCountRow << "FF (255)";
    // 0xE5 is 1110 0101. The upper three bits are the status flags, and the lower five leave code
    // 5.
    QTest::newRow("command flag bits masked") << bytes("B5 01 00 E5 00") << CommandRow << "5 (5)";
    QTest::newRow("highest command code") << bytes("B5 01 00 1F 00") << CommandRow << "1F (31)";
    QTest::newRow("percent 100") << bytes("B5 01 03 A5 64 00 00 64") << FillingPercentRow
                                 << "64 (100)";

    // Each litres byte as two digits and the true 16-bit value, byte 5 high.
    QTest::newRow("litres 010A") << bytes("B5 01 03 A5 32 01 0A 3B") << FillingLitresRow
                                 << "010A (266)";
    QTest::newRow("litres 001A") << bytes("B5 01 03 A5 32 00 1A 3A") << FillingLitresRow
                                 << "001A (26)";
    // High byte first: 0x12 * 256 + 0x34 = 4608 + 52 = 4660. Swapped bytes would give 3412.
    QTest::newRow("litres 1234") << bytes("B5 01 03 A5 32 12 34 36") << FillingLitresRow
                                 << "1234 (4660)";
    QTest::newRow("litres FFFF") << bytes("B5 01 03 A5 32 FF FF FF") << FillingLitresRow
                                 << "FFFF (65535)";
    QTest::newRow("litres 0000") << bytes("B5 01 03 A5 32 00 00 32") << FillingLitresRow
                                 << "0000 (0)";

    // In a filling answer FF and FE in byte 4 are fault codes, not percentages, so the percent
    // cell must keep what it showed before. The litres are still written, 0x010A being 266. Both
    // check bytes are right (FE | 01 | 0A is FF), so a check error plays no part.
    const QByteArray linkLost = bytes("B5 01 03 A5 FF 01 0A FF");
    const QByteArray gaugeFault = bytes("B5 01 03 A5 FE 01 0A FF");
    QTest::newRow("link lost keeps percent") << linkLost << FillingPercentRow << Unwritten;
    QTest::newRow("link lost writes litres") << linkLost << FillingLitresRow << "010A (266)";
    QTest::newRow("gauge fault keeps percent") << gaugeFault << FillingPercentRow << Unwritten;
    QTest::newRow("gauge fault writes litres") << gaugeFault << FillingLitresRow << "010A (266)";

    // With N = 0 byte 4 is just the check byte, so 07 must not turn up as 7 percent.
    const QByteArray withoutData = bytes("B5 01 00 A5 07");
    QTest::newRow("no data keeps percent") << withoutData << FillingPercentRow << Unwritten;
    QTest::newRow("no data keeps litres") << withoutData << FillingLitresRow << Unwritten;

    // 0xA1 carries code 1. The data bytes equal those of a filling answer, but the filling cells
    // belong to code 5 alone.
    const QByteArray otherCommand = bytes("B5 01 03 A1 32 00 1A 3A");
    QTest::newRow("other command keeps percent") << otherCommand << FillingPercentRow << Unwritten;
    QTest::newRow("other command keeps litres") << otherCommand << FillingLitresRow << Unwritten;
}

void TestResponseDecoder::valueCell() {
    QFETCH(QByteArray, delivery);
    QFETCH(ValueRow, row);
    QFETCH(QString, expected);
    QCOMPARE(cellText(decode(delivery), row), expected);
}

// A wrong check leaves the error text, whatever the command. With a right check a filling answer
// ends with its fault text or with "", while the other commands tested here leave the panel
// unwritten.
void TestResponseDecoder::panelEndsWith_data() {
    QTest::addColumn<QByteArray>("delivery");
    QTest::addColumn<QString>("expected");

    QTest::newRow("filling, check right") << bytes("B5 01 03 A5 32 00 1A 3A") << "";
    // A wrong check byte outlasts the filling step, also over a fault code.
    QTest::newRow("filling, check wrong") << bytes("B5 01 03 A5 32 00 1A 00") << "Ошибка CRC";
    // FF | 00 | 1A is FF, so the check is right and the fault text may appear.
    QTest::newRow("link lost, check right") << bytes("B5 01 03 A5 FF 00 1A FF") << "Обрыв связи...";
    QTest::newRow("link lost, check wrong") << bytes("B5 01 03 A5 FF 00 1A 00") << "Ошибка CRC";
    // Without data byte 4 is also the check byte, and FF or FE is no right check of nothing.
    QTest::newRow("link lost without data") << bytes("B5 01 00 A5 FF") << "Ошибка CRC";
    QTest::newRow("gauge fault, check right")
        << bytes("B5 01 03 A5 FE 00 1A FE") << "Неисправность ДУЖ...";
    QTest::newRow("gauge fault, check wrong") << bytes("B5 01 03 A5 FE 00 1A 00") << "Ошибка CRC";
    QTest::newRow("gauge fault without data") << bytes("B5 01 00 A5 FE") << "Ошибка CRC";
    // The OR of no bytes is 0, so a last byte of 00 is right, and the filling step clears the
    // panel even though there is no data.
    QTest::newRow("filling without data, check right") << bytes("B5 01 00 A5 00") << "";
    QTest::newRow("five-byte filling answer, last byte not zero")
        << bytes("B5 01 00 A5 07") << "Ошибка CRC";
    // Clearing the panel is part of the filling step, so a right check under another command
    // leaves the earlier text standing.
    QTest::newRow("other command, check right") << bytes("B5 01 03 A1 32 00 1A 3A") << Unwritten;
    QTest::newRow("other command, check wrong") << bytes("B5 01 03 A1 32 00 1A 3B") << "Ошибка CRC";
    // In a four-byte delivery the command byte is also the check byte and covers nothing. A value
    // of 00 is therefore right, and A1 in the next row is wrong.
    QTest::newRow("four bytes, last byte zero") << bytes("B5 01 00 00") << Unwritten;
    QTest::newRow("four bytes, last byte not zero") << bytes("B5 01 00 A1") << "Ошибка CRC";
    QTest::newRow("five bytes, last byte not zero") << bytes("B5 01 00 A1 01") << "Ошибка CRC";
    // The check covers the delivered bytes 4..n-2, not the N data bytes.
    QTest::newRow("check over delivery matches") << bytes("B5 01 01 A1 10 20 30") << Unwritten;
    // With N = 1 a check over the data alone would cover 10 and match the last byte. Over the
    // delivery it is 10 | 20 = 30, so the error must appear.
    QTest::newRow("check over N would match") << bytes("B5 01 01 A1 10 20 10") << "Ошибка CRC";
}

void TestResponseDecoder::panelEndsWith() {
    QFETCH(QByteArray, delivery);
    QFETCH(QString, expected);
    QCOMPARE(panelText(decode(delivery)), expected);
}

// Bits 5, 6 and 7 of the command byte each choose between two texts, in the fixed order mode,
// reserved, direction. After the row with none set, 0x25, 0x45 and 0x85 set one bit at a time over
// the same code 5, so a swapped pair of bits shows up.
void TestResponseDecoder::statusLines_data() {
    QTest::addColumn<int>("commandByte");
    QTest::addColumn<QStringList>("expected");

    const QString sleeping = "Спящий режим";
    const QString working = "Рабочий режим";
    const QString reservedClear = "Резервный бит в лог.0";
    const QString reservedSet = "Ошибка установки резервного бита";
    const QString toSensor = "Направление передачи: к уровнемеру";
    const QString fromSensor = "Направление передачи: от уровнемера";

    QTest::newRow("no bit") << 0x05 << QStringList{sleeping, reservedClear, toSensor};
    QTest::newRow("mode bit") << 0x25 << QStringList{working, reservedClear, toSensor};
    QTest::newRow("reserved bit") << 0x45 << QStringList{sleeping, reservedSet, toSensor};
    QTest::newRow("direction bit") << 0x85 << QStringList{sleeping, reservedClear, fromSensor};
    QTest::newRow("all bits") << 0xFF << QStringList{working, reservedSet, fromSensor};
}

void TestResponseDecoder::statusLines() {
    QFETCH(int, commandByte);
    QFETCH(QStringList, expected);
    QByteArray delivery = bytes("B5 01 00 00 00");
    delivery[3] = char(commandByte);
    // Entry 0 is the raw dump, so the three entries from index 1 are the status lines.
    QCOMPARE(logEntries(decode(delivery)).mid(1, 3), expected);
}

void TestResponseDecoder::dataAndParameterEntries_data() {
    QTest::addColumn<QByteArray>("delivery");
    QTest::addColumn<QString>("dataEntry");
    QTest::addColumn<QString>("parameterEntry");

    QTest::newRow("bytes below 0x10")
        << bytes("B5 01 03 A1 01 00 0A 0B") << "DATA [4..3]: 01 00 0A "
        << "";
    QTest::newRow("no data") << bytes("B5 01 00 A1 00") << "DATA [4..0]: отсутствуют"
                             << "";
    // A group is four bytes: the parameter number, then a three-byte value, high byte first. Nine
    // data bytes make two groups, and the leftover 07 appears in the data entry but in no
    // parameter.
    QTest::newRow("N = 9, ninth byte in no group")
        << bytes("B5 01 09 AF 01 00 12 34 02 AB CD EF 07 FF")
        << "DATA [4..9]: 01 00 12 34 02 AB CD EF 07 "
        << "Параметр 1 = 001234\r\nПараметр 2 = ABCDEF\r\n";
    QTest::newRow("parameter number in decimal")
        << bytes("B5 01 04 AF FF 01 02 03 FF") << "DATA [4..4]: FF 01 02 03 "
        << "Параметр 255 = 010203\r\n";
    // Grouping goes by the number of data bytes, not by the command. Four bytes in a filling
    // answer are thus also read as a parameter, with 0x32 giving number 50.
    QTest::newRow("filling answer with N = 4")
        << bytes("B5 01 04 A5 32 00 1A 00 3A") << "DATA [4..4]: 32 00 1A 00 "
        << "Параметр 50 = 001A00\r\n";
    QTest::newRow("table read answer")
        << bytes("B5 01 04 AA 03 00 00 07 07") << "DATA [4..4]: 03 00 00 07 "
        << "Параметр 3 = 000007\r\n";
    // Byte 20 was delivered but lies beyond N = 1, so it is not listed as data, though it still
    // counts for the check. A single data byte forms no group.
    QTest::newRow("N below the delivered data")
        << bytes("B5 01 01 A1 10 20 30") << "DATA [4..1]: 10 "
        << "";
    // Only the data bytes and whole groups that arrived are shown.
    QTest::newRow("N beyond the delivery")
        << bytes("B5 01 08 AF 01 00 12 34 02 AB") << "DATA [4..8]: 01 00 12 34 02 AB "
        << "Параметр 1 = 001234\r\n";
}

void TestResponseDecoder::dataAndParameterEntries() {
    QFETCH(QByteArray, delivery);
    QFETCH(QString, dataEntry);
    QFETCH(QString, parameterEntry);
    const QStringList entries = logEntries(decode(delivery));
    // This must come first: a failed QCOMPARE leaves the slot, so indexes 4 and 5 are not used on
    // a shorter list.
    QCOMPARE(entries.size(), 6);
    QCOMPARE(entries[4], dataEntry);
    QCOMPARE(entries[5], parameterEntry);
}

void TestResponseDecoder::answerFields_data() {
    QTest::addColumn<QByteArray>("delivery");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("consistent filling answer") << bytes("B5 01 03 A5 32 01 0A 3B")
                                               << QStringList{"start 181",
                                                              "address 1",
                                                              "count 3",
                                                              "command 5",
                                                              "status 101",
                                                              "data 32 01 0A",
                                                              "parameters ",
                                                              "percent 50",
                                                              "fault code none",
                                                              "litres 266",
                                                              "check 59 of 59: right",
                                                              "fault text "};
    // The decoded field keeps the whole address byte, 0x21 = 33. The masking to 1 seen in
    // valueCell applies to the displayed text, so code that reads the field must not expect a
    // five-bit number.
    QTest::newRow("link lost, address bits 5-7 kept") << bytes("B5 21 03 A5 FF 00 1A FF")
                                                      << QStringList{"start 181",
                                                                     "address 33",
                                                                     "count 3",
                                                                     "command 5",
                                                                     "status 101",
                                                                     "data FF 00 1A",
                                                                     "parameters ",
                                                                     "percent none",
                                                                     "fault code 255",
                                                                     "litres 26",
                                                                     "check 255 of 255: right",
                                                                     "fault text Обрыв связи..."};
    // The fault code and its text are filled in even without data and with a wrong check, here 254
    // against 0. The field level reports both facts; for the same bytes panelEndsWith expects the
    // check error to be what the panel shows.
    QTest::newRow("gauge fault without data, wrong check")
        << bytes("B5 01 00 A5 FE")
        << QStringList{"start 181",
                       "address 1",
                       "count 0",
                       "command 5",
                       "status 101",
                       "data ",
                       "parameters ",
                       "percent none",
                       "fault code 254",
                       "litres none",
                       "check 254 of 0: wrong",
                       "fault text Неисправность ДУЖ..."};
    // 0x4F is 0100 1111: code 15 with just the reserved bit set, hence status 010. The data bytes
    // OR to FF, which matches the last byte.
    QTest::newRow("parameter list, ninth byte in no group")
        << bytes("B5 01 09 4F 01 00 12 34 02 AB CD EF 07 FF")
        << QStringList{"start 181",
                       "address 1",
                       "count 9",
                       "command 15",
                       "status 010",
                       "data 01 00 12 34 02 AB CD EF 07",
                       "parameters 1=001234 2=ABCDEF",
                       "percent none",
                       "fault code none",
                       "litres none",
                       "check 255 of 255: right",
                       "fault text "};
    // The third byte is read twice, as count 3 and as check byte 3, and it is compared with 0
    // because no byte is covered. The missing command byte leaves code and flags at none.
    QTest::newRow("three bytes") << bytes("B5 01 03")
                                 << QStringList{
                                        "start 181",    "address 1",           "count 3",
                                        "command none", "status nonenonenone", "data ",
                                        "parameters ",  "percent none",        "fault code none",
                                        "litres none",  "check 3 of 0: wrong", "fault text "};
}

void TestResponseDecoder::answerFields() {
    QFETCH(QByteArray, delivery);
    QFETCH(QStringList, expected);
    // DecodeAnswer is called directly, so a failure here points to the fields and not to the texts
    // made from them.
    const auto answer =
        orvale::DecodeAnswer({reinterpret_cast<const std::uint8_t*>(delivery.constData()),
                              std::size_t(delivery.size())});
    QCOMPARE(describe(answer), expected);
    // The answer must hold the complete delivery, header and check byte included, and not just the
    // data part.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(answer.bytes.data()),
                        qsizetype(answer.bytes.size())),
             delivery);
}

void TestResponseDecoder::longestDeliveryShowsEveryByte() {
    // FF is the largest count one byte can hold. The delivery is far longer, so the test shows
    // where the limit of N applies and where it does not.
    QByteArray delivery = bytes("B5 01 FF AF");
    // The difference is computed before the array grows, so 2048 - 4 = 2044 bytes are appended.
    delivery.append(2048 - delivery.size(), char(0x11));
    const QStringList entries = logEntries(decode(delivery));
    QCOMPARE(entries.size(), 6);
    // The raw dump ignores N and lists all 2048 bytes.
    QCOMPARE(entries[0], QString("11 ").repeated(2044).prepend("B5 01 FF AF "));
    QCOMPARE(entries[4], "DATA [4..255]: " + QString("11 ").repeated(255));
    // The 255 data bytes give 63 whole groups, 252 bytes, and the last three are dropped. 0x11 is
    // 17 in decimal.
    QCOMPARE(entries[5], QString("Параметр 17 = 111111\r\n").repeated(63));
}

void TestResponseDecoder::emptyDeliveryShowsNothing() {
    // With no bytes there must be no write at all, not even an empty dump entry or a check error,
    // so the display keeps its content.
    QVERIFY(DecodeResponse({}).empty());
}

QTEST_APPLESS_MAIN(TestResponseDecoder)
#include "tst_responsedecoder.moc"
