/*
 * Runs a timed poll of one or more sensor addresses on a serial line and turns what happened into
 * records, a closing tally and an exit code. Slots keeps the timetable: it waits for each slot,
 * asks the addresses in turn, and deals with overrun slots and a lost line. Each record it makes
 * passes through PollRun::Keep, which feeds the outcome, the tally, the output, the publisher and
 * the observer in that order. The line must be opened before Go, and PollRun::End comes last
 * because it can still change the exit code. A false result from a step in Slots generally means
 * that the run stops, not that an error occurred.
 */
#include "session/PollLoop.h"

#include "diagnostics/Diagnostics.h"

#include <QCoreApplication>

namespace orvale {

namespace {

bool AnyAnswer(const QByteArray&) {
    return true;
}

} // namespace

// Missing and bad answers stick for the whole run, while lineDown_ follows the latest loss or
// return. A run whose line came back is therefore not a port failure, but its slots without a line
// still count as unanswered.
void Outcome::Note(const Exchange& exchange) {
    switch (exchange.event) {
    case Exchange::Event::Request:
        unanswered_ |= !exchange.answer;
        badAnswer_ |= IsBadAnswer(exchange);
        break;
    case Exchange::Event::NoLine:
    case Exchange::Event::NotSent:
        unanswered_ = true;
        break;
    case Exchange::Event::LineLost:
        lineDown_ = true;
        break;
    case Exchange::Event::LineBack:
        lineDown_ = false;
        break;
    }
}

// Only one code can be returned, so the order ranks them: a line down at the end hides bad
// answers, and a bad answer hides unanswered requests.
int Outcome::ExitCode() const {
    if (lineDown_)
        return ExitPort;
    if (badAnswer_)
        return ExitBadAnswer;
    if (unanswered_)
        return ExitUnanswered;
    return ExitSuccess;
}

void Tally::Note(const Exchange& exchange) {
    if (!start_.isValid())
        start_ = exchange.sentAt;
    // Losses and returns belong to the line and not to a sensor, so they return before the
    // counting by address below.
    switch (exchange.event) {
    case Exchange::Event::LineLost:
        ++losses_;
        // A second loss without a return between keeps the first time, so the downtime is measured
        // from when the line really went.
        if (!downSince_.isValid())
            downSince_ = exchange.sentAt;
        return;
    case Exchange::Event::LineBack:
        if (downSince_.isValid())
            downMs_ += downSince_.msecsTo(exchange.sentAt);
        downSince_ = {};
        return;
    default:
        break;
    }
    // Keeps the order in which addresses first appeared, which is the order of the tally's lines.
    if (!addresses_.contains(exchange.address))
        addresses_ << exchange.address;
    ++counts_[exchange.address][KindOf(exchange)];
}

// Looks up with find, since a const method cannot use the map's inserting operator[]; an address
// or kind never noted counts as 0.
qint64 Tally::Count(int address, RecordKind kind) const {
    const auto ofAddress = counts_.find(address);
    if (ofAddress == counts_.end())
        return 0;
    const auto ofKind = ofAddress->second.find(kind);
    return ofKind == ofAddress->second.end() ? 0 : ofKind->second;
}

// The run's span, then per address its share of good answers and its counts that are not zero
// (in the order of Shown), then the line's losses if it was lost. Each slot gives each address
// one record: the most records of an address are the run's slots.
QStringList Tally::Lines(const QDateTime& end) const {
    static constexpr RecordKind Shown[] = {RecordKind::Answer,      RecordKind::CheckError,
                                           RecordKind::SensorFault, RecordKind::SeveralAnswers,
                                           RecordKind::NoAnswer,    RecordKind::NoLine,
                                           RecordKind::NotSent};
    const QString clock = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    QStringList lines;
    qint64 slotCount = 0;
    for (const int address : addresses_) {
        QStringList counts;
        qint64 records = 0;
        for (const RecordKind kind : Shown) {
            const qint64 count = Count(address, kind);
            records += count;
            if (count > 0)
                counts << QStringLiteral("%1 %2").arg(count).arg(RecordKindText(kind));
        }
        slotCount = std::max(slotCount, records);
        // With 8 good answers and 2 missing ones, records is 10 and the line starts with "80.0 %
        // ok".
        lines << (records == 0 ? QStringLiteral("address %1: no record").arg(address)
                               : QStringLiteral("address %1: %2 % ok; %3")
                                     .arg(address)
                                     .arg(100.0 * double(Count(address, RecordKind::Answer)) /
                                              double(records),
                                          0, 'f', 1)
                                     .arg(counts.join(u", ")));
    }
    // Goes in front only now because the slot count is known after all addresses are summed. A run
    // without any record shows its end as its start too.
    lines.prepend(QStringLiteral("run %1 to %2, %3 slots")
                      .arg(start_.isValid() ? start_.toString(clock) : end.toString(clock),
                           end.toString(clock))
                      .arg(slotCount));
    // A line still down has no return to close its last gap, so that gap is counted up to the end
    // of the run.
    const qint64 down = downMs_ + (downSince_.isValid() ? downSince_.msecsTo(end) : 0);
    if (losses_ > 0)
        lines << QStringLiteral("line lost %1 %2, down %3 s")
                     .arg(losses_)
                     .arg(losses_ == 1 ? QStringLiteral("time") : QStringLiteral("times"))
                     .arg(double(down) / 1000, 0, 'f', 1);
    return lines;
}

bool PollRun::Start(const QString& port) {
    output.emplace(options.format, options.outFormat, options.out);
    return OpenLine(port);
}

// A port that does not open is noted as a lost line, so ExitCode reports the port even though no
// record was made.
bool PollRun::OpenLine(const QString& port) {
    if (line.Open(port))
        return true;
    outcome.NoteLineLost();
    return false;
}

Frame PollRun::Request(int address) const {
    // The result is dereferenced without a test: the command and address must already be known to
    // form a request.
    return *FormRequest(options.command.code, address, options.ticked);
}

Exchange PollRun::Record(int address, const Frame& request, const LineSession::Reply& reply) const {
    Exchange exchange = Event(Exchange::Event::Request, address, reply.sentAt);
    exchange.request = request;
    exchange.latencyMs = reply.latencyMs;
    // For any other end the answer stays empty, which is what Outcome::Note counts as unanswered.
    if (reply.end == LineSession::End::Answered)
        exchange.answer =
            DecodeDelivery({reinterpret_cast<const std::uint8_t*>(reply.bytes.constData()),
                            std::size_t(reply.bytes.size())});
    return exchange;
}

Exchange PollRun::Event(Exchange::Event event, int address, const QDateTime& time) const {
    Exchange exchange;
    exchange.sentAt = time;
    exchange.port = line.Port();
    exchange.device = line.Device();
    exchange.address = address;
    exchange.command = options.command.name;
    exchange.event = event;
    // The reason is worked out at this moment from whether the device still exists, so the event
    // should be made right when the loss is noticed.
    if (event == Exchange::Event::LineLost)
        exchange.reason = line.LossReason();
    return exchange;
}

// Counts the exchange before writing it, so the tally and exit code include a record whose write
// failed. A failed write skips the publisher and observer; a failed publish still reaches the
// observer and is returned afterwards.
bool PollRun::Keep(const Exchange& exchange) {
    outcome.Note(exchange);
    tally.Note(exchange);
    if (output && !output->Write(exchange))
        return false;
    const bool queued = !publisher || publisher->Publish(exchange);
    if (observer)
        observer(exchange);
    return queued;
}

bool PollRun::FinishOutput() {
    return !output || output->Finish([this] { return interruption.Requested(); });
}

void PollRun::SayTally() const {
    for (const QString& text : tally.Lines(QDateTime::currentDateTime()))
        ReportDiagnostic(QStringLiteral("%1: %2").arg(line.Port(), text));
}

bool PollRun::StartPublishing(const std::optional<MqttSettings>& settings) {
    if (!settings)
        return true;
    publisher = std::make_unique<MqttPublisher>(*settings);
    // Signals reach Interruption through a socket notifier, which needs the event loop. Without
    // processEvents here, Requested would not change while the publisher's start keeps control.
    const auto interrupted = [this] {
        QCoreApplication::processEvents();
        return interruption.Requested();
    };
    if (const std::optional<QString> refusal = publisher->Start(interrupted)) {
        ReportDiagnostic(*refusal);
        return false;
    }
    return true;
}

// The tally is told before the publisher finishes. If that finish fails, ExitOutput replaces
// whatever code the run had earned.
int PollRun::End(int exitCode) {
    SayTally();
    const bool published = !publisher || publisher->Finish();
    return published ? exitCode : ExitOutput;
}

// For a loss that ends the run: it is told, and counted in the outcome and tally, but no record
// goes to the output or publisher.
void PollRun::ReportLineLost() {
    ReportDiagnostic(QStringLiteral("%1 (%2): the line was lost").arg(line.Port(), line.Device()));
    outcome.NoteLineLost();
    tally.Note(Event(Exchange::Event::LineLost));
}

LineSession::AnswerTest AnswerOf(int address) {
    return [address](const QByteArray& delivery) {
        // The size is tested first because both leading bytes are read. Address 0 accepts a sender
        // of any address; address 3 accepts only deliveries whose second byte is 3.
        return delivery.size() >= 2 && std::uint8_t(delivery[0]) == StartByte &&
               (address == 0 || std::uint8_t(delivery[1]) == address);
    };
}

// With one address any delivery is its answer, even a garbled one, which can then be recorded as
// bad. With several, the empty test makes AskEveryAddress choose one per address. The size is read
// from the member, as the parameter has been moved from, so addresses_ must be declared before
// isAnswer_.
Slots::Slots(PollRun& run, QList<int> addresses, const Schedule& schedule)
    : run_(run)
    , addresses_(std::move(addresses))
    , schedule_(schedule)
    , isAnswer_(addresses_.size() > 1 ? LineSession::AnswerTest() : AnyAnswer) {}

int Slots::Go() {
    AskEverySlot();
    // Also after a record could not be kept: the records handed to the output before it are
    // written, as the screen and --out promise.
    const bool written = run_.FinishOutput();
    return failed_ || !written ? ExitOutput : run_.outcome.ExitCode();
}

// Slot n is due at n times Every(), counted from the start and not from the previous slot, so
// delays do not add up. With a slot every 1000 ms and a duration of 2500 ms, slots start at 0,
// 1000 and 2000; the wait for the fourth ends at 2500, where Due ends the run.
void Slots::AskEverySlot() {
    clock_.start();
    startedAt_ = QDateTime::currentDateTime();
    for (qint64 slot = 0; !schedule_.count || slot < *schedule_.count; ++slot) {
        // A run with a duration lasts that long, even when its last slot came earlier.
        const qint64 start = slot * Every();
        if (!WaitUntil(schedule_.duration ? std::min<qint64>(start, schedule_.duration->count())
                                          : start) ||
            !Due(slot))
            break;
        if (Paused())
            continue;
        // Slots that passed completely while an earlier one was still busy are recorded as not
        // sent, at their planned times. If slot 0 took 3500 ms at 1000 ms a slot, current is 3:
        // slots 1 and 2 are recorded so, and slot 3 is asked at once, late.
        const qint64 current = clock_.elapsed() / Every();
        for (; slot < current && Due(slot); ++slot) {
            if (!KeepForEveryAddress(Exchange::Event::NotSent, startedAt_.addMSecs(slot * Every())))
                return;
        }
        // Skipping may have moved the slot past the run's end, so it is tested again before
        // asking.
        if (!Due(slot) || !AskEveryAddress())
            return;
    }
}

// Whether the slot is one of the run's.
bool Slots::Due(qint64 slot) const {
    if (schedule_.count && slot >= *schedule_.count)
        return false;
    // The duration itself is excluded: at 1000 ms a slot, 3000 ms hold slots 0, 1 and 2, not the
    // one due at exactly 3000.
    return !schedule_.duration || slot * Every() < schedule_.duration->count();
}

bool Slots::Keep(const Exchange& exchange) {
    // Each call overwrites failed_, so callers must stop at the first false; a later success would
    // hide the failure from Go.
    failed_ = !run_.Keep(exchange);
    return !failed_;
}

bool Slots::KeepForEveryAddress(Exchange::Event event, const QDateTime& time) {
    for (const int address : addresses_) {
        if (!Keep(run_.Event(event, address, time)))
            return false;
    }
    return true;
}

// False when the run must stop.
bool Slots::LineLost() {
    if (!schedule_.reconnect) {
        run_.ReportLineLost();
        return false;
    }
    const Exchange lost = run_.Event(Exchange::Event::LineLost);
    ReportDiagnostic(QStringLiteral("%1 (%2): the line was lost (%3); trying it again every %4 s")
                         .arg(lost.port, lost.device, lost.reason)
                         .arg(ReopenInterval.count() / 1000));
    return Keep(lost);
}

// True means that the run goes on, not that the line is back; false means only that the record
// could not be kept. Call it only while the line is lost, since LineSession::TryReopen also
// returns true for an open line and a false "line back" would be recorded.
bool Slots::TryReopen() {
    if (!run_.line.TryReopen())
        return true;
    ReportDiagnostic(
        QStringLiteral("%1 (%2): the line is back").arg(run_.line.Port(), run_.line.Device()));
    return Keep(run_.Event(Exchange::Event::LineBack));
}

// Waits until the given time of the run, trying a lost line again meanwhile; false when the
// run must stop.
bool Slots::WaitUntil(qint64 time) {
    for (qint64 left = time - clock_.elapsed(); left > 0; left = time - clock_.elapsed()) {
        // Read before the wait, so a line lost during it is first reported by LineLost and tried
        // again only on a later pass.
        const bool down = run_.line.LineLost();
        // While the line is down the wait is cut to the next try: with 2500 ms left and 1000 ms
        // until the try, it idles 1000 ms, tries, and works out the rest anew.
        const auto end = run_.line.Idle(
            down ? std::min(milliseconds(left), run_.line.UntilNextTry()) : milliseconds(left));
        if (end == LineSession::End::Interrupted)
            return false;
        if (end == LineSession::End::LineLost && !LineLost())
            return false;
        if (down && !TryReopen())
            return false;
    }
    return true;
}

bool Slots::AskEveryAddress() {
    if (run_.line.LineLost() && !TryReopen())
        return false;
    for (const int address : addresses_) {
        // Tested for each address, as the line can go in mid-slot; the remaining addresses then
        // each get a record, which keeps one record per address and slot.
        if (run_.line.LineLost()) {
            if (!Keep(run_.Event(Exchange::Event::NoLine, address)))
                return false;
            continue;
        }
        // The run ends at its duration, also while an answer is awaited.
        milliseconds wait = run_.options.timeout;
        if (schedule_.duration)
            wait = std::min(wait, milliseconds(std::max<qint64>(0, schedule_.duration->count() -
                                                                       clock_.elapsed())));
        if (wait.count() == 0)
            return false;
        const Frame request = run_.Request(address);
        // With several sensors the test is bound to the address asked, so a late answer from the
        // previous sensor is noted as stray and not taken for this one's.
        const auto reply = run_.line.Ask(request, wait, isAnswer_ ? isAnswer_ : AnswerOf(address));
        if (reply.end == LineSession::End::LineLost) {
            // The loss is recorded before the address's own record, so that readers see the line
            // go down before the first "no line".
            if (!LineLost() || !Keep(run_.Event(Exchange::Event::NoLine, address)))
                return false;
            continue;
        }
        // A timeout shortened by the run's end says nothing about the sensor. With 200 ms left of
        // a 500 ms timeout, silence ends the run without a "no answer" record.
        if (reply.end == LineSession::End::Interrupted ||
            (reply.end == LineSession::End::TimedOut && wait < run_.options.timeout))
            return false;
        if (!Keep(run_.Record(address, request, reply)))
            return false;
        // The hang-up can come in the same pass of the event loop as the answer before it.
        if (run_.line.LineLost() && !LineLost())
            return false;
    }
    return true;
}

QString PortHelp() {
    return QStringLiteral("A COM name (COM1 ... through the port map) or a device path, as the "
                          "monitor opens it.");
}

void AddAddressOption(CommandParser& parser) {
    parser.AddOption(QStringLiteral("address"), QStringLiteral("list"),
                     QStringLiteral("The sensor's address, 0..254; 0 reaches any sensor "
                                    "(default 0). Several sensors on one line: a list such as "
                                    "1,3,9 or 1-5, asked in turn."),
                     QStringLiteral("0"));
}

void AddEveryOption(CommandParser& parser) {
    parser.AddOption(QStringLiteral("every"), QStringLiteral("duration"),
                     QStringLiteral("Time from one request to the next (default 1s)."),
                     QStringLiteral("1s"));
}

// The help text describes what LineLost, TryReopen and AskEveryAddress do, so a change to those
// must be carried over here.
void AddReconnectFlag(CommandParser& parser) {
    parser.AddFlag(QStringLiteral("reconnect"),
                   QStringLiteral("Go on when the line is lost: a \"line lost\" record with the "
                                  "reason, a \"no line\" record for each address of each slot "
                                  "while it is down, the port opened again by its name at most "
                                  "once a second, and a \"line back\" record when it is. Exit "
                                  "code 2 only when the line is down at the end."));
}

// Refuses a slot shorter than the worst case of every address timing out. Three addresses at 500
// ms need 1500 ms, so 1000 ms is refused, and the message offers 1500 ms or a timeout of 1000 / 3
// = 333 ms, rounded down so that it fits. A single address is let through; if it overruns,
// AskEverySlot records the missed slots.
void CheckSlotFits(const QList<int>& addresses, milliseconds timeout, milliseconds every) {
    const qint64 needed = addresses.size() * timeout.count();
    if (addresses.size() < 2 || every.count() >= needed)
        return;
    throw UsageError(QStringLiteral("--every %1ms is too short for %2 addresses that may each wait "
                                    "--timeout %3ms: %2 x %3ms = %4ms; make --every at least "
                                    "%4ms or --timeout at most %5ms")
                         .arg(every.count())
                         .arg(addresses.size())
                         .arg(timeout.count())
                         .arg(needed)
                         .arg(every.count() / addresses.size()));
}

} // namespace orvale
