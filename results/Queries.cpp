/*
 * Reads stored runs and their checks back and hands them to the caller's callback one at a time,
 * so a long list of runs is not gathered here first. History runs two queries and joins them in
 * memory by run id, RunFigures lets the database join runs with checks, and MatchingRuns builds
 * its WHERE clause from the filters that are set. Values reach the SQL as bound parameters, and a
 * failing query's exception passes through to the caller.
 */
#include "results/Queries.h"

#include "results/RunWriter.h"

#include <QHash>

namespace orvale {

namespace {

// ReadLine takes these columns by index, so a change of order or number here must be made there
// too.
const char* const RunColumns = "id, uuid, serial, started_at, ended_at, plan_name, outcome, "
                               "reason, bench, operator";

// Leaves the figures empty: History fills them in afterwards.
RunLine ReadLine(const Row& row) {
    return {row[0].toLongLong(),
            row[1].toString(),
            row[2].toString(),
            ReadStoredTime(row[3].toString()),
            ReadStoredTime(row[4].toString()),
            row[5].toString(),
            row[6].toString(),
            row[7].toString(),
            row[8].toString(),
            row[9].toString(),
            {}};
}

// The time as the store compares it: text in UTC for SQLite, a bound timestamp for PostgreSQL.
QString Bound(Database& database) {
    // SQLite can compare the text itself because StoredTime writes every time in UTC at one fixed
    // width, so the order of the text is the order of time.
    return database.Kind() == Dialect::Postgres ? QStringLiteral("CAST(? AS TIMESTAMPTZ)")
                                                : QStringLiteral("?");
}

// A check without one figure keeps none, not 0.
std::optional<double> ValueOf(const QVariant& cell) {
    return cell.isNull() ? std::nullopt : std::optional(cell.toDouble());
}

} // namespace

void History(Database& database, const QString& serial,
             const std::function<void(const RunLine&)>& take) {
    // Filled by the first query and looked up by run id in the second.
    QHash<qint64, QList<Figure>> figures;
    // A passed check with the value 0 is left out, a failed one with 0 stays, and a check whose
    // value is NULL stays only if it failed. The CASE gives 1 or 0 whether the store keeps a
    // boolean or an integer.
    database.ForEachRow(
        QStringLiteral("SELECT c.run_id, s.name, c.what, c.measured, c.measured_value, "
                       "c.limit_text, CASE WHEN c.passed THEN 1 ELSE 0 END FROM run r JOIN "
                       "step_check c ON c.run_id = r.id JOIN step s ON s.run_id = c.run_id AND "
                       "s.position = c.step_position WHERE r.serial = ? AND ((c.measured_value "
                       "IS NOT NULL AND NOT (c.passed AND c.measured_value = 0)) OR NOT "
                       "c.passed) ORDER BY c.run_id, c.step_position, c.position"),
        {serial}, [&](const Row& row) {
            figures[row[0].toLongLong()]
                << Figure{row[1].toString(), row[2].toString(), row[3].toString(),
                          ValueOf(row[4]),   row[5].toString(), row[6].toInt() != 0};
        });
    database.ForEachRow(QStringLiteral("SELECT %1 FROM run WHERE serial = ? ORDER BY started_at "
                                       "DESC, id DESC")
                            .arg(QLatin1StringView(RunColumns)),
                        {serial}, [&](const Row& row) {
                            RunLine line = ReadLine(row);
                            // A run none of whose checks were kept gets an empty list here.
                            line.figures = figures.value(line.id);
                            take(line);
                        });
}

void RunFigures(Database& database, const QString& serial,
                const std::function<void(const RunFigure&)>& take) {
    // The LEFT JOINs keep a run without checks: its step and check columns come back NULL and turn
    // into empty texts, no value and, through the ELSE of the CASE, not passed.
    database.ForEachRow(
        QStringLiteral("SELECT r.id, r.started_at, r.outcome, s.name, c.what, c.measured, "
                       "c.measured_value, c.limit_text, CASE WHEN c.passed THEN 1 ELSE 0 END "
                       "FROM run r LEFT JOIN step_check c ON c.run_id = r.id LEFT JOIN step s "
                       "ON s.run_id = c.run_id AND s.position = c.step_position WHERE r.serial "
                       "= ? ORDER BY r.started_at, r.id, c.step_position, c.position"),
        {serial}, [&](const Row& row) {
            take({row[0].toLongLong(), ReadStoredTime(row[1].toString()), row[2].toString(),
                  Figure{row[3].toString(), row[4].toString(), row[5].toString(), ValueOf(row[6]),
                         row[7].toString(), row[8].toInt() != 0}});
        });
}

void MatchingRuns(Database& database, const RunFilter& filter,
                  const std::function<void(const RunLine&)>& take) {
    // The placeholders are bound by position, so each condition and its value must be added in the
    // same step.
    QStringList conditions;
    QVariantList values;
    if (filter.since) {
        conditions << QStringLiteral("started_at >= ") + Bound(database);
        values << StoredTime(*filter.since);
    }
    if (filter.until) {
        conditions << QStringLiteral("started_at < ") + Bound(database);
        values << StoredTime(*filter.until);
    }
    if (!filter.plan.isEmpty()) {
        conditions << QStringLiteral("plan_name = ?");
        values << filter.plan;
    }
    if (!filter.bench.isEmpty()) {
        conditions << QStringLiteral("bench = ?");
        values << filter.bench;
    }
    if (!filter.outcomes.isEmpty()) {
        // One placeholder per outcome: FAIL and ERROR give "outcome IN (?, ?)". An empty list adds
        // no condition, since PostgreSQL rejects an empty IN ().
        QStringList marks;
        for (const QString& outcome : filter.outcomes) {
            marks << QStringLiteral("?");
            values << outcome;
        }
        conditions << QStringLiteral("outcome IN (%1)").arg(marks.join(QStringLiteral(", ")));
    }
    const QString where =
        conditions.isEmpty() ? QString()
                             : QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    database.ForEachRow(QStringLiteral("SELECT %1 FROM run%2 ORDER BY started_at, id")
                            .arg(QLatin1StringView(RunColumns), where),
                        values, [&](const Row& row) { take(ReadLine(row)); });
}

} // namespace orvale
