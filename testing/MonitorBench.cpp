#include "testing/MonitorBench.h"

#include "link/SerialComm.h"
#include "protocol/HexForms.h"
#include "testing/SimulatorProcess.h"

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTextBlock>
#include <QTime>

#include <csignal>

namespace orvale {

namespace {

constexpr int AnswerSize = 8;
// The log keeps each delivery's lines in a text block of their own, the hex dump first; the
// block after it is the empty line where the next entry goes.
constexpr int DumpSearchDepth = 2;

bool LogEndsWithDump(const QPlainTextEdit& log, const QString& dump) {
    QTextBlock block = log.document()->lastBlock();
    for (int depth = 0; block.isValid() && depth < DumpSearchDepth; ++depth) {
        if (block.text().section(QChar::LineSeparator, 0, 0) == dump)
            return true;
        block = block.previous();
    }
    return false;
}

} // namespace

void SimulatorLog::Take(const QByteArray& line) {
    static const QRegularExpression stamped(
        QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d\\.\\d{3}) (->|-x|<-|line dropped)"));
    if (FindAnnouncement(line)) {
        ++linesUp;
        return;
    }
    const auto match = stamped.match(QString::fromLatin1(line));
    if (!match.hasMatch())
        return;
    const QString what = match.captured(2);
    if (what == QLatin1String("<-")) {
        ++requestsHeard;
    } else if (what == QLatin1String("-x")) {
        ++answersNotSent;
    } else if (what == QLatin1String("line dropped")) {
        ++drops;
    } else {
        ++answersSent;
        const qint64 ms = QTime::fromString(match.captured(1), QStringLiteral("hh:mm:ss.zzz"))
                              .msecsSinceStartOfDay();
        // Across midnight the stamp starts again; that one gap is not counted.
        if (lastSendMs_ >= 0 && ms >= lastSendMs_ && line.contains("(unsolicited)")) {
            const qint64 gap = ms - lastSendMs_;
            if (smallestSendGapMs < 0 || gap < smallestSendGapMs)
                smallestSendGapMs = gap;
            if (gap < 27)
                ++closeSends;
        }
        if (line.contains("(unsolicited)"))
            sendStampsMs << ms;
        lastSendMs_ = line.contains("(unsolicited)") ? ms : -1;
    }
}

MonitorBench::MonitorBench(const QStringList& simulatorOptions) {
    // The port map has set XDG_CONFIG_HOME, which the simulator inherits; it replaces the map's
    // dangling com1 with its own device.
    clock.start();
    simulator.start(SimulatorPath(), QStringList{"--as", "COM1"} + simulatorOptions);
    if (!portMap.IsValid() || !WaitForAnnouncement())
        return;
    form.emplace();
    if (!form->Comm)
        return;
    // Shown, as start-up shows it: a hidden log lays out its text differently, and with a full
    // log far more slowly.
    form->show();
    WatchDeliveries();
    WatchHangups();
    WatchTicks();
}

MonitorBench::~MonitorBench() {
    form.reset();
    StopSimulator();
}

QString MonitorBench::Panel(int panel) const {
    return form->StatusPanels[std::size_t(panel)]->text();
}

void MonitorBench::Run(int milliseconds) {
    orvale::RunEventLoop(std::chrono::milliseconds(milliseconds));
}

bool MonitorBench::RunUntil(const std::function<bool()>& done, int timeoutMs) {
    return orvale::WaitUntil(done, std::chrono::milliseconds(timeoutMs));
}

void MonitorBench::ReadSimulatorLog() {
    const QByteArray output = simulator.readAllStandardOutput();
    logBytesRead_ += output.size();
    pendingLog_ += output;
    qsizetype end = 0;
    while ((end = pendingLog_.indexOf('\n')) >= 0) {
        simulatorLog.Take(pendingLog_.left(end));
        pendingLog_.remove(0, end + 1);
    }
}

void MonitorBench::Signal(int signal) {
    if (simulator.state() == QProcess::Running)
        ::kill(pid_t(simulator.processId()), signal);
}

qint64 MonitorBench::SimulatorLineBytes() const {
    QFile io(QStringLiteral("/proc/%1/io").arg(simulator.processId()));
    if (!io.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    static const QRegularExpression written(QStringLiteral("^wchar: (\\d+)$"),
                                            QRegularExpression::MultilineOption);
    const auto match = written.match(QString::fromLatin1(io.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() - logBytesRead_ : -1;
}

bool MonitorBench::HoldSimulator() {
    Signal(SIGSTOP);
    const bool held = RunUntil(
        [this] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(simulator.processId()));
            return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") T ");
        },
        PatienceMs);
    // Held, it writes no more: what it wrote is settled once none of it is on its way.
    const bool settled =
        held && RunUntil([this] { return !form->Comm->HasInputPending(); }, PatienceMs);
    // Its whole log, the part still in the pipe too: the line's bytes are its writes less these.
    while (held && simulator.waitForReadyRead(0)) {
    }
    ReadSimulatorLog();
    return settled;
}

void MonitorBench::ReleaseSimulator() {
    Signal(SIGCONT);
}

void MonitorBench::StopSimulator() {
    if (simulator.state() == QProcess::NotRunning)
        return;
    Signal(SIGTERM);
    Signal(SIGCONT);
    simulator.waitForFinished(PatienceMs);
    ReadSimulatorLog();
}

bool MonitorBench::WaitForAnnouncement() {
    return RunUntil(
        [this] {
            ReadSimulatorLog();
            return simulatorLog.linesUp > 0;
        },
        PatienceMs);
}

// Counts each delivery on its way to the window's own handler.
void MonitorBench::WatchDeliveries() {
    const TReceiveDataEvent decode = form->Comm->OnReceiveData;
    form->Comm->OnReceiveData = [this, decode](TSerialComm* sender, const std::uint8_t* buffer,
                                               std::uint16_t length) {
        decode(sender, buffer, length);
        ++deliveries.count;
        deliveries.bytes += length;
        deliveries.ofSize8 += length == AnswerSize;
        deliveries.longer += length > AnswerSize;
        deliveries.partial += length % AnswerSize != 0;
        deliveries.ofCapacity += length == TSerialComm::DeliveryCapacity;
        deliveries.last = QByteArray(reinterpret_cast<const char*>(buffer), length);
        deliveries.shown +=
            LogEndsWithDump(*form->txt1, QString::fromStdString(HexDump({buffer, length})));
    };
}

void MonitorBench::WatchHangups() {
    const TNotifyEvent hangUp = form->Comm->OnRequestHangup;
    form->Comm->OnRequestHangup = [this, hangUp](TSerialComm* sender) {
        lastHangupMs = clock.elapsed();
        ++hangups;
        hangUp(sender);
    };
}

// Connected after the window's own handler, so each tick is seen once it has run.
void MonitorBench::WatchTicks() {
    QObject::connect(form->Timer1, &QTimer::timeout, form->Timer1, [this] {
        if (ticks.sinceLast.isValid()) {
            const qint64 gap = ticks.sinceLast.elapsed();
            ticks.largestGapMs = std::max(ticks.largestGapMs, gap);
            ticks.gapsOver1200Ms += gap > 1200;
        }
        ticks.sinceLast.start();
        ticks.lastTickMs = clock.elapsed();
        ++ticks.count;
        ticks.panel0 = Panel(0);
    });
}

} // namespace orvale
