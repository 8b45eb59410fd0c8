#include "Recording.h"

#include "OptionValues.h"
#include "ResponseDecoder.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>

namespace orvale {

namespace {

// The fields of one record by name; nothing when the line is no record.
using Fields = QMap<QString, QString>;

// One CSV row as RFC 4180 quotes it, quoted line breaks included.
struct CsvRow {
    QStringList cells;
    int line = 0;      // where it starts
    bool open = false; // the text ended inside a quoted field
};

// Reads the row that starts at `at` and moves `at` and `line` past it.
CsvRow NextCsvRow(const QString& text, qsizetype& at, int& line) {
    CsvRow row;
    row.line = line;
    QString cell;
    bool quoted = false;
    for (; at < text.size(); ++at) {
        const QChar c = text[at];
        const bool lineEnds = at + 1 == text.size() || text[at + 1] == u'\n';
        if (c == u'\n')
            ++line;
        if (quoted) {
            if (c != u'"')
                cell += c;
            else if (at + 1 < text.size() && text[at + 1] == u'"')
                cell += text[++at];
            else
                quoted = false;
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            row.cells << std::exchange(cell, {});
        } else if (c == u'\n') {
            ++at;
            break;
        } else if (c != u'\r' || !lineEnds) {
            cell += c;
        }
    }
    row.open = quoted;
    row.cells << cell;
    return row;
}

std::optional<double> Number(const QString& text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

QString Text(const QJsonValue& value) {
    if (value.isDouble())
        return QString::number(value.toDouble());
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return value.toString();
}

std::optional<Fields> JsonFields(const QByteArray& line, QString& why) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (!document.isObject()) {
        why = error.error != QJsonParseError::NoError ? error.errorString()
                                                      : QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    Fields fields;
    const QJsonObject object = document.object();
    for (auto field = object.begin(); field != object.end(); ++field)
        fields[field.key()] = Text(field.value());
    return fields;
}

constexpr std::pair<RecordKind, const char*> KindTexts[] = {
    {RecordKind::Answer, "ok"},
    {RecordKind::CheckError, "check error"},
    {RecordKind::SensorFault, "sensor fault"},
    {RecordKind::NoAnswer, "no answer"},
    {RecordKind::LineLost, "line lost"},
    {RecordKind::LineBack, "line back"},
    {RecordKind::NoLine, "no line"},
    {RecordKind::NotSent, "not sent"},
    {RecordKind::SeveralAnswers, "several answers"},
};

std::optional<RecordKind> KindOf(const QString& result) {
    for (const auto& [kind, text] : KindTexts) {
        if (result == QLatin1StringView(text))
            return kind;
    }
    return std::nullopt;
}

// Two hex digits a byte, one blank between bytes, as the records write them; nothing for
// anything else, so that a damaged field is never replayed as other bytes.
std::optional<Frame> SpacedBytes(const QString& text) {
    Frame bytes;
    if (text.isEmpty())
        return bytes;
    const auto isHex = [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
    };
    for (const QString& pair : text.split(u' ')) {
        if (pair.size() != 2 || !isHex(pair[0]) || !isHex(pair[1]))
            return std::nullopt;
        bytes.push_back(std::uint8_t(pair.toUInt(nullptr, 16)));
    }
    return bytes;
}

std::optional<int> Address(const QString& text) {
    bool ok = false;
    const int address = text.toInt(&ok);
    return ok && address >= 0 && address <= 254 ? std::optional(address) : std::nullopt;
}

std::optional<Reading> ReadingFrom(const Fields& fields, QString& why) {
    Reading reading;
    reading.time = QDateTime::fromString(fields.value(QStringLiteral("time")), Qt::ISODateWithMs);
    if (!reading.time.isValid()) {
        why = QStringLiteral("no time");
        return std::nullopt;
    }
    const QString result = fields.value(QStringLiteral("result"));
    if (result.isEmpty()) {
        why = QStringLiteral("no result");
        return std::nullopt;
    }
    const std::optional<RecordKind> kind = KindOf(result);
    if (!kind) {
        why = QStringLiteral("unknown result %1").arg(Quoted(result));
        return std::nullopt;
    }
    reading.kind = *kind;
    // Both may be missing from a file made by hand; a damaged one is never read as another.
    const QString address = fields.value(QStringLiteral("address"));
    if (!address.isEmpty()) {
        reading.address = Address(address);
        if (!reading.address) {
            why = QStringLiteral("no address from 0 to 254");
            return std::nullopt;
        }
    }
    const std::optional<Frame> bytes = SpacedBytes(fields.value(QStringLiteral("answer")));
    if (!bytes) {
        why = QStringLiteral("the answer is no bytes in hex");
        return std::nullopt;
    }
    reading.answer = *bytes;
    reading.answered = *kind != RecordKind::NoAnswer;
    reading.percent = Number(fields.value(QStringLiteral("filling_percent")));
    reading.litres = Number(fields.value(QStringLiteral("litres")));
    reading.checkError = fields.value(QStringLiteral("check")) == u"wrong";
    reading.sensorFault = !fields.value(QStringLiteral("fault_code")).isEmpty() &&
                          fields.value(QStringLiteral("fault_code")) != u"null";
    return reading;
}

// What the text form tells: the answer's own bytes, decoded again, give its fields.
void AddDecodedFields(const Frame& bytes, Fields& fields) {
    // Of several frames at once, the first is what was recorded of them.
    const auto frames = WholeFrames(bytes);
    const DecodedAnswer answer = DecodeAnswer(frames.size() > 1 ? frames.front() : bytes);
    fields[QStringLiteral("result")] = frames.size() > 1    ? QStringLiteral("several answers")
                                       : !answer.checkRight ? QStringLiteral("check error")
                                       : answer.faultCode   ? QStringLiteral("sensor fault")
                                                            : QStringLiteral("ok");
    fields[QStringLiteral("check")] =
        answer.checkRight ? QStringLiteral("right") : QStringLiteral("wrong");
    if (answer.fillingPercent)
        fields[QStringLiteral("filling_percent")] = QString::number(*answer.fillingPercent);
    if (answer.litres)
        fields[QStringLiteral("litres")] = QString::number(*answer.litres);
    if (answer.faultCode)
        fields[QStringLiteral("fault_code")] = QString::number(*answer.faultCode);
}

// "TIME PORT (DEVICE): line lost: REASON", "TIME PORT (DEVICE): line back", or
// "TIME PORT address N COMMAND: " and then the answer's bytes "B5 01 ... (12.5 ms) ..." or
// what came instead ("no answer").
std::optional<Fields> TextFields(const QString& line, QString& why) {
    static const QRegularExpression lineEvent(
        QStringLiteral(R"(^(\S+) .* \(.*\): (line lost|line back)(:.*)?$)"));
    static const QRegularExpression exchange(
        QStringLiteral(R"(^(\S+) .*? address (\d+) \S+: (.*)$)"));
    static const QRegularExpression answerBytes(
        QStringLiteral(R"(^((?:[0-9A-F]{2} )*[0-9A-F]{2}) \(\d+(\.\d+)? ms\))"));
    Fields fields;
    if (const auto match = lineEvent.match(line); match.hasMatch()) {
        fields[QStringLiteral("time")] = match.captured(1);
        fields[QStringLiteral("result")] = match.captured(2);
        return fields;
    }
    const auto match = exchange.match(line);
    if (!match.hasMatch()) {
        why = QStringLiteral("not a record of poll");
        return std::nullopt;
    }
    fields[QStringLiteral("time")] = match.captured(1);
    fields[QStringLiteral("address")] = match.captured(2);
    const QString rest = match.captured(3);
    const auto answer = answerBytes.match(rest);
    if (!answer.hasMatch()) {
        fields[QStringLiteral("result")] = rest;
        return fields;
    }
    fields[QStringLiteral("answer")] = answer.captured(1);
    AddDecodedFields(*SpacedBytes(answer.captured(1)), fields);
    return fields;
}

// A recording's lines one at a time, each with its '\n' where it has one.
class Lines {
public:
    explicit Lines(const QString& path)
        : path_(path)
        , file_(path) {
        if (!file_.open(QIODevice::ReadOnly))
            Fail();
    }

    // The first line that is not blank, before any Next(); the lines up to it are read again
    // by Next().
    QByteArray FirstFilled() {
        while (std::optional<QByteArray> line = ReadLine()) {
            ahead_ << *line;
            if (!line->trimmed().isEmpty())
                return *line;
        }
        return {};
    }

    std::optional<QByteArray> Next() {
        if (!ahead_.isEmpty())
            return ahead_.takeFirst();
        return ReadLine();
    }

private:
    // A pipe tells its end only by a read that brings nothing, never by what is buffered.
    std::optional<QByteArray> ReadLine() {
        QByteArray line = file_.readLine();
        if (file_.error() != QFileDevice::NoError)
            Fail();
        return line.isEmpty() ? std::nullopt : std::optional(std::move(line));
    }

    [[noreturn]] void Fail() const {
        throw UsageError(QStringLiteral("cannot read %1: %2").arg(path_, file_.errorString()));
    }

    QString path_;
    QFile file_;
    QList<QByteArray> ahead_;
};

using Take = std::function<void(Reading&&)>;
using Skip = std::function<void(QString&&)>;

void Hand(std::optional<Reading>& reading, int line, const QString& why, const Take& take,
          const Skip& skip) {
    if (reading)
        take(std::move(*reading));
    else
        skip(QStringLiteral("line %1: %2").arg(line).arg(why));
}

// One record a line, blank lines aside: JSON Lines and text.
template <typename Decode, typename FieldsOf>
void LineByLine(Lines& lines, Decode decode, FieldsOf fieldsOf, const Take& take,
                const Skip& skip) {
    int number = 0;
    while (const std::optional<QByteArray> raw = lines.Next()) {
        ++number;
        const auto line = decode(*raw).trimmed();
        if (line.isEmpty())
            continue;
        QString why;
        std::optional<Reading> reading;
        if (const std::optional<Fields> fields = fieldsOf(line, why))
            reading = ReadingFrom(*fields, why);
        Hand(reading, number, why, take, skip);
    }
}

// The next CSV row, as many lines as its quoted line breaks join; nothing at the end.
std::optional<CsvRow> NextCsvRow(Lines& lines, int& line) {
    QString text;
    bool quoted = false;
    while (const std::optional<QByteArray> raw = lines.Next()) {
        text += QString::fromUtf8(*raw);
        // Every quote opens or closes a quoted field, an escaped one as two: only the count's
        // parity tells whether the line break ends the row.
        quoted ^= raw->count('"') % 2 == 1;
        if (!quoted)
            break;
    }
    if (text.isEmpty())
        return std::nullopt;
    qsizetype at = 0;
    return NextCsvRow(text, at, line);
}

void CsvRecords(Lines& lines, const Take& take, const Skip& skip) {
    int line = 1;
    std::optional<QStringList> header;
    while (const std::optional<CsvRow> row = NextCsvRow(lines, line)) {
        if (row->cells == QStringList{QString()})
            continue; // a blank line
        if (!header) {
            if (row->open || !row->cells.contains(QStringLiteral("time"))) {
                skip(QStringLiteral("line %1: no CSV header line with the field names")
                         .arg(row->line));
                return;
            }
            header = row->cells;
            continue;
        }
        // The header again, where two recordings were appended; one with other fields where
        // a later version appended to an older one's file.
        if (row->cells.value(0) == u"time") {
            header = row->cells;
            continue;
        }
        QString why;
        std::optional<Reading> reading;
        if (row->open) {
            why = QStringLiteral("a quoted field is not closed");
        } else if (row->cells.size() != header->size()) {
            why = QStringLiteral("%1 fields where the header has %2")
                      .arg(row->cells.size())
                      .arg(header->size());
        } else {
            Fields fields;
            for (qsizetype i = 0; i < row->cells.size(); ++i)
                fields[header->at(i)] = row->cells.at(i);
            reading = ReadingFrom(fields, why);
        }
        Hand(reading, row->line, why, take, skip);
    }
}

// The text form's lines begin with the time; a CSV file begins with its header.
bool IsText(const QByteArray& firstLine) {
    static const QRegularExpression time(QStringLiteral(R"(^\d{4}-\d\d-\d\dT[0-9:.+\-Z]+ )"));
    return time.match(QString::fromUtf8(firstLine.left(64))).hasMatch();
}

} // namespace

QString RecordKindText(RecordKind kind) {
    for (const auto& [known, text] : KindTexts) {
        if (known == kind)
            return QLatin1StringView(text);
    }
    return {};
}

void ReadRecords(const QString& path, const Take& take, const Skip& skip) {
    Lines lines(path);
    const QByteArray first = lines.FirstFilled().trimmed();
    if (first.startsWith('{'))
        LineByLine(lines, std::identity(), JsonFields, take, skip);
    else if (IsText(first))
        LineByLine(
            lines, [](const QByteArray& line) { return QString::fromUtf8(line); }, TextFields, take,
            skip);
    else
        CsvRecords(lines, take, skip);
}

Recording ReadRecording(const QString& path) {
    Recording recording;
    ReadRecords(
        path, [&](Reading&& reading) { recording.readings << std::move(reading); },
        [&](QString&& why) { recording.skipped << std::move(why); });
    return recording;
}

} // namespace orvale
