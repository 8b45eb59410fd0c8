/*
 * Makes the report files of an already stored run again, from the JSON kept with it. RunReport
 * checks the command line, opens a store, finds the one run that the given UUID start names and
 * reads its row. ReportFromJson then turns the stored JSON back into a SensorReport, from which
 * the PDF and the JUnit XML are made, while the JSON file gets the stored bytes themselves. The
 * helpers that parse JSON answer with nullopt on text they don't know, and one such answer rejects
 * the whole report.
 */
#include "testplan/Rebuilding.h"

#include "diagnostics/Messages.h"
#include "options/CommandParser.h"
#include "options/ExitCodes.h"
#include "results/LabDatabase.h"
#include "results/LocalStore.h"
#include "results/RunWriter.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cstdio>
#include <memory>

namespace orvale {

namespace {

// The shortest start of a UUID that names a run: as many characters as git's short names.
constexpr int ShortestRunName = 8;

// Inverts StepOutcomeText by comparing its result for each listed outcome, so the two directions
// can't drift apart in spelling. An outcome missing from the list would make every stored report
// that holds it unreadable.
std::optional<StepOutcome> StepOutcomeOf(const QString& text) {
    for (const StepOutcome outcome :
         {StepOutcome::Passed, StepOutcome::Failed, StepOutcome::Error, StepOutcome::NotRun}) {
        if (StepOutcomeText(outcome) == text)
            return outcome;
    }
    return std::nullopt;
}

// Walks the enum by number, which needs Answer to be the first kind, SeveralAnswers the last, and
// the values between them to have no gaps. A kind placed after SeveralAnswers would not be
// recognised.
std::optional<RecordKind> RecordKindOf(const QString& text) {
    for (int kind = int(RecordKind::Answer); kind <= int(RecordKind::SeveralAnswers); ++kind) {
        if (RecordKindText(RecordKind(kind)) == text)
            return RecordKind(kind);
    }
    return std::nullopt;
}

// Keeps a missing measurement apart from a measured zero: 0 comes back as 0.0, while null, text or
// an absent key gives nullopt.
std::optional<double> OptionalNumber(const QJsonValue& value) {
    return value.isDouble() ? std::optional<double>(value.toDouble()) : std::nullopt;
}

// Only the outcome is required. Other absent fields take Qt's defaults: empty text, 0 answers
// judged, and false for a check's "passed".
std::optional<StepVerdict> StepFromJson(const QJsonObject& object) {
    const auto outcome = StepOutcomeOf(object["outcome"].toString());
    if (!outcome)
        return std::nullopt;
    StepVerdict step{object["name"].toString(),        object["command"].toString(), *outcome,
                     object["answers_judged"].toInt(), object["reason"].toString(),  {}};
    for (const QJsonValue check : object["checks"].toArray())
        step.checks << Check{check["what"].toString(), check["limit"].toString(),
                             check["measured"].toString(), check["passed"].toBool()};
    return step;
}

// The caller owns the returned store. An empty `lab` selects the bench's own store, opened for
// reading.
std::unique_ptr<Database> OpenStore(const QString& lab) {
    if (lab.isEmpty())
        return std::make_unique<LocalStore>(LocalStore::DefaultPath(), LocalStore::Use::Read);
    if (const QString why = LabDatabase::Unfit(lab); !why.isEmpty())
        throw UsageError(
            QStringLiteral("--db names no PostgreSQL database this program can use: %1").arg(why));
    return std::make_unique<LabDatabase>(lab);
}

// The run whose UUID begins with `name`; StoreError when none or several do.
qint64 FindRun(Database& database, const QString& name) {
    // Two rows are enough to tell a unique match from an ambiguous one, so the query stops there.
    QList<qint64> ids;
    // PostgreSQL has no LIKE for its uuid type, hence the cast, and it prints UUIDs in lower case,
    // hence toLower: "3F2A91BC" searches for "3f2a91bc%". RunReport lets only hex digits and
    // hyphens through, so the final % is the only wildcard.
    database.ForEachRow(
        database.Kind() == Dialect::Postgres
            ? QStringLiteral("SELECT id FROM run WHERE CAST(uuid AS TEXT) LIKE ? LIMIT 2")
            : QStringLiteral("SELECT id FROM run WHERE uuid LIKE ? LIMIT 2"),
        {name.toLower() + u'%'}, [&](const Row& row) { ids << row[0].toLongLong(); });
    if (ids.size() != 1)
        throw StoreError(ids.isEmpty()
                             ? QStringLiteral("%1 holds no run %2").arg(database.Name(), name)
                             : QStringLiteral("%2 names several runs in %1; give more "
                                              "of its UUID")
                                   .arg(database.Name(), name));
    return ids[0];
}

} // namespace

// Returns nullopt when a time, step outcome or record kind can't be read.
std::optional<SensorReport> ReportFromJson(const QByteArray& json) {
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    SensorReport report;
    report.serial = object["serial"].toString();
    report.address = object["address"].toInt();
    report.port = object["port"].toString();
    report.device = object["device"].toString();
    report.bench = object["bench"].toString();
    report.operatorName = object["operator"].toString();
    report.start = QDateTime::fromString(object["start"].toString(), Qt::ISODateWithMs);
    report.end = QDateTime::fromString(object["end"].toString(), Qt::ISODateWithMs);
    report.planName = object["plan"]["name"].toString();
    report.planPath = object["plan"]["file"].toString();
    report.planSha256 = object["plan"]["sha256"].toString().toLatin1();
    report.version = object["program_version"].toString();
    // Of the stored verdict only the interruption is taken over; any other text leaves the flag
    // false.
    report.interrupted = object["verdict"].toString() == u"ABORTED";
    // This also catches text that isn't JSON at all: it parses to an empty object, whose times are
    // invalid.
    if (!report.start.isValid() || !report.end.isValid())
        return std::nullopt;
    for (const QJsonValue step : object["steps"].toArray()) {
        const auto verdict = StepFromJson(step.toObject());
        if (!verdict)
            return std::nullopt;
        report.steps << *verdict;
    }
    for (const QJsonValue point : object["run"].toArray()) {
        const auto kind = RecordKindOf(point["result"].toString());
        if (!kind)
            return std::nullopt;
        report.run.Add({QDateTime::fromString(point["time"].toString(), Qt::ISODateWithMs), *kind,
                        OptionalNumber(point["filling_percent"]),
                        OptionalNumber(point["latency_ms"]), point["detail"].toString()});
    }
    return report;
}

int RunReport(const QStringList& arguments) {
    CommandParser parser(
        QStringLiteral("report"),
        QStringLiteral("Makes the reports of a stored run again: its PDF, its JSON as it was "
                       "written, and JUnit XML, under the names orvale test gives them and "
                       "never over an earlier file."));
    parser.AddArgument(QStringLiteral("RUN"),
                       QStringLiteral("The run's UUID as history and results show it, or its "
                                      "first 8 or more characters."));
    parser.AddOption(QStringLiteral("out"), QStringLiteral("folder"),
                     QStringLiteral("Where the reports go (default: the current folder)."));
    parser.AddOption(QStringLiteral("db"), QStringLiteral("url"),
                     QStringLiteral("Take the run from the lab's PostgreSQL (default: the "
                                    "bench's own store)."));
    parser.Parse(arguments);
    const QString name = parser.Argument(0);
    static const QRegularExpression uuidStart(QStringLiteral("^[0-9a-fA-F-]+$"));
    // 36 is the length of a full UUID: 32 hex digits and four hyphens.
    if (name.size() < ShortestRunName || name.size() > 36 || !uuidStart.match(name).hasMatch())
        throw UsageError(QStringLiteral("RUN wants a run's UUID or its first %1 or more "
                                        "characters, not %2")
                             .arg(ShortestRunName)
                             .arg(Quoted(name)));
    const QString folder = parser.IsSet(QStringLiteral("out")) ? parser.Value(QStringLiteral("out"))
                                                               : QDir::currentPath();
    if (!QFileInfo(folder).isDir())
        throw UsageError(QStringLiteral("--out %1 is no folder").arg(folder));
    // Declared outside the try block because it outlives the store, which is closed before any
    // file is written.
    StoredRun stored;
    try {
        const std::unique_ptr<Database> store = OpenStore(parser.Value(QStringLiteral("db")));
        stored = ReadRun(*store, FindRun(*store, name));
    } catch (const StoreError& error) {
        Complain(error.Message());
        return ExitOutput;
    }
    const auto report = ReportFromJson(stored.reportJson);
    if (!report) {
        Complain(
            QStringLiteral("the stored report of run %1 cannot be read back").arg(stored.uuid));
        return ExitOutput;
    }
    QString why;
    // The three files share one base name, the serial and the run's start, so a run begun at
    // 14:07:09 gives names ending in -140709. Writing the stored bytes keeps even those JSON
    // fields that ReportFromJson doesn't read.
    const auto paths = WriteNewFiles(folder,
                                     SafeFileName(report->serial) + u'-' +
                                         report->start.toString(QStringLiteral("yyyyMMdd-HHmmss")),
                                     {{QStringLiteral(".pdf"), ReportPdf(*report)},
                                      {QStringLiteral(".json"), stored.reportJson},
                                      {QStringLiteral(".xml"), JUnitXml({*report})}},
                                     why);
    if (!paths) {
        Complain(QStringLiteral("cannot write the reports of run %1 into %2: %3")
                     .arg(stored.uuid, folder, why));
        return ExitOutput;
    }
    // Standard output gets just the written paths, one per line, and only after the writing
    // succeeded.
    std::printf("%s\n", qPrintable(paths->join(QStringLiteral("\n"))));
    return ExitSuccess;
}

} // namespace orvale
