#include "reliability/Sampling.h"

#include <QTimer>

namespace orvale {

double MiB(qint64 kib) {
    return kib / 1024.0;
}

// Runs the event loop for the given time, reading the simulator's log and calling sample once
// a second.
void RunSampling(MonitorBench& bench, int seconds, const std::function<void()>& sample) {
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        bench.ReadSimulatorLog();
        sample();
    });
    sampler.start(1000);
    MonitorBench::Run(seconds * 1000);
}

void ResetTicks(TickRecord& ticks) {
    ticks.count = 0;
    ticks.largestGapMs = 0;
    ticks.gapsOver1200Ms = 0;
}

// The one-second tick must keep coming, and never late.
QStringList TickProblems(qint64 ticks, qint64 seconds, qint64 largestGapMs, qint64 gapLimitMs) {
    QStringList problems;
    if (ticks < seconds / 2)
        problems << QString("only %1 ticks in %2 s").arg(ticks).arg(seconds);
    if (largestGapMs > gapLimitMs)
        problems << QString("a tick came %1 ms after the one before").arg(largestGapMs);
    return problems;
}

} // namespace orvale
