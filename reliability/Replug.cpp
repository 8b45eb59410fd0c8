/*
 * Drops and brings back two simulated serial lines again and again, one polled by the monitor
 * window inside this process and one by a separate poll process, and gathers what each program
 * did. RunReplug drives one ReplugRun through Start, a Cycle per drop, SettleHoldings and Finish,
 * and the first failure text ends the cycles but not the clean-up. All steps write into a single
 * ReplugFigures. While the event loop runs, a timer samples both programs and a tick handler notes
 * when the window is connected again. Finish then compares the poll's records with the simulator's
 * own exchanges, and Problems and Report turn the figures into text.
 */
#include "reliability/Replug.h"

#include "reliability/PollingCompanion.h"
#include "reliability/ProcessFigures.h"
#include "reliability/SimulatedLine.h"
#include "reliability/Statistics.h"
#include "testing/ModalBoxes.h"
#include "testing/TemporaryPortMap.h"
#include "testing/TerminalSettings.h"
#include "testing/Waiting.h"
#include "window/Unit1.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <optional>
#include <tuple>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace orvale {

namespace {

// The text goes to the simulators and the poll, the list below checks what comes back, so both
// must name the same addresses in the same order.
const QString AddressList = QStringLiteral("1,3,9");
const QList<int> Addresses{1, 3, 9};
constexpr int MonitorAddress = 1;
// Record times are divided by this to number the slots, so it must equal the poll's real interval.
constexpr qint64 SlotMs = 1000;
// The three requests of a slot, each waiting at most this long, fit its second.
const QString AnswerTimeout = QStringLiteral("300ms");
// Both ends of these ranges can be drawn. LongestUpMs is only the default upper end: a run with a
// set length may raise it but never lowers it.
constexpr qint64 ShortestDownMs = 200;
constexpr qint64 LongestDownMs = 5000;
constexpr qint64 ShortestUpMs = 2000;
constexpr qint64 LongestUpMs = 5000;
constexpr qint64 DayMs = 24 * 3600 * 1000;
// Compared with the whole text of the window's first status panel, so it must match to the last
// character.
const QString Connected = QStringLiteral("connected!");
// Both programs hold one line each.
constexpr int LockFilesWhileUp = 2;

// Milliseconds since local midnight, the same scale as the simulator's request and answer stamps.
qint64 WallMs() {
    return QTime::currentTime().msecsSinceStartOfDay();
}

// From one wall-clock stamp of the day to a later one, across midnight too.
qint64 MsBetween(qint64 fromWallMs, qint64 toWallMs) {
    // Adding a day before the remainder keeps the result from going negative: from 86 399 900 to
    // 100 gives 200. A second stamp that is 5 ms earlier gives 86 399 995, nearly a whole day,
    // which OffsetBetween turns back into -5.
    return (toWallMs - fromWallMs + DayMs) % DayMs;
}

// The same, signed: negative when the second stamp is the earlier one.
qint64 OffsetBetween(qint64 fromWallMs, qint64 toWallMs) {
    const qint64 ms = MsBetween(fromWallMs, toWallMs);
    // More than half a day ahead is read as a little behind, so the two stamps must lie less than
    // twelve hours apart.
    return ms > DayMs / 2 ? ms - DayMs : ms;
}

// The monitor runs in this very process and is asked for with pid 0; the poll is asked for with
// its own pid.
Holdings HoldingsOf(qint64 pid) {
    return {ProcessFigures::OpenDescriptors(pid), ProcessFigures::Threads(pid)};
}

// A terminal's settings as far as a program may change them.
std::optional<termios> SettingsOf(int descriptor) {
    termios settings{};
    // Fails when the descriptor is no terminal, for instance when standard input is a file or a
    // pipe; callers take the empty result as "no settings to compare".
    if (tcgetattr(descriptor, &settings) != 0)
        return std::nullopt;
    return settings;
}

std::optional<termios> SettingsOf(const QString& device) {
    // O_NOCTTY keeps the line from becoming this process's controlling terminal, O_NONBLOCK keeps
    // the open from waiting for a carrier, and O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    const int descriptor =
        ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    const auto settings = SettingsOf(descriptor);
    ::close(descriptor);
    return settings;
}

// Settings that could not be read equal nothing, not even other unreadable ones, so a failed look
// counts as a change and never passes unnoticed.
bool SameSettings(const std::optional<termios>& a, const std::optional<termios>& b) {
    return a && b && SameTerminalSettings(*a, *b);
}

// Groups the records into slots: one run of the addresses in their order, numbered by how many
// seconds after the first slot it began.
void CheckSlots(const QList<PollRecord>& allRecords, ReplugFigures& figures) {
    // Line changes belong to no address and would break the runs of addresses, so they are left
    // out before the grouping.
    QList<PollRecord> records;
    for (const PollRecord& record : allRecords) {
        if (!IsLineChange(record))
            records << record;
    }
    // Only the first problem is kept as text; later ones just raise the counters.
    auto note = [&figures](const QString& problem) {
        if (figures.firstSlotProblem.isEmpty())
            figures.firstSlotProblem = problem;
    };
    // A slot goes on as long as the position in Addresses rises. The records 1,3,9,1,3 split into
    // {1,3,9} and {1,3}; with the 3 absent, 1,9,1 splits into {1,9} and {1}; a repeated address
    // also opens a new slot.
    qsizetype start = 0;
    qint64 previousNumber = -1;
    while (start < records.size()) {
        qsizetype end = start + 1;
        while (end < records.size() && Addresses.indexOf(records[end].address) >
                                           Addresses.indexOf(records[end - 1].address))
            ++end;
        QList<int> addresses;
        for (qsizetype i = start; i < end; ++i)
            addresses << records[i].address;
        // Rounding to the nearest second absorbs jitter of less than half a second either way: a
        // slot that begins 2940 ms after the first is number 3. The very first slot is number 0 by
        // definition.
        const qint64 number =
            std::llround(double(records[0].time.msecsTo(records[start].time)) / double(SlotMs));
        const QString when = records[start].time.toString(Qt::ISODateWithMs);
        ++figures.pollSlots;
        // The interrupt that ends the poll may come in the middle of its last slot.
        const bool cutByTheEnd = end == records.size() && addresses.size() < Addresses.size() &&
                                 addresses == Addresses.first(addresses.size());
        // Overwritten for each slot, so after the loop it speaks of the last one. {1,3} at the end
        // counts as cut short, {1,9} or {3} does not, because only a leading part of the list can
        // come from an interrupt.
        figures.lastSlotCut = cutByTheEnd;
        if (addresses != Addresses && !cutByTheEnd) {
            ++figures.slotsUneven;
            QStringList texts;
            for (const int address : addresses)
                texts << QString::number(address);
            note(QString("the slot of %1 holds records for addresses %2")
                     .arg(when, texts.join(',')));
        }
        // Slot 7 straight after slot 4 adds two missing ones, 5 and 6. The first slot has nothing
        // before it, which the -1 stands for.
        if (previousNumber >= 0 && number == previousNumber) {
            ++figures.slotsDoubled;
            note(QString("two slots at %1 s (%2)").arg(number).arg(when));
        } else if (previousNumber >= 0 && number > previousNumber + 1) {
            figures.slotsMissing += int(number - previousNumber - 1);
            note(QString("no slot between %1 s and %2 s (%3)")
                     .arg(previousNumber)
                     .arg(number)
                     .arg(when));
        }
        // Keeps the highest number so far, so a slot stamped earlier than its predecessor does not
        // open a false gap: for 5, 4, 6 nothing is counted missing before 6.
        previousNumber = std::max(previousNumber, number);
        start = end;
    }
}

// What the simulator's log says of each "no answer" record: the exchange of that request
// nearest in time, and how long after the request its answer left.
void ExplainUnanswered(const QList<PollRecord>& records,
                       const QList<SimulatedLine::Exchange>& exchanges, ReplugFigures& figures) {
    for (const PollRecord& record : records) {
        if (record.result != RecordKindText(RecordKind::NoAnswer))
            continue;
        const qint64 asked = record.time.time().msecsSinceStartOfDay();
        // The same request can occur many times in the log, so the text alone does not identify an
        // exchange; the signed distance in time does, also when the simulator's stamp is slightly
        // earlier or midnight lies between.
        const SimulatedLine::Exchange* nearest = nullptr;
        for (const SimulatedLine::Exchange& exchange : exchanges) {
            if (exchange.request == record.request &&
                (!nearest || std::abs(OffsetBetween(asked, exchange.requestWallMs)) <
                                 std::abs(OffsetBetween(asked, nearest->requestWallMs))))
                nearest = &exchange;
        }
        QString seen = "the simulator logged no such request";
        // The order of these branches matters: a nearest request more than one slot away belongs
        // to another slot, so its answer must not be used to explain this record. A negative
        // answerWallMs means that the request was read but not answered.
        if (nearest && std::abs(OffsetBetween(asked, nearest->requestWallMs)) > SlotMs)
            seen = "the simulator logged no such request within the slot";
        else if (nearest && nearest->answerWallMs < 0)
            seen = QString("the simulator read it %1 ms later and sent no answer%2")
                       .arg(OffsetBetween(asked, nearest->requestWallMs))
                       .arg(nearest->droppedAfter ? " before its line dropped" : "");
        else if (nearest)
            seen = QString("the simulator read it %1 ms later and answered %2 ms after the request")
                       .arg(OffsetBetween(asked, nearest->requestWallMs))
                       .arg(OffsetBetween(asked, nearest->answerWallMs));
        figures.unanswered << QString("%1 address %2: %3")
                                  .arg(record.time.toString(Qt::ISODateWithMs))
                                  .arg(record.address)
                                  .arg(seen);
    }
}

// Holds every answered record against the simulator's exchanges, in order: the same request and
// the same answer, byte for byte. An answer the simulator sent that no record holds was lost when
// the line dropped right after it, or is a fault.
void CheckAnswers(const QList<PollRecord>& records, const QList<SimulatedLine::Exchange>& exchanges,
                  ReplugFigures& figures) {
    // Index of the first exchange not yet accounted for. It only moves forward, so each exchange
    // is counted at most once and records must come in the order in which they were asked.
    qsizetype next = 0;
    auto passOver = [&](const SimulatedLine::Exchange& exchange) {
        // A request the simulator never answered cannot have lost an answer, so it is passed over
        // without being counted.
        if (exchange.answer.isEmpty())
            return;
        if (exchange.droppedAfter)
            ++figures.answersLostInDrops;
        else
            ++figures.answersUnrecorded;
    };
    for (const PollRecord& record : records) {
        if (record.answer.isEmpty())
            continue;
        // With answers A, B, C sent and only A and C recorded, C is found two places on, and B is
        // then passed over as lost in a drop or unrecorded.
        qsizetype same = next;
        while (same < exchanges.size() && (exchanges[same].answer != record.answer ||
                                           exchanges[same].request != record.request))
            ++same;
        // No exchange fits, and next stays where it was, so a single bad record does not use up
        // the rest of the log. The exchange it garbled is still passed over later, so the same
        // fault can also show up as an unrecorded answer.
        if (same == exchanges.size()) {
            ++figures.mismatched;
            if (figures.firstMismatch.isEmpty())
                figures.firstMismatch = QString("the record of %1 (%2 -> %3) is not in the "
                                                "simulator's log")
                                            .arg(record.time.toString(Qt::ISODateWithMs),
                                                 record.request, record.answer);
            continue;
        }
        while (next < same)
            passOver(exchanges[next++]);
        ++figures.matched;
        ++next;
    }
    // What was sent after the last matching record still has to be counted.
    while (next < exchanges.size())
        passOver(exchanges[next++]);
}

// Everything in the folder counts as a lock file, hidden and system entries included, so the
// folder must hold nothing else.
QStringList LockFiles(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System |
                                  QDir::Hidden);
}

// Everything of one run: the port map, both lines, the monitor, the poll, and the clock.
class ReplugRun {
public:
    // Sets the clock going and works out how long lines stay up. A minutes value of 0 or less
    // keeps the default range; otherwise figures.cycles must already be set and above zero, since
    // the time is divided by it.
    ReplugRun(ReplugFigures& figures, int minutes)
        : figures_(figures)
        , monitorLine_("COM2", AddressList) {
        clock_.start();
        lockFolder_ = qEnvironmentVariable("ORVALE_LOCK_DIR");
        if (minutes > 0) {
            // A cycle is down for the longer of two downtimes, 3.4 s on average; the rest of its
            // share of the time is up.
            const qint64 meanDownMs = ShortestDownMs + 2 * (LongestDownMs - ShortestDownMs) / 3;
            // For 60 minutes and 300 cycles each cycle has 12 000 ms, 3400 of them down, which
            // leaves 8600 ms up on average. Drawing evenly from 2000 to 2 * 8600 - 2000 = 15 200
            // ms has just that mean. With 1 minute for 20 cycles the mean comes out at -400, and
            // the maximum falls back to 5000 ms, so the run takes longer than asked.
            const qint64 meanUpMs = qint64(minutes) * 60000 / figures.cycles - meanDownMs;
            longestUpMs_ = std::max(LongestUpMs, 2 * meanUpMs - ShortestUpMs);
        }
    }

    // Both lines up, the monitor on COM2 and the poll on COM1 answered; what failed, or nothing.
    QString Start() {
        if (!portMap_.IsValid())
            return "no temporary port map";
        // The line must be up before the window exists, because the window looks for its port as
        // it starts.
        if (!monitorLine_.WaitForLineUps(1))
            return "the monitor's simulator did not come up: " + monitorLine_.Complaint();
        // COM1 comes up after the window's probe, so the window picks COM2, the only line then.
        form_.emplace();
        form_->show();
        if (!form_->IsConnected || form_->lcom->currentText() != QLatin1String("COM2"))
            return "the monitor did not connect to COM2";
        form_->adr->setValue(MonitorAddress);
        WatchTicks();

        pollLine_.emplace("COM1", AddressList);
        if (!pollLine_->WaitForLineUps(1))
            return "the poll's simulator did not come up: " + pollLine_->Complaint();
        poll_.emplace(portMap_.ScratchFolder(), AddressList, AnswerTimeout);
        // Each try first takes in what the poll has written since the last one; without Read() the
        // records would never grow.
        if (!WaitUntil([&] {
                poll_->Read();
                return poll_->AnsweredSince({}).has_value();
            }))
            return "the poll recorded no answer: " + poll_->Complaint();
        // Fires each second while the event loop runs, which keeps the programs' output read even
        // though figures are stored only once a minute.
        QObject::connect(&sampler_, &QTimer::timeout, [this] { Sample(); });
        sampler_.start(1000);
        return {};
    }

    // Drops both lines, brings each back after its own downtime, and keeps them up for a while;
    // what failed, or nothing.
    QString Cycle(bool last) {
        // Taken before the toggles, so that the waits below ask for a new drop and are not
        // satisfied by one from an earlier cycle.
        const int monitorDrops = monitorLine_.drops;
        const int pollDrops = pollLine_->drops;
        monitorLine_.Toggle();
        pollLine_->Toggle();
        if (!monitorLine_.WaitForDrops(monitorDrops + 1) || !pollLine_->WaitForDrops(pollDrops + 1))
            return "a simulator did not drop its line";

        // Counted while both lines are down, for the same reason: only a return made in this cycle
        // may satisfy the wait for it. Both downtimes run from the moment both drops are
        // confirmed.
        const qsizetype monitorLineUps = monitorLine_.lineUps.size();
        const qsizetype pollLineUps = pollLine_->lineUps.size();
        const qint64 droppedAt = clock_.elapsed();
        const qint64 monitorDownMs = RandomMs(ShortestDownMs, LongestDownMs);
        const qint64 pollDownMs = RandomMs(ShortestDownMs, LongestDownMs);
        bool monitorBack = false;
        bool pollBack = false;
        // Taken once the drop is confirmed, so an answer recorded before it cannot pass as proof
        // that the poll recovered.
        const QDateTime pollDroppedAt = QDateTime::currentDateTime();
        // One wait serves both lines, because their downtimes overlap and either may end first.
        // The flags make each line return just once, for example the monitor's after 1200 ms and
        // the poll's after 4100 ms.
        const bool bothBack = WaitUntil(
            [&] {
                const qint64 down = clock_.elapsed() - droppedAt;
                if (!monitorBack && down >= monitorDownMs) {
                    BringBackMonitorLine(last);
                    monitorBack = true;
                }
                if (!pollBack && down >= pollDownMs) {
                    // The poll is a process of its own and can be frozen as a whole. The monitor
                    // cannot be held this way, since the signal would stop this run too; its timer
                    // is stopped instead.
                    BringBack(*pollLine_, last, [this](bool held) {
                        ::kill(pid_t(poll_->Pid()), held ? SIGSTOP : SIGCONT);
                    });
                    pollBack = true;
                }
                return monitorBack && pollBack;
            },
            std::chrono::milliseconds(LongestDownMs + PatienceMs));
        if (!bothBack)
            return "a line's return was not signalled in time";
        if (!monitorLine_.WaitForLineUps(monitorLineUps + 1) ||
            !pollLine_->WaitForLineUps(pollLineUps + 1))
            return "a simulator did not bring its line back: " +
                   (monitorLine_.Complaint() + ' ' + pollLine_->Complaint()).trimmed();
        // Each line has at least two entries here, the one from Start and the one just awaited. Up
        // to two changes are counted per cycle, which is why Report sets the number against twice
        // the completed cycles.
        for (const SimulatedLine* line : {&monitorLine_, &*pollLine_}) {
            const auto& ups = line->lineUps;
            figures_.newDevicePaths += ups[ups.size() - 1].device != ups[ups.size() - 2].device;
        }

        // The up-time is spent in the event loop, not asleep, because the window's ticks and the
        // sampler depend on it.
        RunEventLoop(std::chrono::milliseconds(RandomMs(ShortestUpMs, longestUpMs_)));
        const QString failure = MonitorBackFailure();
        if (!failure.isEmpty())
            return failure;
        if (!WaitUntil([&] {
                poll_->Read();
                return poll_->AnsweredSince(pollDroppedAt).has_value();
            }))
            return "the poll recorded no answer after its line came back";
        // Looked at only now, with both programs known to be back on their lines, when each should
        // hold exactly one lock.
        figures_.mostLockFiles =
            std::max(figures_.mostLockFiles, int(LockFiles(lockFolder_).size()));
        ++cyclesDone_;
        return {};
    }

    [[nodiscard]] Holdings PollHoldings() const { return HoldingsOf(poll_->Pid()); }

    // Waits, as long as the other steps, until both programs hold what they held after the
    // first cycle: what ends late ends.
    void SettleHoldings() {
        // Running out of time is no failure in itself: the figures are read afresh below, and
        // Problems reports them if they still differ.
        std::ignore = WaitUntil([&] {
            return PollHoldings() == figures_.pollAfterFirstCycle &&
                   HoldingsOf(0) == figures_.monitorAfterFirstCycle;
        });
        figures_.pollAtEnd = PollHoldings();
        figures_.monitorAtEnd = HoldingsOf(0);
    }

    // Ends the poll and closes the monitor's port, then looks at what they left.
    void Finish() {
        // Runs after a failed Start too. If the poll was never started there is nothing to
        // evaluate, and the figures keep their initial values.
        sampler_.stop();
        if (!poll_)
            return;
        Sample();
        // The order from here on is strict. Both programs must have ended their use of the lines
        // before the lock files and settings are looked at, and the simulators must still be
        // running then, because the settings vanish with their terminals.
        figures_.pollExitCode = poll_->Interrupt();
        figures_.errorBoxes = int(closer_.seen.size()) - 1; // the about box
        form_.reset();
        figures_.lockFilesLeft = LockFiles(lockFolder_);
        CheckTerminalSettings();
        monitorLine_.Stop();
        pollLine_->Stop();
        figures_.minutes = clock_.elapsed() / 60000.0;
        // Each comparison adds 0 or 1. The kinds are told apart by the text of the result, while
        // an answered record is one with a non-empty answer.
        const QList<PollRecord>& records = poll_->records;
        figures_.records = int(records.size());
        for (const PollRecord& record : records) {
            figures_.answered += !record.answer.isEmpty();
            figures_.missed += record.result == RecordKindText(RecordKind::NoAnswer);
            figures_.lineLost += record.result == RecordKindText(RecordKind::LineLost);
            figures_.noLine += record.result == RecordKindText(RecordKind::NoLine);
            figures_.lineBack += record.result == RecordKindText(RecordKind::LineBack);
            figures_.notSent += record.result == RecordKindText(RecordKind::NotSent);
        }
        figures_.unreadableRecords = int(poll_->unreadable.size());
        CheckSlots(records, figures_);
        CheckAnswers(records, pollLine_->exchanges, figures_);
        ExplainUnanswered(records, pollLine_->exchanges, figures_);
    }

private:
    qint64 RandomMs(qint64 shortest, qint64 longest) {
        // The upper bound of bounded() is exclusive, hence the added 1.
        return QRandomGenerator::global()->bounded(shortest, longest + 1);
    }

    // Stamps the return on both clocks before the line is toggled: the steady one for the time
    // until "connected!", the wall clock because the simulator stamps requests with it. On the
    // last cycle the times therefore include the hold while the line is marked.
    void BringBackMonitorLine(bool last) {
        monitorReturnedAt_ = clock_.elapsed();
        monitorReturnedWallMs_ = WallMs();
        awaitingConnected_ = true;
        BringBack(monitorLine_, last, [this](bool held) {
            if (held)
                form_->Timer1->stop();
            else
                form_->Timer1->start();
        });
    }

    // Settings no program would choose: what a program finds at its open it must put back at
    // its close, and raw 19200 baud, the line's own, would not show a program that leaves its
    // settings behind.
    static std::optional<termios> Mark(const QString& device) {
        const int descriptor = ::open(QFile::encodeName(device).constData(),
                                      O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0)
            return std::nullopt;
        std::optional<termios> settings = SettingsOf(descriptor);
        if (settings) {
            // The speed and all three flags differ from the line's raw 19200 baud, so a program
            // that leaves its own setup behind is caught by any of them.
            cfsetspeed(&*settings, B9600);
            settings->c_lflag |= ICANON | ECHO;
            settings->c_iflag |= IXON;
            if (tcsetattr(descriptor, TCSANOW, &*settings) != 0)
                settings.reset();
        }
        ::close(descriptor);
        // Read back through a fresh open, because tcsetattr reports success even if it applied
        // only part of the request. What the device really kept is what the later comparison must
        // use.
        return settings ? SettingsOf(device) : std::nullopt;
    }

    // Brings a line back. On the last return the program that reopens it is held meanwhile,
    // and the new line is marked before the program can open it: the only line whose settings
    // can be looked at after the program has closed it, since every other one vanished.
    void BringBack(SimulatedLine& line, bool last, const std::function<void(bool)>& hold) {
        // In ordinary cycles nothing is held, and waiting for the line to come up is left to
        // Cycle.
        if (!last) {
            line.Toggle();
            return;
        }
        hold(true);
        const qsizetype lineUps = line.lineUps.size();
        line.Toggle();
        // If the line does not come up, no mark is stored and the later check reports that it
        // could not be marked. The program is released in either case, so a failure here cannot
        // leave it stopped.
        if (line.WaitForLineUps(lineUps + 1))
            marked_[&line] = Mark(line.lineUps.last().device);
        hold(false);
    }

    // The monitor must show "connected!" and poll the new line within the up-time, or at
    // least within the patience.
    QString MonitorBackFailure() {
        // Waits for two independent signs: the tick handler clears awaitingConnected_, and the
        // simulator's log shows the first request on the newest line. Testing the flag first
        // afterwards tells which of the two was missing.
        const bool back = WaitUntil([&] {
            monitorLine_.Read();
            return !awaitingConnected_ && monitorLine_.lineUps.last().firstRequestWallMs >= 0;
        });
        if (awaitingConnected_)
            return "the monitor never showed \"connected!\" after its line came back";
        if (!back)
            return "the monitor sent nothing to its line after it came back";
        figures_.requestHeardMs << MsBetween(monitorReturnedWallMs_,
                                             monitorLine_.lineUps.last().firstRequestWallMs);
        return {};
    }

    // Connected after the window's own handler, so each tick is seen once it has run.
    void WatchTicks() {
        // Qt calls the slots of a signal in the order they were connected, so this one sees the
        // panel the window has just updated. With the timer as context object the connection ends
        // together with the window.
        QObject::connect(form_->Timer1, &QTimer::timeout, form_->Timer1, [this] {
            if (awaitingConnected_ && form_->StatusPanels[0]->text() == Connected) {
                // Only the first fitting tick after a return is measured, so the figure includes
                // the wait for that tick and cannot be finer than the timer's interval.
                figures_.connectedMs << clock_.elapsed() - monitorReturnedAt_;
                awaitingConnected_ = false;
            }
        });
    }

    // The figures of each minute, taken at its end.
    void Sample() {
        monitorLine_.Read();
        pollLine_->Read();
        poll_->Read();
        // Whole minutes passed against minutes stored: at 59 999 ms this is 0 <= 0 and nothing
        // happens, at 60 000 ms it is 1 <= 0 and the first minute is stored. A last, unfinished
        // minute gets no entry of its own.
        if (clock_.elapsed() / 60000 <= figures_.byMinute.size())
            return;
        ReplugMinute minute;
        const QList<PollRecord>& records = poll_->records;
        // Starts where the previous minute stopped, so each record falls into exactly one minute;
        // the cycles are split up the same way.
        for (qsizetype i = recordsCounted_; i < records.size(); ++i) {
            ++minute.records;
            minute.answered += !records[i].answer.isEmpty();
            minute.missed += records[i].result == RecordKindText(RecordKind::NoAnswer);
        }
        recordsCounted_ = records.size();
        minute.cycles = cyclesDone_ - cyclesCounted_;
        cyclesCounted_ = cyclesDone_;
        const qint64 pid = poll_->Pid();
        minute.pollDescriptors = ProcessFigures::OpenDescriptors(pid);
        minute.pollThreads = ProcessFigures::Threads(pid);
        minute.pollKiB = ProcessFigures::ResidentKiB(pid);
        // These figures cover this whole process, the run's own objects as well as the window.
        minute.monitorDescriptors = ProcessFigures::OpenDescriptors();
        minute.monitorThreads = ProcessFigures::Threads();
        minute.monitorKiB = ProcessFigures::ResidentKiB();
        figures_.byMinute << minute;
    }

    // A pseudo-terminal that has vanished keeps no settings to look at; the last line of each
    // simulator, marked before its program opened it, must be as marked once it closed it. And
    // the terminal this run was started from must be as it was.
    void CheckTerminalSettings() {
        QStringList found;
        bool kept = true;
        // The addresses serve as keys into marked_, so they must be those of the very objects
        // handed to BringBack.
        for (const auto& [line, program] :
             {std::pair{&*pollLine_, "poll's"}, std::pair{&monitorLine_, "monitor's"}}) {
            const std::optional<termios> marked = marked_.value(line);
            // A line without a mark compares as not the same, so terminalSettingsKept turns false
            // for it as well.
            const bool same = SameSettings(marked, SettingsOf(line->lineUps.last().device));
            found << QString("%1 last line %2")
                         .arg(program, !marked ? "could not be marked"
                                       : same  ? "as it found it"
                                               : "changed");
            kept = kept && same;
        }
        // Without a terminal on standard input there is nothing to compare, and that does not
        // count against the result.
        if (runTerminalSettings_) {
            const bool same = SameSettings(runTerminalSettings_, SettingsOf(STDIN_FILENO));
            found << QString("this run's terminal %1").arg(same ? "unchanged" : "changed");
            kept = kept && same;
        } else {
            found << "this run has no terminal";
        }
        figures_.terminalSettings = found.join("; ");
        figures_.terminalSettingsKept = kept;
    }

    // Only a reference, so the figures must outlive the run; RunReplug declares them first for
    // that reason.
    ReplugFigures& figures_;
    // Members are destroyed in reverse order, so the declaration order matters: the poll and the
    // window go before the simulators whose lines they use, and the port map goes last.
    TemporaryPortMap portMap_;
    ModalBoxCloser closer_;
    QString lockFolder_;
    QElapsedTimer clock_;
    // Read during construction, before either simulator is created, so that it shows the terminal
    // as the run found it.
    const std::optional<termios> runTerminalSettings_ = SettingsOf(STDIN_FILENO);
    SimulatedLine monitorLine_;
    // Optional because this line may only appear once the window has chosen its port.
    std::optional<SimulatedLine> pollLine_;
    // Filled only on the last return, with the settings read back after marking.
    QHash<const SimulatedLine*, std::optional<termios>> marked_;
    std::optional<TForm1> form_;
    std::optional<PollingCompanion> poll_;
    QTimer sampler_;
    qint64 longestUpMs_ = LongestUpMs;
    qint64 monitorReturnedAt_ = 0;
    qint64 monitorReturnedWallMs_ = 0;
    // True from a return of the monitor's line until the first tick that shows it connected.
    bool awaitingConnected_ = false;
    int cyclesDone_ = 0;
    int cyclesCounted_ = 0;
    qsizetype recordsCounted_ = 0;
};

QString HoldingsLine(const Holdings& first, const Holdings& end) {
    return QString("%1 after the first cycle, %2 at the end").arg(first.Text(), end.Text());
}

} // namespace

// Used for the text of both programs, in Problems and in Report.
QString Holdings::Text() const {
    return QString("%1 descriptors, %2 threads").arg(descriptors).arg(threads);
}

// The checks are independent and all of them run, so one text can name several faults; an empty
// one means the run passed.
QString ReplugFigures::Problems(qint64 backLimitMs) const {
    QStringList problems;
    // The failing cycle is the one after the last completed. A failed Start is therefore reported
    // as cycle 1.
    if (!firstFailure.isEmpty())
        problems << QString("cycle %1 of %2: %3").arg(completed + 1).arg(cycles).arg(firstFailure);
    if (answered == 0)
        problems << "the poll recorded no answer";
    if (slotsMissing + slotsDoubled + slotsUneven > 0)
        problems << QString("slots: %1 missing, %2 doubled, %3 without one record per address "
                            "(first: %4)")
                        .arg(slotsMissing)
                        .arg(slotsDoubled)
                        .arg(slotsUneven)
                        .arg(firstSlotProblem);
    // Each drop of the poll's line is one loss and one return.
    if (firstFailure.isEmpty() && (lineLost != completed || lineBack != completed))
        problems << QString("%1 cycles, but %2 \"line lost\" and %3 \"line back\" records")
                        .arg(completed)
                        .arg(lineLost)
                        .arg(lineBack);
    if (unreadableRecords > 0)
        problems << QString("%1 lines of the poll's file are no record").arg(unreadableRecords);
    if (mismatched > 0)
        problems << QString("%1 answered records differ from the simulator's log (first: %2)")
                        .arg(mismatched)
                        .arg(firstMismatch);
    if (answersUnrecorded > 0)
        problems
            << QString("%1 answers sent on a live line are in no record").arg(answersUnrecorded);
    if (Largest(connectedMs) > backLimitMs)
        problems << QString("\"connected!\" came %1 ms after a return").arg(Largest(connectedMs));
    if (Largest(requestHeardMs) > backLimitMs)
        problems << QString("the first request reached a returned line after %1 ms")
                        .arg(Largest(requestHeardMs));
    if (errorBoxes > 0)
        problems << QString("the monitor showed %1 error boxes").arg(errorBoxes);
    // Any difference counts, fewer descriptors or threads as well as more.
    if (!(pollAtEnd == pollAfterFirstCycle))
        problems << "the poll: " + HoldingsLine(pollAfterFirstCycle, pollAtEnd);
    if (!(monitorAtEnd == monitorAfterFirstCycle))
        problems << "the monitor: " + HoldingsLine(monitorAfterFirstCycle, monitorAtEnd);
    if (mostLockFiles > LockFilesWhileUp)
        problems << QString("%1 lock files at once").arg(mostLockFiles);
    if (!lockFilesLeft.isEmpty())
        problems << "lock files left: " + lockFilesLeft.join(", ");
    if (!terminalSettingsKept)
        problems << "terminal settings: " + terminalSettings;
    // A loss that came back counts as unanswered requests.
    if (pollExitCode != 3)
        problems << QString("the poll ended with exit code %1, not 3").arg(pollExitCode);
    return problems.join("; ");
}

// Each arg() fills the lowest-numbered marker left, so the calls must stay in the order of %1 to
// %32. The addresses and downtimes in the heading are plain text and have to be changed by hand
// along with the constants.
QString ReplugFigures::Report() const {
    QString report =
        QString("replug, %1 cycles of two lines with sensors 1, 3, 9, down 0.2-5 s each, "
                "%2 minutes\n"
                "  cycles completed    %3 (returns under a new device path: %4 of %5)\n"
                "  poll records        %6: answered %7, no answer %8, not sent %9; line lost "
                "%10, no line %11, line back %12\n"
                "  poll slots          %13: missing %14, doubled %15, without one record per "
                "address %16%17\n"
                "  answers vs simulator %18 match byte for byte, %19 differ; sent just before a "
                "drop %20, otherwise not recorded %21\n"
                "  poll exit code      %22\n"
                "  monitor back        return -> \"connected!\": median %23 ms, largest %24 ms; "
                "-> first request heard: median %25 ms, largest %26 ms; error boxes %27\n"
                "  poll                %28\n"
                "  monitor             %29\n"
                "  lock files          at most %30 at once with both lines up; left: %31\n"
                "  terminal settings   %32\n")
            .arg(cycles)
            .arg(minutes, 0, 'f', 1)
            .arg(completed)
            .arg(newDevicePaths)
            .arg(2 * completed)
            .arg(records)
            .arg(answered)
            .arg(missed)
            .arg(notSent)
            .arg(lineLost)
            .arg(noLine)
            .arg(lineBack)
            .arg(pollSlots)
            .arg(slotsMissing)
            .arg(slotsDoubled)
            .arg(slotsUneven)
            .arg(lastSlotCut ? QStringLiteral(" (the last cut short by the interrupt that ended "
                                              "the poll)")
                             : QString())
            .arg(matched)
            .arg(mismatched)
            .arg(answersLostInDrops)
            .arg(answersUnrecorded)
            .arg(pollExitCode)
            .arg(Median(connectedMs))
            .arg(Largest(connectedMs))
            .arg(Median(requestHeardMs))
            .arg(Largest(requestHeardMs))
            .arg(errorBoxes)
            .arg(HoldingsLine(pollAfterFirstCycle, pollAtEnd))
            .arg(HoldingsLine(monitorAfterFirstCycle, monitorAtEnd))
            .arg(mostLockFiles)
            .arg(lockFilesLeft.isEmpty() ? QStringLiteral("none") : lockFilesLeft.join(", "))
            .arg(terminalSettings);
    // One line for each request without an answer, with what the simulator saw of it.
    for (const QString& line : unanswered)
        report += "  no answer           " + line + '\n';
    // A run of less than a minute has no rows, so the table's heading is left out too.
    if (byMinute.isEmpty())
        return report;
    report += "  minute  records answered missed cycles | poll: fds threads  RSS KiB | monitor: "
              "fds threads  RSS KiB\n";
    for (qsizetype i = 0; i < byMinute.size(); ++i) {
        const ReplugMinute& m = byMinute[i];
        // The field widths line the numbers up under the heading above; a change to one needs the
        // same change in the other.
        report += QString("  %1 %2 %3 %4 %5 |       %6 %7 %8 |          %9 %10 %11\n")
                      .arg(i + 1, 6)
                      .arg(m.records, 7)
                      .arg(m.answered, 8)
                      .arg(m.missed, 6)
                      .arg(m.cycles, 6)
                      .arg(m.pollDescriptors, 3)
                      .arg(m.pollThreads, 7)
                      .arg(m.pollKiB, 8)
                      .arg(m.monitorDescriptors, 3)
                      .arg(m.monitorThreads, 7)
                      .arg(m.monitorKiB, 8);
    }
    return report;
}

// Each step runs only if the one before it returned an empty text, while Finish runs in every
// case, so that even a failed run ends its programs and reports what it saw.
ReplugFigures RunReplug(int cycles, int minutes) {
    ReplugFigures figures;
    figures.cycles = cycles;
    ReplugRun run(figures, minutes);
    figures.firstFailure = run.Start();
    for (int cycle = 0; cycle < cycles && figures.firstFailure.isEmpty(); ++cycle) {
        // The last cycle has to be known in advance, because only its lines are marked as they
        // return.
        figures.firstFailure = run.Cycle(cycle == cycles - 1);
        if (!figures.firstFailure.isEmpty())
            break;
        ++figures.completed;
        // The baseline is taken after one full drop and return, so that what the programs open
        // only on their first reconnection is not mistaken for a leak.
        if (cycle == 0) {
            figures.pollAfterFirstCycle = run.PollHoldings();
            figures.monitorAfterFirstCycle = HoldingsOf(0);
        }
    }
    // Without a completed cycle there is no baseline to wait for.
    if (figures.completed > 0)
        run.SettleHoldings();
    run.Finish();
    return figures;
}

} // namespace orvale
