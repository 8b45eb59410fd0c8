/*
 * Turns a finished SensorReport into its verdict, its JSON and its JUnit XML, and puts such bytes
 * on disk so that no final name shows a half-written file. Outcome and Reason are worked out from
 * the step verdicts at each call and stored nowhere. Both writers go through WrittenTemporary,
 * which fills and syncs a hidden file in the target folder, and then give that file its final name
 * by link or rename. RemoveLeftovers finds abandoned hidden files by the process number in their
 * names.
 */
#include "testplan/Reports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace {

// WrittenTemporary builds its names with this prefix and RemoveLeftovers searches by it, so both
// must keep using the same one.
const QString LeftoverPrefix = QStringLiteral(".report-");
// LongestSerialBytes keeps six bytes for "-10000", the longest number this bound allows; a bound
// with more digits needs a larger reserve there.
constexpr int MostNumberedNames = 10'000;

// Qt writes no offset for a local time, so the time first gets a fixed one: the text then ends in
// something like +02:00 and names one instant wherever it is read.
QString TimeText(const QDateTime& time) {
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// A missing value becomes JSON null, so that it cannot be mistaken for a measured 0.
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
    return {{"name", step.name},
            {"command", step.command},
            {"outcome", StepOutcomeText(step.outcome)},
            {"answers_judged", step.judged},
            {"reason", step.reason},
            {"checks", checks}};
}

// XML 1.0 has no place for most control characters, escaped or not.
QString XmlText(QString text) {
    for (QChar& c : text) {
        if (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            c = QChar::ReplacementCharacter;
    }
    return text;
}

// The reason comes first, then one line for each failed check. JUnitXml takes the first line as
// the short message, so the order matters.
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

// How JUnit tells a step that did not pass: a limit, the bench, or a step never run.
const char* JUnitElement(StepOutcome outcome) {
    // No default, so that a compiler can warn when an outcome is added. A test case without such
    // an element counts as passed in JUnit.
    switch (outcome) {
    case StepOutcome::Passed:
        return nullptr;
    case StepOutcome::Failed:
        return "failure";
    case StepOutcome::Error:
        return "error";
    case StepOutcome::NotRun:
        return "skipped";
    }
    return nullptr;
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
    // umask() tells the old mask only while setting a new one, so it is put back at once. A mask
    // of 022 leaves the file 0644.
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

// A file being written, under a name of this process: a killed run's are found by the process
// gone.
std::unique_ptr<QTemporaryFile> WrittenTemporary(const QDir& dir, const QByteArray& bytes,
                                                 QString& why) {
    // The file lies in the target folder because link and rename work only within one file system.
    // Process 1234 gets a name like .report-1234-aBcDeF, and the returned object owns it: the file
    // goes with the object unless a caller switches that off.
    auto temporary = std::make_unique<QTemporaryFile>(
        dir.filePath(LeftoverPrefix + QString::number(::getpid()) + QStringLiteral("-XXXXXX")));
    // flush hands Qt's buffer to the system before fsync brings it to the disk, and both come
    // before a final name is given.
    if (!temporary->open() || temporary->write(bytes) != bytes.size() ||
        !temporary->setPermissions(ReportPermissions()) || !temporary->flush() ||
        ::fsync(temporary->handle()) != 0) {
        why = temporary->errorString();
        return nullptr;
    }
    return temporary;
}

} // namespace

QString SensorOutcomeText(SensorOutcome outcome) {
    switch (outcome) {
    case SensorOutcome::Pass:
        return QStringLiteral("PASS");
    case SensorOutcome::Fail:
        return QStringLiteral("FAIL");
    case SensorOutcome::Error:
        return QStringLiteral("ERROR");
    case SensorOutcome::Aborted:
        return QStringLiteral("ABORTED");
    }
    return {};
}

SensorOutcome SensorReport::Outcome() const {
    // The order of these tests is the rule. Steps Passed, Failed, NotRun with an interruption give
    // Fail; without the Failed one they give Aborted.
    if (std::ranges::any_of(steps,
                            [](const StepVerdict& s) { return s.outcome == StepOutcome::Failed; }))
        return SensorOutcome::Fail;
    if (interrupted)
        return SensorOutcome::Aborted;
    // A report without steps has proved nothing, so it is an Error and not a Pass.
    if (steps.isEmpty() || std::ranges::any_of(steps, [](const StepVerdict& s) {
            return s.outcome != StepOutcome::Passed;
        }))
        return SensorOutcome::Error;
    return SensorOutcome::Pass;
}

QString SensorReport::Reason() const {
    const SensorOutcome outcome = Outcome();
    if (outcome == SensorOutcome::Pass)
        return {};
    if (steps.isEmpty())
        return QStringLiteral("no step ran");
    QStringList failed;
    for (const StepVerdict& step : steps) {
        // For Fail the loop gathers the names of all failed steps, as in "failed 'warm', 'dip'".
        // For the other outcomes it returns at the first step that did not pass, with that step's
        // own reason.
        if (outcome == SensorOutcome::Fail && step.outcome == StepOutcome::Failed)
            failed << QStringLiteral("'%1'").arg(step.name);
        if (outcome != SensorOutcome::Fail && step.outcome != StepOutcome::Passed)
            return QStringLiteral("step '%1': %2").arg(step.name, step.reason);
    }
    return QStringLiteral("failed ") + failed.join(QStringLiteral(", "));
}

// VerdictMessage in TestRun.cpp copies several of these keys by name, and one renamed here would
// drop out of its message without an error. The run holds the points RunTrace kept, which in a
// long run may be fewer than the records taken.
QJsonObject ReportJson(const SensorReport& report) {
    QJsonArray steps;
    for (const StepVerdict& step : report.steps)
        steps << StepJson(step);
    QJsonArray points;
    for (const RunPoint& point : report.run.Points()) {
        QJsonObject json{{"time", TimeText(point.time)},
                         {"result", RecordKindText(point.kind)},
                         {"filling_percent", Optional(point.percent)},
                         {"latency_ms", Optional(point.latencyMs)}};
        // A lost line's reason, the device of a line back: what the report's line section names.
        if (!point.detail.isEmpty())
            json.insert(QStringLiteral("detail"), point.detail);
        points << json;
    }
    return {{"verdict", SensorOutcomeText(report.Outcome())},
            {"reason", report.Reason()},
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
        const auto count = [&report](StepOutcome outcome) {
            return QString::number(std::ranges::count_if(
                report.steps, [outcome](const StepVerdict& s) { return s.outcome == outcome; }));
        };
        xml.writeStartElement(QStringLiteral("testsuite"));
        // The writer takes attributes only right after an element's start, so all of them must
        // come before the first child.
        xml.writeAttribute(QStringLiteral("name"), XmlText(report.serial));
        xml.writeAttribute(QStringLiteral("tests"), QString::number(report.steps.size()));
        xml.writeAttribute(QStringLiteral("failures"), count(StepOutcome::Failed));
        xml.writeAttribute(QStringLiteral("errors"), count(StepOutcome::Error));
        xml.writeAttribute(QStringLiteral("skipped"), count(StepOutcome::NotRun));
        xml.writeAttribute(QStringLiteral("timestamp"),
                           report.start.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")));
        // Divided as double to keep the fraction: 1500 ms give 1.5 seconds.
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
            if (const char* element = JUnitElement(step.outcome)) {
                const QString text = FailureText(step);
                xml.writeStartElement(QLatin1StringView(element));
                // The attribute holds just the first line; the whole text follows as content,
                // except for a step that was not run.
                xml.writeAttribute(QStringLiteral("message"), XmlText(text.section(u'\n', 0, 0)));
                if (step.outcome != StepOutcome::NotRun) {
                    xml.writeAttribute(QStringLiteral("type"), step.outcome == StepOutcome::Failed
                                                                   ? QStringLiteral("limit")
                                                                   : QStringLiteral("bench"));
                    xml.writeCharacters(XmlText(text));
                }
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
    qsizetype bytes = 0;
    // Goes by whole code points, so a surrogate pair is never cut in half. Bytes are counted
    // before a character is replaced, so the name can come out shorter than the limit but not
    // longer. "A/12 3" becomes "A_12_3".
    for (const uint code : serial.toUcs4()) {
        const char32_t c = code;
        const QString character = QString::fromUcs4(&c, 1);
        bytes += character.toUtf8().size();
        // 255 less 16 for the time, 6 for the number and 5 for the suffix leaves 228 bytes; the
        // first character that would pass that ends the name.
        if (bytes > LongestSerialBytes)
            break;
        const bool unsafe = c == u'/' || c == u'\\' || QChar::category(c) == QChar::Other_Control ||
                            QChar::category(c) == QChar::Other_Format || c == u' ';
        name += unsafe ? QStringLiteral("_") : character;
    }
    // A leading dot would hide the report, and a leading dash reads as an option to many commands:
    // "..a" becomes "_.a".
    while (name.startsWith(u'.') || name.startsWith(u'-'))
        name[0] = u'_';
    return name.isEmpty() ? QStringLiteral("_") : name;
}

std::optional<QStringList> WriteNewFiles(const QString& folder, const QString& base,
                                         const QList<NewFile>& files, QString& why) {
    const QDir dir(folder);
    // All files are written and synced before the first gets a final name, so a full disk shows
    // while there is nothing to undo. The temporary names go with this vector; a linked file lives
    // on under its final name.
    std::vector<std::unique_ptr<QTemporaryFile>> written;
    for (const NewFile& file : files) {
        auto temporary = WrittenTemporary(dir, file.bytes, why);
        if (!temporary)
            return std::nullopt;
        written.push_back(std::move(temporary));
    }
    // A link to a name that exists fails, so no earlier report, nor one another run writes at
    // the same moment, is ever replaced.
    for (int number = 1; number <= MostNumberedNames; ++number) {
        const QString name = number == 1 ? base : QStringLiteral("%1-%2").arg(base).arg(number);
        QStringList paths;
        bool taken = false;
        // A later suffix can be refused after an earlier name was made. If x.pdf is free but
        // x.json exists, the new x.pdf is removed and both are tried as x-2.
        for (std::size_t i = 0; i < written.size(); ++i) {
            const QString path = dir.filePath(name + files[qsizetype(i)].suffix);
            if (Link(written[i]->fileName(), path, why)) {
                paths << path;
                continue;
            }
            // Kept before the removals, which can set errno themselves. A taken name leads on to
            // the next number; another error ends the search.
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

bool WriteWholeFile(const QString& path, const QByteArray& bytes, bool replace, QString& why) {
    const auto temporary = WrittenTemporary(QFileInfo(path).absoluteDir(), bytes, why);
    if (!temporary)
        return false;
    // rename replaces the name itself, never what a link there points to; link never replaces.
    const QByteArray from = QFile::encodeName(temporary->fileName());
    const QByteArray to = QFile::encodeName(path);
    if ((replace ? ::rename(from.constData(), to.constData())
                 : ::link(from.constData(), to.constData())) == 0) {
        // After a rename the temporary name is gone and there is nothing to remove. After a link
        // it is a second name of the same file, which the destructor takes away.
        if (replace)
            temporary->setAutoRemove(false);
        return true;
    }
    why = errno == EEXIST ? QStringLiteral("it was made during the run") : qt_error_string(errno);
    return false;
}

void RemoveLeftovers(const QString& folder) {
    const QDir dir(folder);
    static const QRegularExpression leftover(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(LeftoverPrefix) + QStringLiteral("([0-9]+)-[A-Za-z0-9]{6}")));
    for (const QString& name : dir.entryList({LeftoverPrefix + u'*'}, QDir::Files | QDir::Hidden)) {
        const auto match = leftover.match(name);
        if (!match.hasMatch())
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat status {};
        const auto pid = match.captured(1).toLongLong();
        // Signal 0 tests for the process without sending anything. ESRCH alone means gone, since
        // EPERM tells of a live process of another user. Numbers of 0 or below would address
        // process groups, and one too large for pid_t would become another number, so both are
        // ruled out first.
        const bool gone = pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
                          ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
        if (gone && ::lstat(path.constData(), &status) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == ::geteuid())
            ::unlink(path.constData());
    }
}

} // namespace orvale
