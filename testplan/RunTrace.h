#pragma once

#include "records/Record.h"
#include "records/Recording.h"
#include "testplan/Plan.h"

#include <vector>

namespace orvale {

// A point of the sensor's run, for the report's chart.
struct RunPoint {
    QDateTime time;
    RecordKind kind = RecordKind::Answer;
    std::optional<double> percent;
    std::optional<double> latencyMs;
    QString detail; // of a lost line its reason; of a line back the device opened
};

// Where a step began, and the limits the chart draws over it.
struct StepStart {
    QDateTime time;
    QList<double> fillingLimits; // percent
    QList<double> latencyLimits; // milliseconds
};

// A sensor's run for its report, of bounded size however long it runs: beyond MostRunPoints, the
// run so far is reduced to Columns columns of time, each keeping its lowest and highest filling
// and latency, the first mark of each kind and what the line did, so that no dip, peak or mark
// disappears from the chart.
class RunTrace {
public:
    static constexpr int Columns = 2048;
    static constexpr std::size_t MostRunPoints = 4 * Columns;

    // One of the sensor's records, or a record of the line.
    void Add(const Exchange& exchange);
    void Add(const RunPoint& point);
    void StartStep(const Step& step, const QDateTime& time);

    [[nodiscard]] const std::vector<RunPoint>& Points() const { return points_; }
    [[nodiscard]] const std::vector<StepStart>& Steps() const { return steps_; }

private:
    void Reduce();

    std::vector<RunPoint> points_;
    std::vector<StepStart> steps_;
    std::size_t reduceAt_ = MostRunPoints;
};

} // namespace orvale
