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

struct StepVerdict {
    QString name;
    QString command; // empty for an operator step
    bool passed = false;
    int judged = 0; // answers judged
    QString reason; // why it failed beyond its checks (a lost line, no terminal), or empty
    QList<Check> checks;
};

// Judges the records of one address over one step, in memory: records go in one by one, the
// verdict comes out at the end.
class StepJudge {
public:
    explicit StepJudge(const Step& step);

    void Take(const Exchange& exchange);
    // The step could not run to its end, or not at all.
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
    int noLine_ = 0;
    std::vector<double> latencies_;
    std::vector<std::pair<double, double>> filling_; // seconds from the first, percent
    QDateTime firstTime_;
    QString reason_;
};

// Nearest-rank percentile of unsorted values (copied); nothing when empty.
[[nodiscard]] std::optional<double> Percentile(std::vector<double> values, double share);

} // namespace orvale
