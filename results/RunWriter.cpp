/*
 * Writes a run with its steps and checks into a store's tables and puts it together again from
 * them. InsertRun and ReadRun are counterparts: what one stores by position, the other returns as
 * lists in the same order. Both rely on StoredTime and ReadStoredTime for times, and InsertRun
 * keeps a number beside each measured text where MeasuredValue finds one. Neither opens a
 * transaction, so a caller that wants a run stored whole or not at all must provide it.
 */
#include "results/RunWriter.h"

#include <QRegularExpression>

namespace orvale {

// The whole text must be one number with at most a unit and the note on answers, so "12 %" gives
// 12 while "3 of 4" gives none. The unit is dropped and not converted: "2 s" gives 2 and "2000 ms"
// gives 2000.
std::optional<double> MeasuredValue(const QString& measured) {
    // A percentile tells how many answers it rests on: "10.4 ms of 10 answers".
    static const QRegularExpression figure(QStringLiteral(
        R"(^\s*([-+]?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)\s*(?:%|ms|s)?(?:\s+of \d+ answers?)?\s*$)"));
    const QRegularExpressionMatch match = figure.match(measured);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toDouble();
}

// The Z in the format is plain text, so the time must be turned into UTC first. The fixed width
// lets SQLite sort and compare the times as text.
QString StoredTime(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// PostgreSQL's "2026-03-01 10:00:00.123+00" first gets its T and then ":00" after the offset,
// which makes it ISO 8601. A text from SQLite ends in Z and passes through unchanged. What cannot
// be read gives an invalid time, not an exception.
QDateTime ReadStoredTime(const QString& text) {
    QString iso = text;
    iso.replace(u' ', u'T');
    // PostgreSQL leaves out the offset's minutes when they are 0.
    static const QRegularExpression shortOffset(QStringLiteral(R"([+-]\d\d$)"));
    if (shortOffset.match(iso).hasMatch())
        iso += QStringLiteral(":00");
    return QDateTime::fromString(iso, Qt::ISODateWithMs);
}

Inserted InsertRun(Database& database, const StoredRun& run) {
    // A UUID already stored makes the insert do nothing and return no row, and that is how a known
    // run is told from a new one without a separate check beforehand. A missing plan text is
    // stored as NULL.
    const QList<Row> added = database.Exec(
        QStringLiteral("INSERT INTO run (uuid, serial, address, port, device, bench, operator, "
                       "plan_name, plan_file, plan_sha256, plan_text, program_version, "
                       "started_at, ended_at, outcome, reason, report_json) VALUES (?, ?, ?, ?, "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (uuid) DO NOTHING "
                       "RETURNING id"),
        {run.uuid, run.serial, run.address, run.port, run.device, run.bench, run.operatorName,
         run.planName, run.planFile, run.planSha256,
         run.planText ? QVariant(*run.planText) : QVariant(), run.version, StoredTime(run.start),
         StoredTime(run.end), run.outcome, run.reason, QString::fromUtf8(run.reportJson)});
    // The known run's steps and checks are not written again. Should the lookup find nothing, the
    // id is 0.
    if (added.isEmpty()) {
        const QList<Row> known =
            database.Exec(QStringLiteral("SELECT id FROM run WHERE uuid = ?"), {run.uuid});
        return {known.value(0).value(0).toLongLong(), false};
    }
    const qint64 id = added[0][0].toLongLong();
    // The step goes in before its checks, whose foreign key points to it. Positions count from 1:
    // the first check of the second step is stored with step_position 2 and position 1.
    for (qsizetype s = 0; s < run.steps.size(); ++s) {
        const StoredStep& step = run.steps[s];
        database.Exec(QStringLiteral("INSERT INTO step (run_id, position, name, command, outcome, "
                                     "answers_judged, reason) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                      {id, s + 1, step.name, step.command, step.outcome, step.judged, step.reason});
        for (qsizetype c = 0; c < step.checks.size(); ++c) {
            const StoredCheck& check = step.checks[c];
            // The text is stored in any case; a text without a single number leaves measured_value
            // NULL.
            const auto value = MeasuredValue(check.measured);
            database.Exec(
                QStringLiteral("INSERT INTO step_check (run_id, step_position, position, what, "
                               "limit_text, measured, passed, measured_value) VALUES (?, ?, ?, "
                               "?, ?, ?, ?, ?)"),
                {id, s + 1, c + 1, check.what, check.limit, check.measured, check.passed,
                 value ? QVariant(*value) : QVariant()});
        }
    }
    return {id, true};
}

// Three queries in all: the run, its steps and the checks of all its steps together. The values
// are read by index, so the column lists and the indexes must change together. An unknown id
// throws StoreError.
StoredRun ReadRun(Database& database, qint64 id) {
    const QList<Row> runs = database.Exec(
        QStringLiteral("SELECT uuid, serial, address, port, device, bench, operator, plan_name, "
                       "plan_file, plan_sha256, plan_text, program_version, started_at, "
                       "ended_at, outcome, reason, report_json FROM run WHERE id = ?"),
        {id});
    if (runs.isEmpty())
        throw StoreError(QStringLiteral("%1 has no run %2").arg(database.Name()).arg(id));
    const Row& r = runs[0];
    StoredRun run;
    run.uuid = r[0].toString();
    run.serial = r[1].toString();
    run.address = r[2].toInt();
    run.port = r[3].toString();
    run.device = r[4].toString();
    run.bench = r[5].toString();
    run.operatorName = r[6].toString();
    run.planName = r[7].toString();
    run.planFile = r[8].toString();
    run.planSha256 = r[9].toString();
    // NULL stays "no plan text", apart from a plan text that is empty.
    if (!r[10].isNull())
        run.planText = r[10].toString();
    run.version = r[11].toString();
    run.start = ReadStoredTime(r[12].toString());
    run.end = ReadStoredTime(r[13].toString());
    run.outcome = r[14].toString();
    run.reason = r[15].toString();
    run.reportJson = r[16].toString().toUtf8();
    const QList<Row> steps = database.Exec(
        QStringLiteral("SELECT position, name, command, outcome, answers_judged, reason FROM "
                       "step WHERE run_id = ? ORDER BY position"),
        {id});
    const QList<Row> checks = database.Exec(
        QStringLiteral("SELECT step_position, what, limit_text, measured, CASE WHEN passed THEN "
                       "1 ELSE 0 END FROM step_check WHERE run_id = ? ORDER BY step_position, "
                       "position"),
        {id});
    for (const Row& s : steps) {
        StoredStep step{s[1].toString(), s[2].toString(), s[3].toString(),
                        s[4].toInt(),    s[5].toString(), {}};
        // Picks this step's checks by its position; they are sorted by position already, so each
        // step gets them in their stored order.
        for (const Row& c : checks) {
            if (c[0].toInt() == s[0].toInt())
                step.checks << StoredCheck{c[1].toString(), c[2].toString(), c[3].toString(),
                                           c[4].toInt() != 0};
        }
        run.steps << step;
    }
    return run;
}

} // namespace orvale
