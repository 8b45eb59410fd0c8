#pragma once

#include "testing/ModalBoxes.h"
#include "testing/TemporaryPortMap.h"
#include "testing/Waiting.h"
#include "window/Unit1.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <functional>
#include <optional>

namespace orvale {

// What the simulator's log has said so far; its lines are counted as they come and dropped.
struct SimulatorLog {
    int answersNotSent = 0; // "-x" lines: the line was full or gone
    int requestsHeard = 0;  // "<-" lines: requests (or skipped bytes) it read
    int answersSent = 0;    // "->" lines: answers written whole, asked for or not
    int linesUp = 0;        // announcements of the line coming up
    int drops = 0;          // "line dropped"
    // Spacing of the unsolicited answers as the simulator stamped them (1 ms resolution).
    qint64 smallestSendGapMs = -1;
    // Unsolicited answers stamped less than 27 ms after the one before: within the 25 ms of
    // quiet that end a delivery, give or take the stamps' resolution and the reader's wake-up.
    int closeSends = 0;
    // Each unsolicited answer's stamp, in milliseconds since midnight, in the order sent.
    QList<qint64> sendStampsMs;

    void Take(const QByteArray& line);

private:
    qint64 lastSendMs_ = -1;
};

// The deliveries that reached CommReceiveData, and whether each one's hex dump stood in the log
// right after it was decoded.
struct DeliveryRecord {
    int count = 0;
    qint64 bytes = 0;
    int shown = 0;      // its hex dump is among the log's newest lines
    int ofSize8 = 0;    // one whole filling answer
    int longer = 0;     // more than one answer: merged
    int partial = 0;    // not a whole number of answers: one was split
    int ofCapacity = 0; // 2048 bytes: the read filled the buffer
    QByteArray last;
};

// The largest gap between two ticks of Timer1, and what panel 0 read at the latest tick.
struct TickRecord {
    int count = 0;
    qint64 largestGapMs = 0;
    int gapsOver1200Ms = 0;
    QString panel0;
    qint64 lastTickMs = -1; // on the bench's clock
    QElapsedTimer sinceLast;
};

// The real monitor window, in process and headless, with COM1 led to the simulated sensor's
// process and every other COM name to nothing. Modal boxes are closed as an operator would.
class MonitorBench {
public:
    explicit MonitorBench(const QStringList& simulatorOptions);
    ~MonitorBench();
    MonitorBench(const MonitorBench&) = delete;
    MonitorBench& operator=(const MonitorBench&) = delete;

    [[nodiscard]] bool IsReady() const { return form && form->IsConnected; }
    [[nodiscard]] QString Panel(int panel) const;

    // Runs the event loop for the given time, or until done() holds (checked every 5 ms).
    static void Run(int milliseconds);
    static bool RunUntil(const std::function<bool()>& done, int timeoutMs);

    // Reads what the simulator has logged since the last call.
    void ReadSimulatorLog();
    // Sends the simulator a signal: SIGUSR1 drops and brings back its line, SIGSTOP holds it.
    void Signal(int signal);
    // Ends the simulator and reads the rest of its log.
    void StopSimulator();

    TemporaryPortMap portMap;
    QProcess simulator;
    ModalBoxCloser closer;
    std::optional<TForm1> form;

    // Bytes the simulator has written to its line so far: all it wrote minus what it logged.
    // Exact only while it is held (SIGSTOP) and its log has been read.
    [[nodiscard]] qint64 SimulatorLineBytes() const;
    // Holds the simulator and waits until every byte it wrote has been handled by the window;
    // false when that did not come within the patience.
    bool HoldSimulator();
    void ReleaseSimulator();

    QElapsedTimer clock; // started with the bench
    SimulatorLog simulatorLog;
    DeliveryRecord deliveries;
    TickRecord ticks;
    qint64 lastHangupMs = -1; // when the hang-up notice reached the window, on the clock
    int hangups = 0;

private:
    [[nodiscard]] bool WaitForAnnouncement();
    void WatchDeliveries();
    void WatchTicks();
    void WatchHangups();

    QByteArray pendingLog_;
    qint64 logBytesRead_ = 0;
};

} // namespace orvale
