// Built into orvale_testreports, beside the run it records: the results library itself knows
// nothing of plans and reports.

#include "testplan/KeptRuns.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QUuid>

namespace orvale {

namespace {

// The plan's text, when the file still holds what was run.
std::optional<QString> PlanText(const SensorReport& report) {
    QFile file(report.planPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    // The hash is compared as lower-case hex over the file's raw bytes, the form in which
    // ParsePlan writes it. A plan edited since the run hashes differently, so no text is given
    // rather than one that was not run.
    if (QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex() != report.planSha256)
        return std::nullopt;
    return QString::fromUtf8(text);
}

} // namespace

StoredRun StoredRunOf(const SensorReport& report) {
    StoredRun run;
    run.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    run.serial = report.serial;
    run.address = report.address;
    run.port = report.port;
    run.device = report.device;
    run.bench = report.bench;
    run.operatorName = report.operatorName;
    run.planName = report.planName;
    run.planFile = report.planPath;
    run.planSha256 = QString::fromLatin1(report.planSha256);
    // Stays empty when the plan file is gone or changed; the name, path and hash are kept all the
    // same.
    run.planText = PlanText(report);
    run.version = report.version;
    run.start = report.start;
    run.end = report.end;
    run.outcome = SensorOutcomeText(report.Outcome());
    run.reason = report.Reason();
    run.reportJson = QJsonDocument(ReportJson(report)).toJson();
    // Outcomes go in as their words, not as enum values, and the steps and checks keep the
    // report's order.
    for (const StepVerdict& verdict : report.steps) {
        StoredStep step{verdict.name,   verdict.command, StepOutcomeText(verdict.outcome),
                        verdict.judged, verdict.reason,  {}};
        for (const Check& check : verdict.checks)
            step.checks << StoredCheck{check.what, check.limit, check.measured, check.passed};
        run.steps << step;
    }
    return run;
}

bool RecordRuns(const QList<SensorReport>& reports, const StoreChoice& choice) {
    QList<StoredRun> runs;
    for (const SensorReport& report : reports)
        runs << StoredRunOf(report);
    // The whole list goes in one call after all the runs are built, and its result is handed back
    // as it is.
    return KeepRuns(runs, choice);
}

} // namespace orvale
