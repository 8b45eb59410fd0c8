#pragma once

#include "mqtt/MqttPublisher.h"
#include "options/ExitCodes.h"
#include "records/RecordOutput.h"
#include "session/Interruption.h"
#include "session/LineSession.h"
#include "session/RequestOptions.h"

#include <QElapsedTimer>

#include <functional>
#include <map>
#include <memory>

namespace orvale {

inline constexpr milliseconds DefaultTimeout{500};
inline constexpr milliseconds LongestEvery = std::chrono::hours(24);

// What the run met, for the exit code.
class Outcome {
public:
    void Note(const Exchange& exchange);
    void NoteUnanswered() { unanswered_ = true; }
    void NoteLineLost() { lineDown_ = true; }
    [[nodiscard]] int ExitCode() const;

private:
    bool lineDown_ = false;
    bool badAnswer_ = false;
    bool unanswered_ = false;
};

// What the records of a run held, for the summary at its end: each address's results, and how
// often and how long the line was down (from "line lost" to "line back", or to the end).
class Tally {
public:
    explicit Tally(QList<int> addresses = {})
        : addresses_(std::move(addresses)) {}

    void Note(const Exchange& exchange);
    // The run's start, end and slots; a line for each address; one for the line if it was lost.
    [[nodiscard]] QStringList Lines(const QDateTime& end) const;

private:
    [[nodiscard]] qint64 Count(int address, RecordKind kind) const;

    QList<int> addresses_;
    std::map<int, std::map<RecordKind, qint64>> counts_;
    qint64 losses_ = 0;
    qint64 downMs_ = 0;
    QDateTime downSince_;
    QDateTime start_; // of the first record
};

// Everything a request-sending command needs, set up in the order that leaves no trace on a
// usage error: the options, then --out, then the port.
struct PollRun {
    explicit PollRun(RequestOptions requestOptions)
        : options(std::move(requestOptions)) {}

    RequestOptions options;
    Interruption interruption;
    LineSession line{interruption};
    std::optional<RecordOutput> output;
    std::unique_ptr<MqttPublisher> publisher;
    // Sees every record after it was written and published.
    std::function<void(const Exchange&)> observer;
    Outcome outcome;
    Tally tally;

    // Makes the record output, then opens the port; false when the port does not open, with
    // the reason on standard error.
    [[nodiscard]] bool Start(const QString& port);
    // The port alone, for a run whose records go only to the observer.
    [[nodiscard]] bool OpenLine(const QString& port);

    [[nodiscard]] Frame Request(int address) const;
    [[nodiscard]] Exchange Record(int address, const Frame& request,
                                  const LineSession::Reply& reply) const;
    // A record of what the line did, or of an address's request that could not go out.
    [[nodiscard]] Exchange Event(Exchange::Event event, int address = 0,
                                 const QDateTime& time = QDateTime::currentDateTime()) const;
    // False when the record could not be kept: the run must stop.
    [[nodiscard]] bool Keep(const Exchange& exchange);
    // Waits for the records kept to be written (see RecordOutput::Finish); false when some were
    // not: the run ends with ExitOutput.
    [[nodiscard]] bool FinishOutput();
    void ReportLineLost();
    // The tally on standard error, as poll and watch end.
    void SayTally() const;
    // With settings, starts publishing to the broker; false when it refused at the start, with
    // the reason said. Called once the port is open: a port held by another run is refused as
    // such, before the queue's lock that such a run holds too.
    [[nodiscard]] bool StartPublishing(const std::optional<MqttSettings>& settings);
    // The run's end: its summary per address, and at most MqttEndWait for the broker to take
    // what waits. The run's exit code, ExitOutput when the queue's bound dropped records.
    [[nodiscard]] int End(int exitCode);
};

// An answer that starts with B5 and carries the address asked (any address for 0).
[[nodiscard]] LineSession::AnswerTest AnswerOf(int address);

struct Schedule {
    std::optional<int> count; // slots
    milliseconds every{1000};
    std::optional<milliseconds> duration;
    bool reconnect = false;
    // Slots that come while this says so are skipped: nothing sent, nothing recorded.
    std::function<bool()> paused;
};

// Slots at a steady pace from the start; in each, a request to every address in turn, the next
// as soon as the previous answer has come or its timeout passed, and a record for each address.
// A slot whose time passed while the program could not send (stopped, or a slot that ran long)
// is not sent late: it gets "not sent" records. With reconnect, a lost line is tried again and
// its slots get "no line" records until it is back.
class Slots {
public:
    Slots(PollRun& run, QList<int> addresses, const Schedule& schedule);

    // Runs the schedule to its end, Ctrl-C or a lost line without reconnect; the exit code.
    [[nodiscard]] int Go();

private:
    [[nodiscard]] qint64 Every() const { return schedule_.every.count(); }
    // The slots until the schedule's end, Ctrl-C, a lost line or a record that could not be kept.
    void AskEverySlot();
    [[nodiscard]] bool Due(qint64 slot) const;
    [[nodiscard]] bool Paused() const { return schedule_.paused && schedule_.paused(); }
    [[nodiscard]] bool Keep(const Exchange& exchange);
    [[nodiscard]] bool KeepForEveryAddress(Exchange::Event event, const QDateTime& time);
    [[nodiscard]] bool LineLost();
    [[nodiscard]] bool TryReopen();
    [[nodiscard]] bool WaitUntil(qint64 time);
    [[nodiscard]] bool AskEveryAddress();

    PollRun& run_;
    const QList<int> addresses_;
    const Schedule schedule_;
    const LineSession::AnswerTest isAnswer_; // empty: each address's own test
    QElapsedTimer clock_;
    QDateTime startedAt_;
    bool failed_ = false;
};

// The options that poll and watch share.
[[nodiscard]] QString PortHelp();
void AddAddressOption(CommandParser& parser);
void AddEveryOption(CommandParser& parser);
void AddReconnectFlag(CommandParser& parser);
// Each address may wait the whole timeout; a slot that cannot hold them all would leave every
// later slot late. Throws UsageError then.
void CheckSlotFits(const QList<int>& addresses, milliseconds timeout, milliseconds every);

} // namespace orvale
