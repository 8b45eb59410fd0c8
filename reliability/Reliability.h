#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

namespace orvale {

// The long runs of the monitor against the simulated sensor, shared by the orvale-reliability
// command and the short versions in the test suite. Each returns its figures; Problems() lists
// what broke the behaviour (empty when nothing did) and Report() gives the figures as text.

struct SoakFigures {
    int seconds = 0;
    bool logFilledFirst = false;
    qint64 startKiB = -1;   // connected, log empty
    qint64 logFullKiB = -1; // when the log first held its 100 000 lines
    double logFullAfterS = -1;
    qint64 endKiB = -1;
    QList<qint64> minuteKiB; // at the end of each minute of the run
    double cpuPercent = 0;   // of one core, over the run
    int sent = 0;            // answers the simulator wrote during the run
    int notSent = 0;         // answers the simulator could not write
    int decoded = 0;         // deliveries that reached CommReceiveData
    int answersDecoded = 0;  // 8-byte answers in them
    int shown = 0;           // deliveries whose hex dump stood in the log after decoding
    int whole = 0;           // deliveries of exactly one 8-byte answer
    int merged = 0;
    // Merged deliveries whose answers left the simulator closer together than the quiet that
    // ends a delivery plus the scheduling delay measured in the monitor's process at the time.
    int mergedExplained = 0;
    qint64 largestDelayMs = 0;     // of a thread in the monitor's process that wakes every 5 ms
    int partial = 0;               // not a whole number of answers
    qint64 smallestSendGapMs = -1; // the simulator's own spacing, as it stamped its log
    int closeSends = 0;            // answers sent too soon after the one before to stand alone
    int ticks = 0;
    qint64 largestTickGapMs = 0;
    int tickGapsOver1200Ms = 0;
    // Whether every byte written had reached the window each time the simulator was held, so that
    // the counts of sent and decoded answers cover the same answers.
    bool settledWhenHeld = true;

    [[nodiscard]] QString Problems(qint64 tickGapLimitMs) const;
    [[nodiscard]] QString Report() const;
};

// Runs the monitor for the given time against answers sent every 30 ms, unasked. With
// fillLogFirst the log is first filled to its cap with decoded answers, so the whole run shows
// the memory of a full log.
[[nodiscard]] SoakFigures RunSoak(int seconds, bool fillLogFirst);

struct NoiseFigures {
    int seconds = 0;
    qint64 startKiB = -1;
    qint64 endKiB = -1;
    double cpuPercent = 0;
    int deliveries = 0;
    int shown = 0;
    int ofCapacity = 0; // deliveries that filled the 2048-byte read buffer
    qint64 bytes = 0;
    int requestsHeard = 0; // by the simulator, one a tick while polling
    int ticks = 0;
    qint64 largestTickGapMs = 0;
    int tickGapsOver1200Ms = 0;
    bool stillConnected = false;

    [[nodiscard]] QString Problems(qint64 tickGapLimitMs) const;
    [[nodiscard]] QString Report() const;
};

// Runs the polling monitor for the given time against random bytes at the line's full rate.
[[nodiscard]] NoiseFigures RunNoise(int seconds);

struct UnplugFigures {
    int cycles = 0;
    int completed = 0;              // cycles that went through every step
    QList<qint64> hangupMs;         // line dropped -> hang-up notice handled
    QList<qint64> notConnectedMs;   // line dropped -> first tick showing "not connected..."
    int requestsToDeadLine = 0;     // requests the simulator heard while the monitor was off
    int writesAcceptedWhileOff = 0; // WriteData calls that returned true while not connected
    int reconnectFailures = 0;
    int descriptorsBefore = 0;
    int descriptorsAfter = 0;
    int threadsBefore = 0;
    int threadsAfter = 0;
    QString firstFailure;

    [[nodiscard]] QString Problems(qint64 notConnectedLimitMs) const;
    [[nodiscard]] QString Report() const;
};

// Drops and brings back the simulator's line the given number of times; after each drop the
// operator picks the port again.
[[nodiscard]] UnplugFigures RunUnplug(int cycles);

} // namespace orvale
