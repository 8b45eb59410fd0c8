#include "testplan/Reports.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryFile>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace {

constexpr int LongestFileName = 100;
constexpr int MostNumberedNames = 10'000;

QString TimeText(const QDateTime& time) {
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QJsonValue Optional(const std::optional<double>& value) {
    return value ? QJsonValue(*value) : QJsonValue();
}

QJsonObject StepJson(const StepVerdict& step) {
    QJsonArray checks;
    for (const Check& check : step.checks)
        checks << QJsonObject{{"what", check.what},
                              {"limit", check.limit},
                              {"measured", check.measured},
                              {"passed", check.passed}};
    return {{"name", step.name},     {"command", step.command},
            {"passed", step.passed}, {"answers_judged", step.judged},
            {"reason", step.reason}, {"checks", checks}};
}

// XML 1.0 has no place for most control characters, escaped or not.
QString XmlText(QString text) {
    for (QChar& c : text) {
        if (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            c = QChar::ReplacementCharacter;
    }
    return text;
}

QString FailureText(const StepVerdict& step) {
    QStringList lines;
    if (!step.reason.isEmpty())
        lines << step.reason;
    for (const Check& check : step.checks) {
        if (!check.passed)
            lines << QStringLiteral("%1: measured %2, limit %3")
                         .arg(check.what, check.measured, check.limit);
    }
    return lines.join(u'\n');
}

bool Link(const QString& from, const QString& to, QString& why) {
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    why = qt_error_string(errno);
    return false;
}

// Read and write for all, less the process's umask, as any file it creates; a temporary file
// would stay the owner's alone.
QFileDevice::Permissions ReportPermissions() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    QFileDevice::Permissions permissions;
    for (const auto& [bit, permission] :
         std::initializer_list<std::pair<mode_t, QFileDevice::Permission>>{
             {S_IRUSR, QFileDevice::ReadOwner},
             {S_IWUSR, QFileDevice::WriteOwner},
             {S_IRGRP, QFileDevice::ReadGroup},
             {S_IWGRP, QFileDevice::WriteGroup},
             {S_IROTH, QFileDevice::ReadOther},
             {S_IWOTH, QFileDevice::WriteOther}}) {
        if (!(mask & bit))
            permissions |= permission;
    }
    return permissions;
}

} // namespace

bool SensorReport::Passed() const {
    return !steps.isEmpty() &&
           std::all_of(steps.begin(), steps.end(), [](const StepVerdict& s) { return s.passed; });
}

QJsonObject ReportJson(const SensorReport& report) {
    QJsonArray steps;
    for (const StepVerdict& step : report.steps)
        steps << StepJson(step);
    QJsonArray points;
    for (const RunPoint& point : report.run.Points())
        points << QJsonObject{{"time", TimeText(point.time)},
                              {"result", RecordKindText(point.kind)},
                              {"filling_percent", Optional(point.percent)},
                              {"latency_ms", Optional(point.latencyMs)}};
    return {{"verdict", report.Passed() ? "PASS" : "FAIL"},
            {"serial", report.serial},
            {"address", report.address},
            {"port", report.port},
            {"device", report.device},
            {"bench", report.bench},
            {"operator", report.operatorName},
            {"start", TimeText(report.start)},
            {"end", TimeText(report.end)},
            {"plan", QJsonObject{{"name", report.planName},
                                 {"file", report.planPath},
                                 {"sha256", QString::fromLatin1(report.planSha256)}}},
            {"program_version", report.version},
            {"steps", steps},
            {"run", points}};
}

QByteArray JUnitXml(const QList<SensorReport>& reports) {
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("testsuites"));
    for (const SensorReport& report : reports) {
        const auto failures = std::count_if(report.steps.begin(), report.steps.end(),
                                            [](const StepVerdict& s) { return !s.passed; });
        xml.writeStartElement(QStringLiteral("testsuite"));
        xml.writeAttribute(QStringLiteral("name"), XmlText(report.serial));
        xml.writeAttribute(QStringLiteral("tests"), QString::number(report.steps.size()));
        xml.writeAttribute(QStringLiteral("failures"), QString::number(failures));
        xml.writeAttribute(QStringLiteral("errors"), QStringLiteral("0"));
        xml.writeAttribute(QStringLiteral("timestamp"),
                           report.start.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")));
        xml.writeAttribute(QStringLiteral("time"),
                           QString::number(double(report.start.msecsTo(report.end)) / 1000));
        xml.writeAttribute(QStringLiteral("hostname"), XmlText(report.bench));
        xml.writeStartElement(QStringLiteral("properties"));
        for (const auto& [name, value] : std::initializer_list<std::pair<const char*, QString>>{
                 {"address", QString::number(report.address)},
                 {"port", report.port},
                 {"device", report.device},
                 {"operator", report.operatorName},
                 {"plan", report.planName},
                 {"plan_sha256", QString::fromLatin1(report.planSha256)}}) {
            xml.writeStartElement(QStringLiteral("property"));
            xml.writeAttribute(QStringLiteral("name"), QString::fromLatin1(name));
            xml.writeAttribute(QStringLiteral("value"), XmlText(value));
            xml.writeEndElement();
        }
        xml.writeEndElement();
        for (const StepVerdict& step : report.steps) {
            xml.writeStartElement(QStringLiteral("testcase"));
            xml.writeAttribute(QStringLiteral("name"), XmlText(step.name));
            xml.writeAttribute(QStringLiteral("classname"),
                               XmlText(report.planName + u'.' + report.serial));
            if (!step.passed) {
                const QString text = FailureText(step);
                xml.writeStartElement(QStringLiteral("failure"));
                xml.writeAttribute(QStringLiteral("message"), XmlText(text.section(u'\n', 0, 0)));
                xml.writeAttribute(QStringLiteral("type"), QStringLiteral("limit"));
                xml.writeCharacters(XmlText(text));
                xml.writeEndElement();
            }
            xml.writeEndElement();
        }
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return bytes;
}

QString SafeFileName(const QString& serial) {
    QString name;
    for (const QChar c : serial.left(LongestFileName)) {
        const bool unsafe = c == u'/' || c == u'\\' || c.category() == QChar::Other_Control ||
                            c.category() == QChar::Other_Format || c == u' ';
        name += unsafe ? u'_' : c;
    }
    while (name.startsWith(u'.') || name.startsWith(u'-'))
        name[0] = u'_';
    return name.isEmpty() ? QStringLiteral("_") : name;
}

std::optional<QStringList> WriteNewFiles(const QString& folder, const QString& base,
                                         const QList<NewFile>& files, QString& why) {
    const QDir dir(folder);
    std::vector<std::unique_ptr<QTemporaryFile>> written;
    for (const NewFile& file : files) {
        auto temporary =
            std::make_unique<QTemporaryFile>(dir.filePath(QStringLiteral(".report-XXXXXX")));
        if (!temporary->open() || temporary->write(file.bytes) != file.bytes.size() ||
            !temporary->setPermissions(ReportPermissions()) || !temporary->flush() ||
            ::fsync(temporary->handle()) != 0) {
            why = temporary->errorString();
            return std::nullopt;
        }
        written.push_back(std::move(temporary));
    }
    // A link to a name that exists fails, so no earlier report, nor one another run writes at
    // the same moment, is ever replaced.
    for (int number = 1; number <= MostNumberedNames; ++number) {
        const QString name = number == 1 ? base : QStringLiteral("%1-%2").arg(base).arg(number);
        QStringList paths;
        bool taken = false;
        for (std::size_t i = 0; i < written.size(); ++i) {
            const QString path = dir.filePath(name + files[qsizetype(i)].suffix);
            if (Link(written[i]->fileName(), path, why)) {
                paths << path;
                continue;
            }
            const bool exists = errno == EEXIST;
            for (const QString& done : paths)
                QFile::remove(done);
            if (!exists)
                return std::nullopt;
            taken = true;
            break;
        }
        if (!taken)
            return paths;
    }
    why = QStringLiteral("every name from %1 to %1-%2 is taken").arg(base).arg(MostNumberedNames);
    return std::nullopt;
}

} // namespace orvale
