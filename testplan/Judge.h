#pragma once

#include "records/Record.h"
#include "testplan/Plan.h"

#include <vector>

namespace orvale {

// One limit of a step against what was measured.
struct Check {
    QString what;     // the field or figure
    QString limit;    // as the plan gives it
    QString measured; // what the answers showed
    bool passed = false;
};

// Passed; Failed: a limit not met by the sensor; Error: the bench could not judge it (a lost
// line, no terminal, records not written, an interruption); NotRun: the run stopped before it.
enum class StepOutcome { Passed, Failed, Error, NotRun };
// "passed", "failed", "error", "not run".
[[nodiscard]] QString StepOutcomeText(StepOutcome outcome);

struct StepVerdict {
    QString name;
    QString command; // empty for an operator step
    StepOutcome outcome = StepOutcome::NotRun;
    int judged = 0; // answers judged
    QString reason; // why the bench could not judge it or the sensor gave nothing, or empty
    QList<Check> checks;
};

// A point of the sensor's run, for the report's chart.
struct RunPoint {
    QDateTime time;
    RecordKind kind = RecordKind::Answer;
    std::optional<double> percent;
    std::optional<double> latencyMs;
};

// A sensor's run for its report, of bounded size however long it runs: beyond MostRunPoints,
// every other point is dropped, and from then on only every second one is kept, and so on.
class RunTrace {
public:
    static constexpr std::size_t MostRunPoints = 4000;

    void Add(const RunPoint& point);
    [[nodiscard]] const std::vector<RunPoint>& Points() const { return points_; }

private:
    std::vector<RunPoint> points_;
    qint64 seen_ = 0;
    qint64 stride_ = 1;
};

// Judges the records of one address over one step, in memory: records go in one by one, the
// verdict comes out at the end.
class StepJudge {
public:
    explicit StepJudge(const Step& step);

    void Take(const Exchange& exchange);
    // The bench could not run the step to its end: it ends in error, whatever was judged.
    void Fail(const QString& reason);

    [[nodiscard]] StepVerdict Verdict() const;

private:
    struct FieldTally {
        int failed = 0;
        QString firstFailure;
        std::optional<double> low;
        std::optional<double> high;
        QStringList seen; // distinct values of a field that is no number, first few
    };

    void TakeAnswer(const Exchange& exchange);
    [[nodiscard]] QList<Check> Checks() const;

    const Step& step_;
    std::vector<FieldTally> tallies_; // one per answer expectation
    int answers_ = 0;
    int noAnswer_ = 0;
    int checkErrors_ = 0;
    int sensorFaults_ = 0;
    int severalAnswers_ = 0;
    int noLine_ = 0;
    std::vector<double> latencies_;
    std::vector<std::pair<double, double>> filling_; // seconds from the first, percent
    QDateTime firstTime_;
    QString reason_;
};

// Nearest-rank percentile of unsorted values (copied); nothing when empty.
[[nodiscard]] std::optional<double> Percentile(std::vector<double> values, double share);

} // namespace orvale
