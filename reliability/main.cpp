// orvale-reliability: the long runs of the monitor window against the simulated sensor, with
// their figures and targets. Usage: orvale-reliability soak SECONDS | noise SECONDS |
// unplug CYCLES | flood SECONDS | replug CYCLES [--minutes M]. Exits 0 when every target is met.

#include "reliability/Flood.h"
#include "reliability/Reliability.h"
#include "reliability/Replug.h"

#include <QApplication>

#include <cstdio>

using namespace orvale;

namespace {

constexpr qint64 TickGapTargetMs = 1200;
constexpr qint64 NotConnectedTargetMs = 1200;
constexpr qint64 MemoryGrowthTargetKiB = 5 * 1024;
constexpr double CpuTargetPercent = 15;
constexpr qint64 BackAfterReturnTargetMs = 2000;

QString SoakTargetsMissed(const SoakFigures& figures) {
    QStringList missed;
    if (const QString problems = figures.Problems(TickGapTargetMs); !problems.isEmpty())
        missed << problems;
    if (figures.logFullKiB < 0)
        missed << "the log never filled";
    else if (figures.endKiB - figures.logFullKiB >= MemoryGrowthTargetKiB)
        missed << QString("memory grew by %1 KiB once the log was full")
                      .arg(figures.endKiB - figures.logFullKiB);
    if (figures.cpuPercent >= CpuTargetPercent)
        missed << QString("CPU %1 %").arg(figures.cpuPercent, 0, 'f', 1);
    return missed.join("; ");
}

int Finish(const QString& report, const QString& missed) {
    std::fputs(qPrintable(report), stdout);
    std::printf("%s\n", missed.isEmpty() ? "targets met" : qPrintable("targets missed: " + missed));
    return missed.isEmpty() ? 0 : 1;
}

int Usage() {
    std::fputs("Usage: orvale-reliability soak SECONDS | noise SECONDS | unplug CYCLES | "
               "flood SECONDS | replug CYCLES [--minutes M]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    // The window runs headless, in this process, like the end-to-end tests.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    bool isNumber = false;
    const int amount = arguments.value(2).toInt(&isNumber);
    const QString run = arguments.value(1);
    // Only the replug run takes more: the minutes its cycles are spread over.
    int minutes = 0;
    if (run == "replug" && arguments.size() == 5 && arguments[3] == "--minutes") {
        bool isMinutes = false;
        minutes = arguments[4].toInt(&isMinutes);
        if (!isMinutes || minutes < 1)
            return Usage();
    } else if (arguments.size() != 3) {
        return Usage();
    }
    if (!isNumber || amount < 1)
        return Usage();
    if (run == "soak") {
        const SoakFigures figures = RunSoak(amount, true);
        return Finish(figures.Report(), SoakTargetsMissed(figures));
    }
    if (run == "noise") {
        const NoiseFigures figures = RunNoise(amount);
        return Finish(figures.Report(), figures.Problems(TickGapTargetMs));
    }
    if (run == "flood")
        return orvale::RunFloodCommand(amount);
    if (run == "unplug") {
        const UnplugFigures figures = RunUnplug(amount);
        return Finish(figures.Report(), figures.Problems(NotConnectedTargetMs));
    }
    if (run == "replug") {
        const ReplugFigures figures = RunReplug(amount, minutes);
        return Finish(figures.Report(), figures.Problems(BackAfterReturnTargetMs));
    }
    return Usage();
}
