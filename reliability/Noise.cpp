/*
 * Measures how the monitor copes with a simulator sending random bytes while polling goes on.
 * RunNoise takes starting values, lets the bench run for the given time, then copies the bench's
 * counters into NoiseFigures; Problems judges them and Report prints them. Memory, CPU time,
 * requests and ticks are measured from just before the sampling starts, so those baselines must be
 * taken after the bench is ready.
 */
#include "reliability/Reliability.h"

#include "reliability/ProcessFigures.h"
#include "reliability/Sampling.h"
#include "testing/MonitorBench.h"

#include <QStringList>

namespace orvale {

QString NoiseFigures::Problems(qint64 tickGapLimitMs) const {
    QStringList problems;
    if (deliveries == 0)
        problems << "nothing was delivered";
    // With 120 deliveries and 118 shown, this reports 2 of 120 missing.
    if (shown != deliveries)
        problems << QString("%1 of %2 deliveries not in the log")
                        .arg(deliveries - shown)
                        .arg(deliveries);
    if (!stillConnected)
        problems << "the monitor lost its connection";
    problems << TickProblems(ticks, seconds, largestTickGapMs, tickGapLimitMs);
    return problems.join("; ");
}

QString NoiseFigures::Report() const {
    return QString("noise, %1 s, random bytes at 1920 bytes/s, polling on\n"
                   "  deliveries decoded  %2 (in log: %3, of 2048 bytes: %4)\n"
                   "  bytes received      %5 (%6 bytes/s)\n"
                   "  requests heard      %7 (by the simulator)\n"
                   "  resident memory     start %8 MiB, end %9 MiB\n"
                   "  CPU                 %10 % of one core\n"
                   "  ticks               %11, largest gap %12 ms, gaps over 1.2 s: %13\n"
                   "  connected at end    %14\n")
        .arg(seconds)
        .arg(deliveries)
        .arg(shown)
        .arg(ofCapacity)
        .arg(bytes)
        .arg(seconds > 0 ? bytes / seconds : 0)
        .arg(requestsHeard)
        .arg(MiB(startKiB), 0, 'f', 1)
        .arg(MiB(endKiB), 0, 'f', 1)
        .arg(cpuPercent, 0, 'f', 1)
        .arg(ticks)
        .arg(largestTickGapMs)
        .arg(tickGapsOver1200Ms)
        .arg(stillConnected ? "yes" : "no");
}

NoiseFigures RunNoise(int seconds) {
    NoiseFigures figures;
    figures.seconds = seconds;
    MonitorBench bench({"--noise"});
    if (!bench.IsReady())
        return figures;
    figures.startKiB = ProcessFigures::ResidentKiB();
    // The simulator's count is running already, so the run's share is the difference: 12 before
    // and 72 after make 60.
    const int requestsBefore = bench.simulatorLog.requestsHeard;
    ResetTicks(bench.ticks);
    const double cpuBefore = ProcessFigures::CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    RunSampling(bench, seconds, [] {});
    // CPU seconds over wall seconds, as a share of one core: 1.5 s of CPU in 30 s gives 5 %.
    figures.cpuPercent = 100 * (ProcessFigures::CpuSeconds() - cpuBefore) / (wall.elapsed() / 1e3);
    // Memory is read before the simulator's log, so that reading the log does not count towards
    // it.
    figures.endKiB = ProcessFigures::ResidentKiB();
    // Brings requestsHeard up to date; without it the subtraction below would use an older count.
    bench.ReadSimulatorLog();
    figures.deliveries = bench.deliveries.count;
    figures.shown = bench.deliveries.shown;
    figures.ofCapacity = bench.deliveries.ofCapacity;
    figures.bytes = bench.deliveries.bytes;
    figures.requestsHeard = bench.simulatorLog.requestsHeard - requestsBefore;
    figures.ticks = bench.ticks.count;
    figures.largestTickGapMs = bench.ticks.largestGapMs;
    figures.tickGapsOver1200Ms = bench.ticks.gapsOver1200Ms;
    figures.stillConnected = bench.form->IsConnected;
    return figures;
}

} // namespace orvale
