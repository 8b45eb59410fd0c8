#include "Reliability.h"

#include "MonitorBench.h"
#include "MonitorLog.h"
#include "ProcessFigures.h"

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

constexpr int AnswerSize = 8;
const QString NotConnected = QStringLiteral("not connected...");

bool LogIsFull(const TForm1& form) {
    return form.txt1->findChild<orvale::MonitorLog*>()->IsFull();
}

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

// Empties the list and leaves room for count elements in memory already written.
template <typename T> void TouchRoom(QList<T>& list, qsizetype count) {
    list.resize(count);
    list.resize(0);
}

// Feeds the window copies of one delivery until its log holds the most lines it keeps, each
// handled before the next comes, as on a line, and painted at the window's pace.
void FillLog(TForm1& form, const QByteArray& delivery) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(delivery.constData());
    while (!LogIsFull(form)) {
        form.CommReceiveData(form.Comm.get(), bytes, std::uint16_t(delivery.size()));
        QCoreApplication::processEvents();
    }
}

QString MiBList(const QList<qint64>& kib) {
    QStringList texts;
    for (const qint64 value : kib)
        texts << QString::number(MiB(value), 'f', 1);
    return texts.isEmpty() ? QStringLiteral("-") : texts.join(", ");
}

// A full log's memory may rise and fall as the text control compacts its buffer; growth is what
// the highs do from the first ten minutes to the last ten.
QString HighsOfMinutes(const QList<qint64>& minuteKiB) {
    if (minuteKiB.size() < 20)
        return QStringLiteral("-");
    const qint64 first = *std::max_element(minuteKiB.begin(), minuteKiB.begin() + 10);
    const qint64 last = *std::max_element(minuteKiB.end() - 10, minuteKiB.end());
    const qint64 highest = *std::max_element(minuteKiB.begin(), minuteKiB.end());
    return QString("highest %1 MiB; of the first ten minutes %2, of the last ten %3: growth %4 MiB")
        .arg(MiB(highest), 0, 'f', 1)
        .arg(MiB(first), 0, 'f', 1)
        .arg(MiB(last), 0, 'f', 1)
        .arg(MiB(last - first), 0, 'f', 1);
}

qint64 Median(QList<qint64> values) {
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

qint64 Largest(const QList<qint64>& values) {
    return values.isEmpty() ? -1 : *std::max_element(values.begin(), values.end());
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

constexpr qint64 QuietMs = 25;
constexpr qint64 StampResolutionMs = 1;

// How late a thread of this process wakes, as a measure of what the machine's load does to the
// monitor's receiving thread and to the simulator's stamps: wakes every 5 ms and keeps the
// largest delay of each 100 ms, by the wall clock's milliseconds since midnight, like the
// simulator's stamps.
class WakeDelayProbe {
public:
    // Its record is made whole for the given time first, so that it does not grow meanwhile.
    explicit WakeDelayProbe(qint64 seconds) {
        const qint64 first = QTime::currentTime().msecsSinceStartOfDay() / SlotMs;
        delays_.reserve(seconds * 1000 / SlotMs);
        for (qint64 slot = first; slot <= first + seconds * 1000 / SlotMs; ++slot)
            delays_[slot % SlotsPerDay] = 0;
        thread_ = std::thread([this] { Measure(); });
    }
    ~WakeDelayProbe() { Stop(); }
    WakeDelayProbe(const WakeDelayProbe&) = delete;
    WakeDelayProbe& operator=(const WakeDelayProbe&) = delete;

    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // The probe's own processor time, not the monitor's.
    double CpuSeconds() const { return cpuSeconds_; }
    // The largest delay within a second of the two stamps; after Stop(). Threads of one loaded
    // machine are not late at the same moments, so a second either side stands for the load.
    qint64 LargestMs(qint64 fromMs, qint64 toMs) const {
        qint64 largest = 0;
        for (qint64 slot = (fromMs - 1000) / SlotMs; slot <= (toMs + 1000) / SlotMs; ++slot)
            largest = std::max(largest, delays_.value(slot));
        return largest;
    }
    qint64 LargestMs() const {
        return delays_.isEmpty() ? 0 : *std::max_element(delays_.cbegin(), delays_.cend());
    }

private:
    static constexpr qint64 SlotMs = 100;
    static constexpr qint64 SlotsPerDay = 24 * 3600 * 1000 / SlotMs;

    void Measure() {
        using namespace std::chrono;
        constexpr auto period = milliseconds(5);
        while (!stop_) {
            const auto before = steady_clock::now();
            std::this_thread::sleep_for(period);
            const qint64 delay =
                duration_cast<milliseconds>(steady_clock::now() - before - period).count();
            qint64& largest = delays_[QTime::currentTime().msecsSinceStartOfDay() / SlotMs];
            largest = std::max(largest, delay);
        }
        timespec used{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        cpuSeconds_ = double(used.tv_sec) + used.tv_nsec / 1e9;
    }

    std::atomic<bool> stop_ = false;
    QHash<qint64, qint64> delays_;
    double cpuSeconds_ = 0;
    std::thread thread_;
};

// Goes through the deliveries in order beside the answers' send stamps: a merged delivery is
// explained when each answer in it left the simulator within the quiet that ends a delivery,
// give or take the stamps' resolution and how late threads woke about then. A quiet rule that
// waited longer merges answers 30 ms apart on an idle machine too, where nothing explains it.
int ExplainedMerges(const QList<int>& answersPerDelivery, const QList<qint64>& sendStampsMs,
                    const WakeDelayProbe& probe) {
    int explained = 0;
    qsizetype first = 0; // the delivery's first answer
    for (const int answers : answersPerDelivery) {
        const qsizetype last = first + answers - 1;
        if (answers > 1 && last < sendStampsMs.size()) {
            bool close = true;
            for (qsizetype i = first + 1; i <= last && close; ++i) {
                const qint64 gap = sendStampsMs[i] - sendStampsMs[i - 1];
                const qint64 delay = probe.LargestMs(sendStampsMs[i - 1], sendStampsMs[i]);
                // Two stamps of 1 ms each; the reader late by up to the measured delay, and
                // the simulator's stamp, taken after its write, as late again.
                close = gap < QuietMs + 2 * StampResolutionMs + 2 * delay;
            }
            explained += close;
        }
        first += answers;
    }
    return explained;
}

} // namespace

QString SoakFigures::Problems(qint64 tickGapLimitMs) const {
    QStringList problems;
    if (sent == 0)
        problems << "no answer was sent";
    if (!settledWhenHeld)
        problems << "the monitor still had bytes on their way with the simulator held";
    if (answersDecoded != sent)
        problems << QString("%1 answers sent, %2 decoded").arg(sent).arg(answersDecoded);
    if (partial > 0)
        problems << QString("%1 deliveries held part of an answer").arg(partial);
    // Two answers that the simulator sent closer than the quiet rule allows are one delivery,
    // as they should be, and so are two whose first the receiving thread saw late on a busy
    // machine; any other merge is the monitor's.
    // The probe samples the load; the receiving thread now and then meets a delay it missed.
    // A quiet rule that waits too long leaves nearly every merge unexplained, not one in a
    // hundred deliveries.
    if (merged - mergedExplained > decoded / 100)
        problems << QString("%1 of %2 merged deliveries held answers sent further apart than the "
                            "quiet rule and the measured delay explain")
                        .arg(merged - mergedExplained)
                        .arg(merged);
    if (shown != decoded)
        problems << QString("%1 of %2 deliveries not in the log").arg(decoded - shown).arg(decoded);
    if (notSent > 0)
        problems << QString("the simulator could not write %1 answers").arg(notSent);
    problems << TickProblems(ticks, seconds, largestTickGapMs, tickGapLimitMs);
    return problems.join("; ");
}

QString SoakFigures::Report() const {
    return QString("soak, %1 s, answers every 30 ms%2\n"
                   "  answers sent        %3 (not sent: %4)\n"
                   "  deliveries decoded  %5 (whole: %6, merged: %7, partial: %8, in log: %9), "
                   "answers in them: %10\n"
                   "  merged explained    %11 (largest wake-up delay in the monitor's process "
                   "%12 ms)\n"
                   "  simulator spacing   smallest %13 ms, answers sent under 27 ms after the "
                   "one before: %14\n"
                   "  resident memory     start %15 MiB, log full %16 MiB (after %17 s), "
                   "end %18 MiB\n"
                   "  each minute         %19 MiB\n"
                   "  minutes' highs      %20\n"
                   "  CPU                 %21 % of one core\n"
                   "  ticks               %22, largest gap %23 ms, gaps over 1.2 s: %24\n")
        .arg(seconds)
        .arg(logFilledFirst ? ", log filled to its cap first" : "")
        .arg(sent)
        .arg(notSent)
        .arg(decoded)
        .arg(whole)
        .arg(merged)
        .arg(partial)
        .arg(shown)
        .arg(answersDecoded)
        .arg(mergedExplained)
        .arg(largestDelayMs)
        .arg(smallestSendGapMs)
        .arg(closeSends)
        .arg(MiB(startKiB), 0, 'f', 1)
        .arg(logFullKiB < 0 ? QString("-") : QString::number(MiB(logFullKiB), 'f', 1))
        .arg(logFullAfterS, 0, 'f', 0)
        .arg(MiB(endKiB), 0, 'f', 1)
        .arg(MiBList(minuteKiB))
        .arg(HighsOfMinutes(minuteKiB))
        .arg(cpuPercent, 0, 'f', 1)
        .arg(ticks)
        .arg(largestTickGapMs)
        .arg(tickGapsOver1200Ms);
}

SoakFigures RunSoak(int seconds, bool fillLogFirst) {
    SoakFigures figures;
    figures.seconds = seconds;
    figures.logFilledFirst = fillLogFirst;
    // Unpaced: at the line's pace an answer takes 4.2 ms, and 30 ms apart the quiet between two
    // would be barely longer than the 25 ms that end a delivery.
    MonitorBench bench({"--unsolicited", "30", "--no-line-pace"});
    if (!bench.IsReady())
        return figures;
    // Only the unsolicited answers travel: no request, so no answer of its own between them.
    bench.form->mode->setChecked(false);
    if (!MonitorBench::RunUntil([&] { return bench.deliveries.count > 0; }, PatienceMs))
        return figures;
    // Room for every answer's records, written once before the first reading: the process's
    // memory is then the monitor's to account for, not the growth of the run's own bookkeeping.
    const qsizetype mostAnswers = (seconds + 120) * 1000 / 25;
    QList<int> answersPerDelivery;
    TouchRoom(answersPerDelivery, mostAnswers);
    TouchRoom(bench.simulatorLog.sendStampsMs, mostAnswers);
    WakeDelayProbe probe(seconds + 120);
    figures.startKiB = ProcessFigures::ResidentKiB();

    // Counting starts and ends with the simulator held and every written byte delivered, so
    // both counts cover the same answers; what the start-up probe discarded is left out.
    figures.settledWhenHeld = bench.HoldSimulator();
    if (fillLogFirst) {
        FillLog(*bench.form, bench.deliveries.last);
        figures.logFullKiB = ProcessFigures::ResidentKiB();
        figures.logFullAfterS = 0;
    }
    const qint64 lineBytesBefore = bench.SimulatorLineBytes();
    const DeliveryRecord before = bench.deliveries;
    const qint64 notSentBefore = bench.simulatorLog.answersNotSent;
    bench.simulatorLog.smallestSendGapMs = -1;
    bench.simulatorLog.closeSends = 0;
    bench.simulatorLog.sendStampsMs.resize(0);
    const TReceiveDataEvent decode = bench.form->Comm->OnReceiveData;
    bench.form->Comm->OnReceiveData = [&, decode](TSerialComm* sender, const std::uint8_t* buffer,
                                                  std::uint16_t length) {
        decode(sender, buffer, length);
        answersPerDelivery << length / AnswerSize;
    };
    ResetTicks(bench.ticks);
    const double cpuBefore = ProcessFigures::CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    bench.ReleaseSimulator();

    RunSampling(bench, seconds, [&] {
        if (wall.elapsed() / 60000 > figures.minuteKiB.size())
            figures.minuteKiB << ProcessFigures::ResidentKiB();
        if (figures.logFullKiB < 0 && LogIsFull(*bench.form)) {
            figures.logFullKiB = ProcessFigures::ResidentKiB();
            figures.logFullAfterS = wall.elapsed() / 1000.0;
        }
    });
    probe.Stop();
    figures.cpuPercent = 100 * (ProcessFigures::CpuSeconds() - probe.CpuSeconds() - cpuBefore) /
                         (wall.elapsed() / 1e3);
    figures.endKiB = ProcessFigures::ResidentKiB();

    figures.settledWhenHeld = bench.HoldSimulator() && figures.settledWhenHeld;
    bench.form->Comm->OnReceiveData = decode;
    figures.sent = int((bench.SimulatorLineBytes() - lineBytesBefore) / AnswerSize);
    figures.notSent = bench.simulatorLog.answersNotSent - notSentBefore;
    const DeliveryRecord& after = bench.deliveries;
    figures.decoded = after.count - before.count;
    figures.answersDecoded = int((after.bytes - before.bytes) / AnswerSize);
    figures.shown = after.shown - before.shown;
    figures.whole = after.ofSize8 - before.ofSize8;
    figures.merged = after.longer - before.longer;
    figures.partial = after.partial - before.partial;
    figures.smallestSendGapMs = bench.simulatorLog.smallestSendGapMs;
    figures.closeSends = bench.simulatorLog.closeSends;
    figures.mergedExplained =
        ExplainedMerges(answersPerDelivery, bench.simulatorLog.sendStampsMs, probe);
    figures.largestDelayMs = probe.LargestMs();
    figures.ticks = bench.ticks.count;
    figures.largestTickGapMs = bench.ticks.largestGapMs;
    figures.tickGapsOver1200Ms = bench.ticks.gapsOver1200Ms;
    return figures;
}

QString NoiseFigures::Problems(qint64 tickGapLimitMs) const {
    QStringList problems;
    if (deliveries == 0)
        problems << "nothing was delivered";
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
    const int requestsBefore = bench.simulatorLog.requestsHeard;
    ResetTicks(bench.ticks);
    const double cpuBefore = ProcessFigures::CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    RunSampling(bench, seconds, [] {});
    figures.cpuPercent = 100 * (ProcessFigures::CpuSeconds() - cpuBefore) / (wall.elapsed() / 1e3);
    figures.endKiB = ProcessFigures::ResidentKiB();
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

QString UnplugFigures::Problems(qint64 notConnectedLimitMs) const {
    QStringList problems;
    if (!firstFailure.isEmpty())
        problems << QString("cycle %1 of %2: %3").arg(completed + 1).arg(cycles).arg(firstFailure);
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
    const int deliveriesBefore = bench.deliveries.count;
    form.Button1->click();
    if (!MonitorBench::RunUntil(
            [&] {
                bench.ReadSimulatorLog();
                const int requests = bench.simulatorLog.requestsHeard - requestsBefore;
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
    const int ticksBefore = bench.ticks.count;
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
    figures.writesAcceptedWhileOff += form.Comm->WriteData(request, sizeof request);
    form.Button1->click();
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
    const int deliveriesBefore = bench.deliveries.count;
    const bool back = MonitorBench::RunUntil(
        [&] { return form.IsConnected && bench.deliveries.count > deliveriesBefore; }, PatienceMs);
    form.Timer1->stop();
    QObject::disconnect(countPolls);
    if (!back)
        return "the monitor did not come back by itself and poll";
    const QString failure =
        AskAfterPickingAgain(bench, figures, requestsBefore + polls, answersBefore + polls);
    form.Timer1->start();
    if (!failure.isEmpty())
        return failure;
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
            return ProcessFigures::OpenDescriptors() == figures.descriptorsBefore &&
                   ProcessFigures::Threads() == figures.threadsBefore;
        },
        PatienceMs);
    figures.descriptorsAfter = ProcessFigures::OpenDescriptors();
    figures.threadsAfter = ProcessFigures::Threads();
    return figures;
}

} // namespace orvale
