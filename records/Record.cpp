/*
 * Turns an exchange, which is a request with its outcome or an event of the line, into one record
 * as text, JSON Lines or CSV. RecordFields lists the values in a fixed order, and JsonLine and
 * CsvRecord write that list; an invalid QVariant in it means that there is no value. TextLine
 * builds its line directly from the exchange instead. KindOf chooses the result, and it depends on
 * DecodeDelivery having kept the whole delivery in the answer's bytes, because FramesOf counts the
 * frames there.
 */
#include "records/Record.h"

#include "protocol/HexForms.h"
#include "records/RecordFields.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace orvale {

namespace {

// Qt writes the offset into ISO text only for a time that has a fixed one. Without the conversion
// a local time would lose it, and records from different zones could not be compared.
QString TimeText(const QDateTime& time) {
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// Every width becomes qint64, so that CellText needs no case for each integer type. An empty
// optional becomes an invalid QVariant.
template <typename T> QVariant Optional(const std::optional<T>& value) {
    return value ? QVariant::fromValue(qint64(*value)) : QVariant();
}

// Number 3 with value 500 gives 3=500; the groups are separated by blanks.
QString ParametersText(const std::vector<ParameterValue>& parameters) {
    QStringList groups;
    for (const auto& [number, value] : parameters)
        groups << QStringLiteral("%1=%2").arg(number).arg(value);
    return groups.join(u' ');
}

QString CellText(const QVariant& value) {
    if (!value.isValid())
        return {};
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // One decimal and a point whatever the locale, so 12.34 becomes 12.3 and never brings a comma
    // into a CSV line.
    if (value.typeId() == QMetaType::Double)
        return QString::number(value.toDouble(), 'f', 1);
    return value.toString();
}

// Only strings need quotes here, since CellText's booleans and numbers already have JSON's form.
// An invalid value becomes null and an empty string stays "", a difference that CSV loses: both
// are empty cells there.
QByteArray JsonValue(const QVariant& value) {
    if (!value.isValid())
        return "null";
    if (value.typeId() == QMetaType::QString) {
        // A one-element array is the shortest way to Qt's string escaping.
        const QByteArray array =
            QJsonDocument(QJsonArray{value.toString()}).toJson(QJsonDocument::Compact);
        // Cuts off the array's two brackets and keeps the quotes.
        return array.mid(1, array.size() - 2);
    }
    return CellText(value).toUtf8();
}

QString Percent(const DecodedAnswer& answer) {
    return answer.fillingPercent ? QStringLiteral(" %1 %").arg(*answer.fillingPercent) : QString();
}

QString Litres(const DecodedAnswer& answer) {
    return answer.litres ? QStringLiteral(" %1 l").arg(*answer.litres) : QString();
}

// In the base of the JSON Lines and CSV records, so that all three read alike.
QString Parameters(const DecodedAnswer& answer) {
    const QString groups = ParametersText(answer.parameters);
    return groups.isEmpty() ? QString() : u' ' + groups;
}

} // namespace

QString HexBytes(const Frame& bytes) {
    return QString::fromStdString(SpacedHex(bytes));
}

// The order of the tests is the order of precedence. An event other than Request decides alone,
// without a look at the answer. After that several frames outrank a wrong check byte, which
// outranks a sensor fault: an answer with fault code FF and a wrong check byte is a CheckError.
RecordKind KindOf(const Exchange& exchange) {
    switch (exchange.event) {
    case Exchange::Event::Request:
        break;
    case Exchange::Event::LineLost:
        return RecordKind::LineLost;
    case Exchange::Event::NoLine:
        return RecordKind::NoLine;
    case Exchange::Event::LineBack:
        return RecordKind::LineBack;
    case Exchange::Event::NotSent:
        return RecordKind::NotSent;
    }
    if (!exchange.answer)
        return RecordKind::NoAnswer;
    if (FramesOf(*exchange.answer) > 1)
        return RecordKind::SeveralAnswers;
    if (!exchange.answer->checkRight)
        return RecordKind::CheckError;
    if (exchange.answer->faultCode)
        return RecordKind::SensorFault;
    return RecordKind::Answer;
}

// The result words are the reader's, so that what is written is always read back.
QString Verdict(const Exchange& exchange) {
    return RecordKindText(KindOf(exchange));
}

// Holds for the conditions that KindOf reports as SeveralAnswers, CheckError and SensorFault, so a
// new kind of bad answer has to be added in both. A missing answer gives false.
bool IsBadAnswer(const Exchange& exchange) {
    return exchange.answer && (!exchange.answer->checkRight || exchange.answer->faultCode ||
                               FramesOf(*exchange.answer) > 1);
}

// Gives 0 when the delivery does not begin with a whole frame, so a damaged single answer is not
// necessarily 1. Callers test for more than 1.
std::size_t FramesOf(const DecodedAnswer& answer) {
    return WholeFrames(answer.bytes).size();
}

// Below two whole frames the delivery is decoded as it came, cut or with surplus bytes, and the
// check shows the damage. From two on only the first frame is decoded: DecodeAnswer takes the last
// byte of its input as the check byte, which would otherwise belong to the last frame.
DecodedAnswer DecodeDelivery(std::span<const std::uint8_t> delivery) {
    const auto frames = WholeFrames(delivery);
    if (frames.size() < 2)
        return DecodeAnswer(delivery);
    DecodedAnswer first = DecodeAnswer(frames.front());
    // From here the fields describe the first frame but bytes holds them all. FramesOf needs this
    // to see that there were several.
    first.bytes.assign(delivery.begin(), delivery.end());
    return first;
}

QList<Field> RecordFields(const Exchange& exchange) {
    // Stands in when there is no answer. Its empty optionals turn into invalid values by
    // themselves, but plain members such as checkByte hold defaults that would look received, so
    // those go through ifAnswered.
    const DecodedAnswer none;
    const DecodedAnswer& answer = exchange.answer ? *exchange.answer : none;
    const bool answered = exchange.answer.has_value();
    const auto bit = [&](bool StatusBits::*field) {
        return answer.status ? QVariant(answer.status.value().*field) : QVariant();
    };
    const auto ifAnswered = [&](const QVariant& value) {
        return answered ? value : QVariant();
    };
    // Losing or regaining the line concerns no single address, so these two events leave it out.
    // NoLine and NotSent keep it.
    const bool ofTheLine =
        exchange.event == Exchange::Event::LineLost || exchange.event == Exchange::Event::LineBack;
    // One column with two sources: the reason for a lost line, otherwise the sensor's fault from
    // the answer.
    const QVariant fault = exchange.event == Exchange::Event::LineLost
                               ? QVariant(exchange.reason)
                               : ifAnswered(QString::fromStdString(answer.faultText));
    // This order is the order of the CSV columns and the JSON keys. The same names must be listed
    // for every exchange, with an invalid value where there is none, or CSV cells would slip under
    // the wrong heading.
    return {
        {RecordField::Time, TimeText(exchange.sentAt)},
        {RecordField::Port, exchange.port},
        {RecordField::Device, exchange.device},
        {RecordField::Address, ofTheLine ? QVariant() : QVariant(exchange.address)},
        {RecordField::Command, exchange.command},
        {RecordField::Request, HexBytes(exchange.request)},
        {RecordField::Answer, HexBytes(answer.bytes)},
        {RecordField::Result, Verdict(exchange)},
        {RecordField::LatencyMs, ifAnswered(exchange.latencyMs)},
        {RecordField::StartByte, Optional(answer.startByte)},
        {RecordField::AnswerAddress, Optional(answer.addressByte)},
        {RecordField::DataCount, Optional(answer.dataCount)},
        {RecordField::CommandCode, Optional(answer.commandCode)},
        {RecordField::WorkingMode, bit(&StatusBits::workingMode)},
        {RecordField::ReservedBit, bit(&StatusBits::reservedBitSet)},
        {RecordField::FromSensor, bit(&StatusBits::fromSensor)},
        {RecordField::Data, ifAnswered(HexBytes(answer.data))},
        {RecordField::Parameters, ifAnswered(ParametersText(answer.parameters))},
        {RecordField::FillingPercent, Optional(answer.fillingPercent)},
        {RecordField::FaultCode, Optional(answer.faultCode)},
        {RecordField::Litres, Optional(answer.litres)},
        {RecordField::CheckValue, ifAnswered(qint64(answer.checkValue))},
        {RecordField::CheckByte, ifAnswered(qint64(answer.checkByte))},
        {RecordField::Check,
         ifAnswered(answer.checkRight ? RecordField::CheckRight : RecordField::CheckWrong)},
        {RecordField::Fault, fault},
        {RecordField::Frames, ifAnswered(qint64(FramesOf(answer)))},
    };
}

// Taken from the fields of an empty exchange, so the header follows any change in RecordFields.
QStringList RecordFieldNames() {
    QStringList names;
    for (const Field& field : RecordFields({}))
        names << field.name;
    return names;
}

QByteArray JsonLine(const QList<Field>& fields) {
    QByteArray line = "{";
    for (const Field& field : fields) {
        // Before the first field the line holds just the brace, so a greater size means that a
        // comma is due.
        if (line.size() > 1)
            line += ',';
        // Names are written unescaped and must contain no quote or backslash.
        line += '"' + field.name.toUtf8() + "\":" + JsonValue(field.value);
    }
    return line + "}\n";
}

// RFC 4180: a cell with a comma, a quote or a line break is quoted, its quotes doubled; lines
// end with CR LF.
QByteArray CsvLine(const QStringList& cells) {
    QStringList quoted;
    // Works on a copy of the cell, and doubles the inner quotes before adding the outer ones:
    // a,"b" becomes "a,""b""".
    for (QString cell : cells) {
        if (cell.contains(u',') || cell.contains(u'"') || cell.contains(u'\n') ||
            cell.contains(u'\r'))
            cell = u'"' + cell.replace(u'"', QStringLiteral("\"\"")) + u'"';
        quoted << cell;
    }
    return quoted.join(u',').toUtf8() + "\r\n";
}

QByteArray CsvHeader() {
    return CsvLine(RecordFieldNames());
}

QByteArray CsvRecord(const QList<Field>& fields) {
    QStringList cells;
    for (const Field& field : fields)
        cells << CellText(field.value);
    return CsvLine(cells);
}

// One line for people: what was asked, what came back and what it means.
QByteArray TextLine(const Exchange& exchange) {
    const QString time = TimeText(exchange.sentAt) + u' ' + exchange.port;
    // Passing the texts to arg together fills the places in one pass, so a %1 inside a device name
    // or reason is not taken for a place.
    if (exchange.event == Exchange::Event::LineLost)
        return QStringLiteral("%1 (%2): line lost: %3\n")
            .arg(time, exchange.device, exchange.reason)
            .toUtf8();
    if (exchange.event == Exchange::Event::LineBack)
        return QStringLiteral("%1 (%2): line back\n").arg(time, exchange.device).toUtf8();
    QString line =
        time + QStringLiteral(" address %1 %2: ").arg(exchange.address).arg(exchange.command);
    // Line events have returned above, so this covers NoLine, NotSent and a request that got no
    // answer.
    if (exchange.event != Exchange::Event::Request || !exchange.answer)
        return (line + Verdict(exchange) + u'\n').toUtf8();
    const DecodedAnswer& answer = *exchange.answer;
    line += HexBytes(answer.bytes) + QStringLiteral(" (%1 ms)").arg(exchange.latencyMs, 0, 'f', 1);
    // Each part brings its own leading blank and is empty when its value is missing.
    line += Percent(answer) + Litres(answer) + Parameters(answer);
    // The remarks from here on do not exclude each other: a wrong check byte, a fault and several
    // frames can all stand in one line, although the result names just one of them.
    if (!answer.checkRight)
        line += QStringLiteral(" check byte %1, expected %2: ")
                    .arg(HexBytes({answer.checkByte}), HexBytes({answer.checkValue})) +
                QString::fromStdString(answer.StatusText());
    if (answer.faultCode)
        line += QStringLiteral(": ") + QString::fromStdString(answer.faultText);
    if (const std::size_t frames = FramesOf(answer); frames > 1)
        line += QStringLiteral(": %1, %2 frames at once").arg(Verdict(exchange)).arg(frames);
    return (line + u'\n').toUtf8();
}

// A CSV record comes without the heading, which CsvHeader supplies separately.
QByteArray FormatRecord(RecordFormat format, const Exchange& exchange) {
    switch (format) {
    case RecordFormat::Text:
        return TextLine(exchange);
    case RecordFormat::JsonLines:
        return JsonLine(RecordFields(exchange));
    case RecordFormat::Csv:
        return CsvRecord(RecordFields(exchange));
    }
    return {};
}

} // namespace orvale
