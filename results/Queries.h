#pragma once

#include "results/Database.h"

#include <QDateTime>

#include <optional>

namespace orvale {

// A check's figure as a run's line shows it.
struct Figure {
    QString step;
    QString what;
    QString measured; // as the report gives it, unit and all
    std::optional<double> value;
    QString limit;
    bool passed = false;
};

// A stored run as the queries list it.
struct RunLine {
    qint64 id = 0;
    QString uuid;
    QString serial;
    QDateTime start;
    QDateTime end;
    QString plan;
    QString outcome;
    QString reason;
    QString bench;
    QString operatorName;
    QList<Figure> figures; // the key measured values, for the history alone
};

// Every run of a sensor, newest first, with its key measured values: the checks with a figure,
// less the counts of nothing (no answer: 0) that passed, and every check that failed.
void History(Database& database, const QString& serial,
             const std::function<void(const RunLine&)>& take);

// One check of a sensor's run, for a picture of its history.
struct RunFigure {
    qint64 run = 0;
    QDateTime start;
    QString outcome;
    Figure figure;
};

// Every check of every run of a sensor, the runs oldest first and their checks in the plan's
// order; a run without a check, once with an empty figure.
void RunFigures(Database& database, const QString& serial,
                const std::function<void(const RunFigure&)>& take);

struct RunFilter {
    std::optional<QDateTime> since; // from this time on
    std::optional<QDateTime> until; // before this time
    QString plan;
    QString bench;
    QStringList outcomes;
};

// The runs that match, oldest first.
void MatchingRuns(Database& database, const RunFilter& filter,
                  const std::function<void(const RunLine&)>& take);

} // namespace orvale
