/*
 * Drops the simulator's line and brings it back over and over, checking that the monitor window
 * notices, sends nothing meanwhile, reconnects by itself and again by hand, and ends with the
 * descriptors and threads it began with. RunUnplug keeps one bench for the whole run and stops at
 * the first cycle that fails. UnplugOnce drives a cycle and hands its last step to
 * AskAfterPickingAgain; both return an empty text for success and add to the same UnplugFigures.
 * Problems then judges those figures and Report prints them. Counts from the simulator's log move
 * on only when ReadSimulatorLog is called, so the waits on them call it each time they look.
 */
#include "reliability/Reliability.h"

#include "reliability/ProcessFigures.h"
#include "reliability/Sampling.h"
#include "reliability/Statistics.h"
#include "testing/MonitorBench.h"
#include "window/MonitorLog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <QHash>
#include <QTime>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>

namespace orvale {

namespace {

const QString NotConnected = QStringLiteral("not connected...");

} // namespace

// An empty result means the run passed; otherwise every problem found is joined into one line.
QString UnplugFigures::Problems(qint64 notConnectedLimitMs) const {
    QStringList problems;
    // The run stops at the first failure and completed counts only good cycles, so the failed one
    // is the next: after 3 good cycles the text names cycle 4.
    if (!firstFailure.isEmpty())
        problems << QString("cycle %1 of %2: %3").arg(completed + 1).arg(cycles).arg(firstFailure);
    // Largest gives -1 for an empty list, so a run that failed before its first measurement adds
    // no misleading delay here.
    if (Largest(notConnectedMs) > notConnectedLimitMs)
        problems
            << QString("\"not connected...\" came %1 ms after a drop").arg(Largest(notConnectedMs));
    if (requestsToDeadLine > 0)
        problems
            << QString("%1 requests reached the line while not connected").arg(requestsToDeadLine);
    if (writesAcceptedWhileOff > 0)
        problems
            << QString("WriteData took %1 frames while not connected").arg(writesAcceptedWhileOff);
    if (descriptorsAfter != descriptorsBefore)
        problems << QString("open descriptors %1 before, %2 after")
                        .arg(descriptorsBefore)
                        .arg(descriptorsAfter);
    if (threadsAfter != threadsBefore)
        problems << QString("threads %1 before, %2 after").arg(threadsBefore).arg(threadsAfter);
    return problems.join("; ");
}

QString UnplugFigures::Report() const {
    return QString("unplug, %1 cycles of drop, come back, pick the port again\n"
                   "  cycles completed    %2\n"
                   "  drop -> hang-up     median %3 ms, largest %4 ms\n"
                   "  drop -> \"not connected...\" on a tick: median %5 ms, largest %6 ms\n"
                   "  requests to a dead line %7, WriteData true while off %8, failed "
                   "reopens %9\n"
                   "  descriptors         %10 before, %11 after\n"
                   "  threads             %12 before, %13 after\n")
        .arg(cycles)
        .arg(completed)
        .arg(Median(hangupMs))
        .arg(Largest(hangupMs))
        .arg(Median(notConnectedMs))
        .arg(Largest(notConnectedMs))
        .arg(requestsToDeadLine)
        .arg(writesAcceptedWhileOff)
        .arg(reconnectFailures)
        .arg(descriptorsBefore)
        .arg(descriptorsAfter)
        .arg(threadsBefore)
        .arg(threadsAfter);
}

namespace {

// Picks the port again and sends one request; returns what went wrong, or an empty text once its
// answer has reached the window and the simulator has logged an answer for each request it heard.
QString AskAfterPickingAgain(MonitorBench& bench, UnplugFigures& figures, int requestsBefore,
                             int answersBefore) {
    // requestsBefore and answersBefore must already include the timer's own polls, or one of those
    // would pass for the request sent here.
    TForm1& form = *bench.form;
    try {
        form.lcomChange(form.lcom);
    } catch (const ESerialError& error) {
        ++figures.reconnectFailures;
        return "picking the port again failed: " + error.Message();
    }
    if (!form.IsConnected) {
        ++figures.reconnectFailures;
        return "picking the port again did not connect";
    }
    // Taken before the click, so that the answer cannot slip in uncounted.
    const int deliveriesBefore = bench.deliveries.count;
    form.Button1->click();
    if (!MonitorBench::RunUntil(
            [&] {
                bench.ReadSimulatorLog();
                const int requests = bench.simulatorLog.requestsHeard - requestsBefore;
                // A delivery alone is not enough: the simulator's log must also have caught up,
                // since the caller computes its surplus from requestsHeard right after this.
                return bench.deliveries.count > deliveriesBefore && requests > 0 &&
                       bench.simulatorLog.answersSent - answersBefore >= requests;
            },
            PatienceMs))
        return "no answer came after picking the port again";
    return {};
}

// One cycle; returns what went wrong, or an empty text.
QString UnplugOnce(MonitorBench& bench, UnplugFigures& figures) {
    TForm1& form = *bench.form;
    const int dropsBefore = bench.simulatorLog.drops;
    const int linesUpBefore = bench.simulatorLog.linesUp;
    // The panel may still show text from an earlier tick, so the wait below asks for a tick after
    // this one as well as the text.
    const int ticksBefore = bench.ticks.count;
    // Read before the signal goes out, so the measured delays include the signal's own delivery.
    const qint64 droppedAt = bench.clock.elapsed();
    bench.Signal(SIGUSR1);
    if (!MonitorBench::RunUntil(
            [&] { return bench.ticks.count > ticksBefore && bench.ticks.panel0 == NotConnected; },
            PatienceMs))
        return "the status never read \"not connected...\"";
    figures.notConnectedMs << bench.ticks.lastTickMs - droppedAt;
    figures.hangupMs << bench.lastHangupMs - droppedAt;
    if (form.IsConnected || form.Comm->IsOpen())
        return "the line is gone but the monitor counts as connected";

    const std::uint8_t request[] = {0xB5, 0x00, 0x00, 0x25};
    // WriteData's true counts as 1, so the figure grows only when a frame is accepted with the
    // line gone.
    figures.writesAcceptedWhileOff += form.Comm->WriteData(request, sizeof request);
    form.Button1->click();
    // The same signal drops the line and restores it, so the drop has to be logged before the
    // signal is sent again.
    if (!MonitorBench::RunUntil(
            [&] {
                bench.ReadSimulatorLog();
                return bench.simulatorLog.drops > dropsBefore;
            },
            PatienceMs))
        return "the simulator did not log its drop";

    // A tick takes the port back by itself and polls; once that poll is answered the timer
    // stops, and the port is picked again by hand. Every request heard besides the polls of
    // connected ticks and the one sent after the pick reached the line while not connected.
    // The count starts before the return, since a tick may take the port back as soon as it is.
    int polls = 0;
    // Qt runs slots in the order they were connected, so a handler connected to this timer earlier
    // has already run and IsConnected shows its outcome. The lambda holds a reference to the local
    // polls, so each way out of this function from here on must disconnect it first.
    const auto countPolls = QObject::connect(form.Timer1, &QTimer::timeout, form.Timer1, [&] {
        polls += form.IsConnected && form.mode->isChecked();
    });
    const int requestsBefore = bench.simulatorLog.requestsHeard;
    const int answersBefore = bench.simulatorLog.answersSent;
    bench.Signal(SIGUSR1);
    if (!MonitorBench::RunUntil(
            [&] {
                bench.ReadSimulatorLog();
                return bench.simulatorLog.linesUp > linesUpBefore;
            },
            PatienceMs)) {
        QObject::disconnect(countPolls);
        return "the simulator did not come back";
    }
    // Counted once the line is up again, so only a delivery after the return ends the wait.
    const int deliveriesBefore = bench.deliveries.count;
    const bool back = MonitorBench::RunUntil(
        [&] { return form.IsConnected && bench.deliveries.count > deliveriesBefore; }, PatienceMs);
    // With the timer stopped no further poll can mix with the request sent by hand, and polls
    // keeps its final value.
    form.Timer1->stop();
    QObject::disconnect(countPolls);
    if (!back)
        return "the monitor did not come back by itself and poll";
    // With 40 requests heard before the return and 1 poll since, 41 is passed on, and the wait
    // inside needs a 42nd.
    const QString failure =
        AskAfterPickingAgain(bench, figures, requestsBefore + polls, answersBefore + polls);
    // Restarted before the failure is looked at, so the window keeps ticking whichever way the
    // cycle ended.
    form.Timer1->start();
    if (!failure.isEmpty())
        return failure;
    // The 1 is the request sent after the pick. From 40 before and 1 poll, 42 heard gives 0, while
    // 43 gives one request that came from the time without a line.
    figures.requestsToDeadLine += bench.simulatorLog.requestsHeard - requestsBefore - polls - 1;
    return {};
}

} // namespace

UnplugFigures RunUnplug(int cycles) {
    UnplugFigures figures;
    figures.cycles = cycles;
    MonitorBench bench({});
    if (!bench.IsReady()) {
        figures.firstFailure = "the monitor did not connect to the simulator";
        return figures;
    }
    // Waiting for a first answer puts the counts below after start-up, with the line open and in
    // use.
    if (!MonitorBench::RunUntil([&] { return bench.deliveries.count > 0; }, PatienceMs)) {
        figures.firstFailure = "no answer came before the first drop";
        return figures;
    }
    figures.descriptorsBefore = ProcessFigures::OpenDescriptors();
    figures.threadsBefore = ProcessFigures::Threads();
    for (int cycle = 0; cycle < cycles && figures.firstFailure.isEmpty(); ++cycle) {
        figures.firstFailure = UnplugOnce(bench, figures);
        figures.completed += figures.firstFailure.isEmpty();
    }
    // The counts a leak would raise, waited for as long as the other steps: what ends late ends.
    MonitorBench::RunUntil(
        [&] {
            // The wait's result is not needed: the counts are read again afterwards, and if they
            // never came level Problems reports the difference.
            return ProcessFigures::OpenDescriptors() == figures.descriptorsBefore &&
                   ProcessFigures::Threads() == figures.threadsBefore;
        },
        PatienceMs);
    figures.descriptorsAfter = ProcessFigures::OpenDescriptors();
    figures.threadsAfter = ProcessFigures::Threads();
    return figures;
}

} // namespace orvale
