/*
 * Turns a poll recording into readings for a plot, one line at a time. The first line that is not
 * blank decides between JSON Lines and CSV; either way a record becomes a map from field names to
 * text, so ReadingFrom judges both forms alike. A line that cannot be used adds its number and
 * reason to the skipped list and reading goes on, except that a bad CSV header ends it. A file
 * that cannot be opened throws instead.
 */
#include "Recording.h"

#include "Options.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

namespace orvale {

namespace {

// The fields of one record by name; nothing when the line is no record.
using Fields = QMap<QString, QString>;

// One CSV line as RFC 4180 quotes it; nothing when a quote is left open.
std::optional<QStringList> CsvCells(const QString& line) {
    // A doubled quote inside quotes stands for one quote, and a comma there is plain text:
    // 1,"a,""b""", gives three cells, 1 then a,"b" then an empty one.
    QStringList cells;
    QString cell;
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            if (c != u'"')
                cell += c;
            else if (i + 1 < line.size() && line[i + 1] == u'"')
                cell += line[++i];
            else
                quoted = false;
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            cells << std::exchange(cell, {});
        } else {
            cell += c;
        }
    }
    if (quoted)
        return std::nullopt;
    // The last cell has no comma after it, so it is added here; an empty line would give one empty
    // cell.
    cells << cell;
    return cells;
}

std::optional<double> Number(const QString& text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// A null, an array or an object comes out empty, so a JSON null reads like an empty CSV cell.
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
    // A parse failure leaves an empty document, which is no object either; valid JSON of another
    // kind, such as [1], gets a reason of its own.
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

// Time and result are required. A percent or litres field that is missing, empty or not a number
// leaves its optional empty, and the reading still counts.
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
    reading.answered = result != u"no answer";
    reading.percent = Number(fields.value(QStringLiteral("filling_percent")));
    reading.litres = Number(fields.value(QStringLiteral("litres")));
    reading.checkError = fields.value(QStringLiteral("check")) == u"wrong";
    reading.sensorFault = !fields.value(QStringLiteral("fault_code")).isEmpty() &&
                          fields.value(QStringLiteral("fault_code")) != u"null";
    return reading;
}

} // namespace

Recording ReadRecording(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    Recording recording;
    std::optional<QStringList> header;
    bool jsonLines = false;
    bool first = true;
    // Blank lines are counted although they are passed over, so the numbers in the skipped list
    // match the file.
    for (int number = 1; !file.atEnd(); ++number) {
        const QByteArray raw = file.readLine();
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        QString why;
        std::optional<Fields> fields;
        if (std::exchange(first, false)) {
            jsonLines = line.startsWith('{');
            if (!jsonLines) {
                header = CsvCells(QString::fromUtf8(line));
                if (!header || !header->contains(QStringLiteral("time"))) {
                    recording.skipped << QStringLiteral("line %1: no CSV header line with "
                                                        "the field names")
                                             .arg(number);
                    header.reset();
                    break;
                }
                continue;
            }
        }
        if (jsonLines) {
            fields = JsonFields(line, why);
        } else {
            // Reached only with a header: the first line either set it or ended the loop, so
            // *header holds a value here.
            const auto cells = CsvCells(QString::fromUtf8(line));
            if (cells && *cells == *header)
                continue; // the header again, where two recordings were appended
            // A quote left open gives no cells at all and is reported as 0 fields.
            if (!cells || cells->size() != header->size()) {
                why = QStringLiteral("%1 fields where the header has %2")
                          .arg(cells ? cells->size() : 0)
                          .arg(header->size());
            } else {
                fields.emplace();
                for (qsizetype i = 0; i < cells->size(); ++i)
                    (*fields)[header->at(i)] = cells->at(i);
            }
        }
        std::optional<Reading> reading;
        if (fields)
            reading = ReadingFrom(*fields, why);
        if (reading)
            recording.readings << *reading;
        else
            recording.skipped << QStringLiteral("line %1: %2").arg(number).arg(why);
    }
    return recording;
}

} // namespace orvale
