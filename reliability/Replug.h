#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace orvale {

// What the replug run saw in one minute: counts of that minute, and the programs' state at its
// end. The poll is the companion's process; the monitor is this process.
struct ReplugMinute {
    int records = 0;
    int answered = 0;
    int missed = 0; // "no answer" records
    int cycles = 0; // completed in that minute
    int pollDescriptors = 0;
    int pollThreads = 0;
    qint64 pollKiB = 0;
    int monitorDescriptors = 0;
    int monitorThreads = 0;
    qint64 monitorKiB = 0;
};

// A process's open descriptors and threads.
struct Holdings {
    int descriptors = -1;
    int threads = -1;

    bool operator==(const Holdings&) const = default;
    [[nodiscard]] QString Text() const;
};

struct ReplugFigures {
    int cycles = 0;
    int completed = 0;
    double minutes = 0;
    int newDevicePaths = 0; // returns whose pseudo-terminal had another path than before

    // The poll: its records by kind, and how they fall into slots.
    int records = 0;
    int answered = 0;
    int missed = 0;
    int lineLost = 0;
    int noLine = 0; // one per address of each slot while the line was down
    int lineBack = 0;
    int notSent = 0; // one per address of each slot the poll could not send in time
    int pollSlots = 0;
    int slotsMissing = 0; // slot numbers skipped between two slots
    int slotsDoubled = 0; // slot numbers given twice
    int slotsUneven = 0;  // slots without exactly one record per address
    bool lastSlotCut = false;
    QString firstSlotProblem;
    int unreadableRecords = 0; // lines of the poll's file that are no record
    int pollExitCode = -1;

    // Answered records held against the simulator's log.
    int matched = 0;
    int mismatched = 0;
    QString firstMismatch;
    int answersLostInDrops = 0; // sent just before the line dropped, so never read
    int answersUnrecorded = 0;  // sent on a live line, yet in no record
    QStringList unanswered;     // each "no answer" record, and what the simulator's log says of it

    // The monitor: from each return (the signal that brings the line back) to the first tick
    // showing "connected!", and to the first request its simulator heard on the new line.
    QList<qint64> connectedMs;
    QList<qint64> requestHeardMs;
    int errorBoxes = 0;

    Holdings pollAfterFirstCycle;
    Holdings pollAtEnd;
    Holdings monitorAfterFirstCycle;
    Holdings monitorAtEnd;

    int mostLockFiles = 0; // at once, while both lines were up
    QStringList lockFilesLeft;
    QString terminalSettings; // what the check of terminal settings found, in words
    bool terminalSettingsKept = true;

    QList<ReplugMinute> byMinute;
    QString firstFailure;

    [[nodiscard]] QString Problems(qint64 backLimitMs) const;
    [[nodiscard]] QString Report() const;
};

// Two simulators of three sensors each (addresses 1, 3 and 9) drop their lines and come back
// under new pseudo-terminals the given number of times, down for 0.2 to 5 s each time; the
// companion polls all three sensors of one with --reconnect, the monitor window in this process
// polls address 1 of the other. Up-times are 2 to 5 s, or, with minutes > 0, spread so that the
// cycles fill about that many minutes.
[[nodiscard]] ReplugFigures RunReplug(int cycles, int minutes = 0);

} // namespace orvale
