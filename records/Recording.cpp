#include "records/Recording.h"

#include "options/OptionValues.h"
#include "protocol/ResponseDecoder.h"
#include "records/RecordFields.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unistd.h>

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
    // Only what a reading is made of: a record holds three times as many fields.
    static const QStringList read{RecordField::Time,           RecordField::Result,
                                  RecordField::Address,        RecordField::Answer,
                                  RecordField::Check,          RecordField::FaultCode,
                                  RecordField::FillingPercent, RecordField::Litres};
    Fields fields;
    const QJsonObject object = document.object();
    for (const QString& name : read) {
        if (const auto field = object.constFind(name); field != object.constEnd())
            fields[name] = Text(*field);
    }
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

// A measured value, which an answer holds in one byte (percent) or two (litres): a number
// beyond that is damage, never drawn or replayed.
bool Measured(const Fields& fields, const QString& name, double most, std::optional<double>& value,
              QString& why) {
    value = Number(fields.value(name));
    if (!value || (*value >= 0 && *value <= most))
        return true;
    why = QStringLiteral("%1 %2 is beyond 0 to %3, what an answer holds")
              .arg(name, fields.value(name))
              .arg(most);
    return false;
}

std::optional<Reading> ReadingFrom(const Fields& fields, QString& why) {
    Reading reading;
    reading.time = QDateTime::fromString(fields.value(RecordField::Time), Qt::ISODateWithMs);
    if (!reading.time.isValid()) {
        why = QStringLiteral("no time");
        return std::nullopt;
    }
    const QString result = fields.value(RecordField::Result);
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
    const QString address = fields.value(RecordField::Address);
    if (!address.isEmpty()) {
        reading.address = Address(address);
        if (!reading.address) {
            why = QStringLiteral("no address from 0 to 254");
            return std::nullopt;
        }
    }
    const std::optional<Frame> bytes = SpacedBytes(fields.value(RecordField::Answer));
    if (!bytes) {
        why = QStringLiteral("the answer is no bytes in hex");
        return std::nullopt;
    }
    reading.answer = *bytes;
    reading.answered = *kind != RecordKind::NoAnswer;
    if (!Measured(fields, RecordField::FillingPercent, 255, reading.percent, why) ||
        !Measured(fields, RecordField::Litres, 65535, reading.litres, why))
        return std::nullopt;
    reading.checkError = fields.value(RecordField::Check) == RecordField::CheckWrong;
    reading.sensorFault = !fields.value(RecordField::FaultCode).isEmpty() &&
                          fields.value(RecordField::FaultCode) != u"null";
    return reading;
}

// What the text form tells: the answer's own bytes, decoded again, give its fields.
void AddDecodedFields(const Frame& bytes, Fields& fields) {
    // Of several frames at once, the first is what was recorded of them.
    const auto frames = WholeFrames(bytes);
    const DecodedAnswer answer = DecodeAnswer(frames.size() > 1 ? frames.front() : bytes);
    fields[RecordField::Result] = RecordKindText(frames.size() > 1    ? RecordKind::SeveralAnswers
                                                 : !answer.checkRight ? RecordKind::CheckError
                                                 : answer.faultCode   ? RecordKind::SensorFault
                                                                      : RecordKind::Answer);
    fields[RecordField::Check] =
        answer.checkRight ? RecordField::CheckRight : RecordField::CheckWrong;
    if (answer.fillingPercent)
        fields[RecordField::FillingPercent] = QString::number(*answer.fillingPercent);
    if (answer.litres)
        fields[RecordField::Litres] = QString::number(*answer.litres);
    if (answer.faultCode)
        fields[RecordField::FaultCode] = QString::number(*answer.faultCode);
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
        fields[RecordField::Time] = match.captured(1);
        fields[RecordField::Result] = match.captured(2);
        return fields;
    }
    const auto match = exchange.match(line);
    if (!match.hasMatch()) {
        why = QStringLiteral("not a record of poll");
        return std::nullopt;
    }
    fields[RecordField::Time] = match.captured(1);
    fields[RecordField::Address] = match.captured(2);
    const QString rest = match.captured(3);
    const auto answer = answerBytes.match(rest);
    if (!answer.hasMatch()) {
        fields[RecordField::Result] = rest;
        return fields;
    }
    fields[RecordField::Answer] = answer.captured(1);
    AddDecodedFields(*SpacedBytes(answer.captured(1)), fields);
    return fields;
}

// Reads of this size: a pipe read a line at a time is read a byte at a time.
constexpr qsizetype ChunkSize = 64 * 1024;

// One line as read, with its '\n' where it has one; nothing of it kept when it is too long.
struct RawLine {
    QByteArray text;
    int number = 0;
    bool tooLong = false;
};

QString TooLong(const RawLine& line) {
    return QStringLiteral("line %1: longer than %2 KiB, more than a record takes")
        .arg(line.number)
        .arg(LongestRecordLine / 1024);
}

// A recording's lines one at a time, read in chunks straight from the descriptor, so that a
// pipe hands each line on as soon as it has come.
class Lines {
public:
    explicit Lines(const QString& path)
        : path_(path)
        , file_(path) {
        if (!file_.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            Fail(file_.errorString());
    }

    std::optional<RawLine> Next() {
        if (!ahead_.empty()) {
            RawLine line = std::move(ahead_.front());
            ahead_.pop_front();
            return line;
        }
        RawLine line;
        line.number = ++number_;
        qint64 length = 0;
        for (;;) {
            if (at_ == buffer_.size() && !Fill())
                break;
            const qsizetype end = buffer_.indexOf('\n', at_);
            const qsizetype stop = end < 0 ? buffer_.size() : end + 1;
            length += stop - at_;
            if (length <= LongestRecordLine)
                line.text.append(buffer_.constData() + at_, stop - at_);
            else
                line.text = QByteArray();
            at_ = stop;
            if (end >= 0)
                break;
            if (length > LongestSkippedLine)
                Fail(QStringLiteral("line %1 has no line break in its first %2 MiB: no recording")
                         .arg(line.number)
                         .arg(LongestSkippedLine >> 20));
        }
        if (length == 0)
            return std::nullopt;
        line.tooLong = length > LongestRecordLine;
        // An editor's byte-order mark is no part of the first field.
        if (line.number == 1 && line.text.startsWith("\xEF\xBB\xBF"))
            line.text.remove(0, 3);
        return line;
    }

    // Lines just taken are read again, in their order, before any other.
    void PutBack(std::deque<RawLine> lines) {
        ahead_.insert(ahead_.begin(), std::make_move_iterator(lines.begin()),
                      std::make_move_iterator(lines.end()));
    }

private:
    bool Fill() {
        buffer_.resize(ChunkSize);
        at_ = 0;
        for (;;) {
            const ssize_t got = ::read(file_.handle(), buffer_.data(), std::size_t(ChunkSize));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                Fail(qt_error_string(errno));
            buffer_.resize(got);
            return got > 0;
        }
    }

    [[noreturn]] void Fail(const QString& why) const {
        throw UsageError(QStringLiteral("cannot read %1: %2").arg(path_, why));
    }

    QString path_;
    QFile file_;
    QByteArray buffer_;
    qsizetype at_ = 0;
    int number_ = 0;
    std::deque<RawLine> ahead_;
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
    while (const std::optional<RawLine> raw = lines.Next()) {
        if (raw->tooLong) {
            skip(TooLong(*raw));
            continue;
        }
        const auto line = decode(raw->text).trimmed();
        if (line.isEmpty())
            continue;
        QString why;
        std::optional<Reading> reading;
        if (const std::optional<Fields> fields = fieldsOf(line, why))
            reading = ReadingFrom(*fields, why);
        Hand(reading, raw->number, why, take, skip);
    }
}

// A CSV record, which no header has named the fields of.
bool IsCsvRecord(const QByteArray& line) {
    static const QRegularExpression time(QStringLiteral(R"(^\d{4}-\d\d-\d\dT[0-9:.+\-Z]+,)"));
    return time.match(QString::fromUtf8(line.left(64))).hasMatch();
}

// Where reading goes on after a broken row: a record, or a header where recordings were
// appended.
bool StartsCsvRow(const QByteArray& line) {
    return line.startsWith(RecordField::Time.toUtf8() + ',') || IsCsvRecord(line);
}

// A row whose quoted field stays open for a record's length, or to the end, is broken: it is
// named, and reading goes on at the next line after its first that starts a row; the lines
// between are counted. Only the record's length of lines is held meanwhile.
void SkipBrokenRow(Lines& lines, std::deque<RawLine> held, const Skip& skip) {
    const int broken = held.front().number;
    skip(QStringLiteral("line %1: a quoted field is not closed").arg(broken));
    held.pop_front();
    const auto startsRow = [](const RawLine& line) {
        return !line.tooLong && StartsCsvRow(line.text);
    };
    const auto resume = std::find_if(held.begin(), held.end(), startsRow);
    qint64 skipped = resume - held.begin();
    if (resume != held.end()) {
        held.erase(held.begin(), resume);
        lines.PutBack(std::move(held));
    } else {
        while (std::optional<RawLine> line = lines.Next()) {
            if (startsRow(*line)) {
                lines.PutBack({std::move(*line)});
                break;
            }
            ++skipped;
        }
    }
    if (skipped > 0)
        skip(QStringLiteral("line %1: %2 %3 skipped up to the next record, after the open quote "
                            "of line %4")
                 .arg(broken + 1)
                 .arg(skipped)
                 .arg(skipped == 1 ? QStringLiteral("line") : QStringLiteral("lines"))
                 .arg(broken));
}

// The next CSV row, as many lines as its quoted line breaks join; nothing at the end. A line
// too long for a record ends the row it is in, and stands for it; so does a broken row.
std::optional<CsvRow> NextCsvRow(Lines& lines, bool& skipped, const Skip& skip) {
    std::deque<RawLine> held;
    qsizetype length = 0;
    bool quoted = false;
    while (std::optional<RawLine> raw = lines.Next()) {
        if (raw->tooLong && held.empty()) {
            skip(TooLong(*raw));
            skipped = true;
            return CsvRow{};
        }
        length += raw->tooLong ? LongestRecordLine + 1 : raw->text.size();
        // Every quote opens or closes a quoted field, an escaped one as two: only the count's
        // parity tells whether the line break ends the row.
        quoted ^= raw->text.count('"') % 2 == 1;
        held.push_back(std::move(*raw));
        if (!quoted)
            break;
        if (length > LongestRecordLine)
            break;
    }
    if (held.empty())
        return std::nullopt;
    if (quoted) {
        SkipBrokenRow(lines, std::move(held), skip);
        skipped = true;
        return CsvRow{};
    }
    QString text;
    for (const RawLine& line : held)
        text += QString::fromUtf8(line.text);
    qsizetype at = 0;
    int line = held.front().number;
    return NextCsvRow(text, at, line);
}

void CsvRecords(Lines& lines, QStringList header, const Take& take, const Skip& skip) {
    bool skipped = false;
    while (const std::optional<CsvRow> row = NextCsvRow(lines, skipped, skip)) {
        if (std::exchange(skipped, false) || row->cells == QStringList{QString()})
            continue; // named already, or a blank line
        // The header again, where two recordings were appended; one with other fields where
        // a later version appended to an older one's file.
        if (row->cells.value(0) == RecordField::Time) {
            header = row->cells;
            continue;
        }
        QString why;
        std::optional<Reading> reading;
        if (row->cells.size() != header.size()) {
            why = QStringLiteral("%1 fields where the header has %2")
                      .arg(row->cells.size())
                      .arg(header.size());
        } else {
            Fields fields;
            for (qsizetype i = 0; i < row->cells.size(); ++i)
                fields[header.at(i)] = row->cells.at(i);
            reading = ReadingFrom(fields, why);
        }
        Hand(reading, row->line, why, take, skip);
    }
}

// The text form's lines begin with the time.
bool IsText(const QByteArray& line) {
    static const QRegularExpression time(QStringLiteral(R"(^\d{4}-\d\d-\d\dT[0-9:.+\-Z]+ )"));
    return time.match(QString::fromUtf8(line.left(64))).hasMatch();
}

// The field names of a CSV header line; nothing for any other line.
std::optional<QStringList> CsvHeader(const QByteArray& line) {
    const QString text = QString::fromUtf8(line);
    qsizetype at = 0;
    int number = 0;
    const CsvRow row = NextCsvRow(text, at, number);
    if (row.open || !row.cells.contains(RecordField::Time))
        return std::nullopt;
    return row.cells;
}

} // namespace

QString RecordKindText(RecordKind kind) {
    for (const auto& [known, text] : KindTexts) {
        if (known == kind)
            return QLatin1StringView(text);
    }
    return {};
}

// The form shows in the first line that is one of poll's: a JSON object, a line of text, or a
// CSV header. Lines before it are no record of any form, and are named.
void ReadRecords(const QString& path, const Take& take, const Skip& skip) {
    Lines lines(path);
    while (std::optional<RawLine> line = lines.Next()) {
        if (line->tooLong) {
            skip(TooLong(*line));
            continue;
        }
        const QByteArray text = line->text.trimmed();
        if (text.isEmpty())
            continue;
        QString why = QStringLiteral("not a record of poll, nor a CSV header");
        if (text.startsWith('{') ? JsonFields(text, why).has_value() : IsText(text)) {
            const bool json = text.startsWith('{');
            lines.PutBack({std::move(*line)});
            if (json)
                LineByLine(lines, std::identity(), JsonFields, take, skip);
            else
                LineByLine(
                    lines, [](const QByteArray& raw) { return QString::fromUtf8(raw); }, TextFields,
                    take, skip);
            return;
        }
        if (const std::optional<QStringList> header = CsvHeader(text)) {
            CsvRecords(lines, *header, take, skip);
            return;
        }
        if (IsCsvRecord(text)) {
            skip(QStringLiteral("line %1: no CSV header line with the field names")
                     .arg(line->number));
            return;
        }
        skip(QStringLiteral("line %1: %2").arg(line->number).arg(why));
    }
}

Recording ReadRecording(const QString& path) {
    Recording recording;
    ReadRecords(
        path, [&](Reading&& reading) { recording.readings << std::move(reading); },
        [&](QString&& why) { recording.skipped << std::move(why); });
    return recording;
}

} // namespace orvale
