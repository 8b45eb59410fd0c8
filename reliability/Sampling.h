#pragma once

#include "testing/MonitorBench.h"

#include <QStringList>

#include <functional>

namespace orvale {

// What the runs of the monitor window share: sampling once a second, the tick's record and its
// problems, and sizes in MiB.

[[nodiscard]] double MiB(qint64 kib);
void RunSampling(MonitorBench& bench, int seconds, const std::function<void()>& sample);
void ResetTicks(TickRecord& ticks);
[[nodiscard]] QStringList TickProblems(qint64 ticks, qint64 seconds, qint64 largestGapMs,
                                       qint64 gapLimitMs);

} // namespace orvale
