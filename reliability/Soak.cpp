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

constexpr int AnswerSize = 8;

bool LogIsFull(const TForm1& form) {
    return form.txt1->findChild<orvale::MonitorLog*>()->IsFull();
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

} // namespace orvale
