#pragma once

#include "testing/Waiting.h"

#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTime>

#include <csignal>

namespace orvale {

// A simulator process of several sensors on one line, and what its log has said, in order.
class SimulatedLine {
public:
    // A request it read, and the answer it sent to it.
    struct Exchange {
        QString request;
        QString answer;
        bool droppedAfter = false; // the line dropped before the next request
        qint64 requestWallMs = -1;
        qint64 answerWallMs = -1;
    };
    struct LineUp {
        QString device;
        qint64 firstRequestWallMs = -1; // stamped by the simulator
    };

    SimulatedLine(const QString& comName, const QString& addresses) {
        process_.start(SIMULATOR_PATH, {"--as", comName, "--address", addresses});
    }
    ~SimulatedLine() { Stop(); }
    SimulatedLine(const SimulatedLine&) = delete;
    SimulatedLine& operator=(const SimulatedLine&) = delete;

    // SIGUSR1 drops the line, and brings it back under a new pseudo-terminal.
    void Toggle() { Signal(SIGUSR1); }
    void Stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        Signal(SIGTERM);
        process_.waitForFinished(PatienceMs);
        Read();
    }

    void Read() {
        pending_ += process_.readAllStandardOutput();
        qsizetype end = 0;
        while ((end = pending_.indexOf('\n')) >= 0) {
            Take(QString::fromUtf8(pending_.left(end)));
            pending_.remove(0, end + 1);
        }
    }

    // Each wait ends early when the simulator has ended.
    bool WaitForLineUps(qsizetype count) {
        return WaitUntil([&] {
                   Read();
                   return lineUps.size() >= count || process_.state() == QProcess::NotRunning;
               }) &&
               lineUps.size() >= count;
    }
    bool WaitForDrops(int count) {
        return WaitUntil([&] {
                   Read();
                   return drops >= count || process_.state() == QProcess::NotRunning;
               }) &&
               drops >= count;
    }

    // What it said on standard error, for a failure's message.
    QString Complaint() {
        return QString::fromLocal8Bit(process_.readAllStandardError()).trimmed();
    }

    QList<Exchange> exchanges;
    QList<LineUp> lineUps;
    int drops = 0;

private:
    void Signal(int signal) {
        if (process_.state() == QProcess::Running)
            ::kill(pid_t(process_.processId()), signal);
    }

    void Take(const QString& line) {
        static const QRegularExpression announced(QStringLiteral(" is (/dev/\\S+)"));
        static const QRegularExpression stamped(
            QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d\\.\\d{3}) (<-|->|-x|line dropped)"
                           "((?: [0-9A-F]{2})*)"));
        if (const auto match = stamped.match(line); match.hasMatch()) {
            TakeStamped(match.captured(2), match.captured(3).trimmed(),
                        QTime::fromString(match.captured(1), QStringLiteral("hh:mm:ss.zzz"))
                            .msecsSinceStartOfDay());
        } else if (const auto up = announced.match(line); up.hasMatch()) {
            lineUps << LineUp{up.captured(1), -1};
        }
    }

    void TakeStamped(const QString& what, const QString& bytes, qint64 stampMs) {
        if (what == QLatin1String("<-")) {
            exchanges << Exchange{bytes, {}, false, stampMs};
            if (!lineUps.isEmpty() && lineUps.last().firstRequestWallMs < 0)
                lineUps.last().firstRequestWallMs = stampMs;
        } else if (what == QLatin1String("->")) {
            if (exchanges.isEmpty() || !exchanges.last().answer.isEmpty())
                exchanges << Exchange{}; // an answer nobody asked for
            exchanges.last().answer = bytes;
            exchanges.last().answerWallMs = stampMs;
        } else if (what == QLatin1String("line dropped")) {
            ++drops;
            if (!exchanges.isEmpty())
                exchanges.last().droppedAfter = true;
        }
    }

    QProcess process_;
    QByteArray pending_;
};

} // namespace orvale
