// send, poll and scan: requests on the line and a record for each.

#include "CommandLine.h"
#include "Commands.h"
#include "Interruption.h"
#include "LineSession.h"
#include "Messages.h"
#include "MqttPublisher.h"
#include "RecordOutput.h"

#include <QElapsedTimer>

namespace orvale {

namespace {

constexpr milliseconds DefaultTimeout{500};
constexpr milliseconds DefaultScanTimeout{200};
constexpr milliseconds LongestEvery = std::chrono::hours(24);
constexpr milliseconds LongestDuration = std::chrono::hours(24 * 366);
constexpr int ProgressBarWidth = 30;

// What the run met, for the exit code.
class Outcome {
public:
    void Note(const Exchange& exchange) {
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
    void NoteUnanswered() { unanswered_ = true; }
    void NoteLineLost() { lineDown_ = true; }

    [[nodiscard]] int ExitCode() const {
        if (lineDown_)
            return ExitPort;
        if (badAnswer_)
            return ExitBadAnswer;
        if (unanswered_)
            return ExitUnanswered;
        return ExitSuccess;
    }

private:
    bool lineDown_ = false;
    bool badAnswer_ = false;
    bool unanswered_ = false;
};

// Everything a request-sending command needs, set up in the order that leaves no trace on a
// usage error: the options, then --out, then the port.
struct Run {
    explicit Run(RequestOptions requestOptions)
        : options(std::move(requestOptions)) {}

    RequestOptions options;
    Interruption interruption;
    LineSession line{interruption};
    std::optional<RecordOutput> output;
    std::unique_ptr<MqttPublisher> publisher;
    Outcome outcome;

    // False when the port does not open; the reason is on standard error.
    [[nodiscard]] bool Start(const QString& port) {
        output.emplace(options.format, options.outFormat, options.out);
        if (line.Open(port))
            return true;
        outcome.NoteLineLost();
        return false;
    }

    [[nodiscard]] Frame Request(int address) const {
        return *FormRequest(options.command.code, address, options.ticked);
    }

    [[nodiscard]] Exchange Record(int address, const Frame& request,
                                  const LineSession::Reply& reply) const {
        Exchange exchange = Event(Exchange::Event::Request, address, reply.sentAt);
        exchange.request = request;
        exchange.latencyMs = reply.latencyMs;
        if (reply.end == LineSession::End::Answered)
            exchange.answer =
                DecodeAnswer({reinterpret_cast<const std::uint8_t*>(reply.bytes.constData()),
                              std::size_t(reply.bytes.size())});
        return exchange;
    }

    // A record of what the line did, or of an address's request that could not go out.
    [[nodiscard]] Exchange Event(Exchange::Event event, int address = 0,
                                 const QDateTime& time = QDateTime::currentDateTime()) const {
        Exchange exchange;
        exchange.sentAt = time;
        exchange.port = line.Port();
        exchange.device = line.Device();
        exchange.address = address;
        exchange.command = options.command.name;
        exchange.event = event;
        if (event == Exchange::Event::LineLost)
            exchange.reason = line.LossReason();
        return exchange;
    }

    // False when the record could not be kept: the run must stop.
    [[nodiscard]] bool Keep(const Exchange& exchange) {
        outcome.Note(exchange);
        if (!output->Write(exchange))
            return false;
        if (publisher)
            publisher->Publish(exchange);
        return true;
    }

    void ReportLineLost() {
        Complain(QStringLiteral("%1 (%2): the line was lost").arg(line.Port(), line.Device()));
        outcome.NoteLineLost();
    }
};

bool AnyAnswer(const QByteArray&) {
    return true;
}

// An answer that starts with B5 and carries the address asked (any address for 0).
LineSession::AnswerTest AnswerOf(int address) {
    return [address](const QByteArray& delivery) {
        return delivery.size() >= 2 && std::uint8_t(delivery[0]) == StartByte &&
               (address == 0 || std::uint8_t(delivery[1]) == address);
    };
}

struct Schedule {
    std::optional<int> count; // slots
    milliseconds every{1000};
    std::optional<milliseconds> duration;
    bool reconnect = false;
};

// Slots at a steady pace from the start; in each, a request to every address in turn, the next
// as soon as the previous answer has come or its timeout passed, and a record for each address.
// A slot whose time passed while the program could not send (stopped, or a slot that ran long)
// is not sent late: it gets "not sent" records. With reconnect, a lost line is tried again and
// its slots get "no line" records until it is back.
class Slots {
public:
    Slots(Run& run, QList<int> addresses, const Schedule& schedule)
        : run_(run)
        , addresses_(std::move(addresses))
        , schedule_(schedule)
        , isAnswer_(addresses_.size() > 1 ? LineSession::AnswerTest() : AnyAnswer) {}

    [[nodiscard]] int Go() {
        clock_.start();
        startedAt_ = QDateTime::currentDateTime();
        for (qint64 slot = 0; !schedule_.count || slot < *schedule_.count; ++slot) {
            // A run with a duration lasts that long, even when its last slot came earlier.
            const qint64 start = slot * Every();
            if (!WaitUntil(schedule_.duration ? std::min<qint64>(start, schedule_.duration->count())
                                              : start) ||
                !Due(slot))
                break;
            const qint64 current = clock_.elapsed() / Every();
            for (; slot < current && Due(slot); ++slot) {
                if (!KeepForEveryAddress(Exchange::Event::NotSent,
                                         startedAt_.addMSecs(slot * Every())))
                    return ExitOutput;
            }
            if (!Due(slot) || !AskEveryAddress())
                break;
        }
        return failed_ ? ExitOutput : run_.outcome.ExitCode();
    }

private:
    [[nodiscard]] qint64 Every() const { return schedule_.every.count(); }

    // Whether the slot is one of the run's.
    [[nodiscard]] bool Due(qint64 slot) const {
        if (schedule_.count && slot >= *schedule_.count)
            return false;
        return !schedule_.duration || slot * Every() < schedule_.duration->count();
    }

    [[nodiscard]] bool Keep(const Exchange& exchange) {
        failed_ = !run_.Keep(exchange);
        return !failed_;
    }

    [[nodiscard]] bool KeepForEveryAddress(Exchange::Event event, const QDateTime& time) {
        for (const int address : addresses_) {
            if (!Keep(run_.Event(event, address, time)))
                return false;
        }
        return true;
    }

    // False when the run must stop.
    [[nodiscard]] bool LineLost() {
        if (!schedule_.reconnect) {
            run_.ReportLineLost();
            return false;
        }
        const Exchange lost = run_.Event(Exchange::Event::LineLost);
        Complain(QStringLiteral("%1 (%2): the line was lost (%3); trying it again every %4 s")
                     .arg(lost.port, lost.device, lost.reason)
                     .arg(ReopenInterval.count() / 1000));
        return Keep(lost);
    }

    [[nodiscard]] bool TryReopen() {
        if (!run_.line.TryReopen())
            return true;
        Complain(
            QStringLiteral("%1 (%2): the line is back").arg(run_.line.Port(), run_.line.Device()));
        return Keep(run_.Event(Exchange::Event::LineBack));
    }

    // Waits until the given time of the run, trying a lost line again meanwhile; false when the
    // run must stop.
    [[nodiscard]] bool WaitUntil(qint64 time) {
        for (qint64 left = time - clock_.elapsed(); left > 0; left = time - clock_.elapsed()) {
            const bool down = run_.line.LineLost();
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

    [[nodiscard]] bool AskEveryAddress() {
        if (run_.line.LineLost() && !TryReopen())
            return false;
        for (const int address : addresses_) {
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
            const auto reply =
                run_.line.Ask(request, wait, isAnswer_ ? isAnswer_ : AnswerOf(address));
            if (reply.end == LineSession::End::LineLost) {
                if (!LineLost() || !Keep(run_.Event(Exchange::Event::NoLine, address)))
                    return false;
                continue;
            }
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

    Run& run_;
    const QList<int> addresses_;
    const Schedule schedule_;
    const LineSession::AnswerTest isAnswer_; // empty: each address's own test
    QElapsedTimer clock_;
    QDateTime startedAt_;
    bool failed_ = false;
};

int ParseAddress(const CommandParser& parser, const QString& name) {
    return ParseNumber(QStringLiteral("--") + name, parser.Value(name), 0, 254);
}

void AddAddressOption(CommandParser& parser) {
    parser.AddOption(QStringLiteral("address"), QStringLiteral("list"),
                     QStringLiteral("The sensor's address, 0..254; 0 reaches any sensor "
                                    "(default 0). Several sensors on one line: a list such as "
                                    "1,3,9 or 1-5, asked in turn."),
                     QStringLiteral("0"));
}

// Each address may wait the whole timeout; a slot that cannot hold them all would leave every
// later slot late.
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

const QString PortHelp = QStringLiteral("A COM name (COM1 ... through the port map) or a device "
                                        "path, as the monitor opens it.");

QString ProgressBar(int done, int total, int found) {
    const int filled = total > 0 ? done * ProgressBarWidth / total : ProgressBarWidth;
    return QStringLiteral("scan [%1%2] %3/%4, found %5")
        .arg(QString(filled, u'#'), QString(ProgressBarWidth - filled, u' '))
        .arg(done)
        .arg(total)
        .arg(found);
}

} // namespace

int RunSend(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("send"),
                         QStringLiteral("Sends one request and shows its decoded answer."));
    parser.AddArgument(QStringLiteral("PORT"), PortHelp);
    AddAddressOption(parser);
    AddRequestOptions(parser, DefaultTimeout);
    parser.Parse(arguments);
    Run run(ReadRequestOptions(parser));
    const QList<int> addresses = ParseAddresses(parser.Value(QStringLiteral("address")));
    if (!run.Start(parser.Argument(0)))
        return run.outcome.ExitCode();
    Schedule once;
    once.count = 1;
    return Slots(run, addresses, once).Go();
}

int RunPoll(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("poll"),
                         QStringLiteral("Sends a request every --every until --count requests "
                                        "were sent, --duration passed or Ctrl-C, with a record "
                                        "for each. With several addresses, each slot asks them "
                                        "in turn, with a record for each. A slot whose time "
                                        "passed while the program could not send (it was "
                                        "stopped) is not sent late: it is recorded as \"not "
                                        "sent\"."));
    parser.AddArgument(QStringLiteral("PORT"), PortHelp);
    AddAddressOption(parser);
    AddRequestOptions(parser, DefaultTimeout);
    parser.AddOption(QStringLiteral("every"), QStringLiteral("duration"),
                     QStringLiteral("Time from one request to the next (default 1s)."),
                     QStringLiteral("1s"));
    parser.AddOption(QStringLiteral("count"), QStringLiteral("n"),
                     QStringLiteral("Stop after this many slots (requests to every address)."));
    parser.AddOption(QStringLiteral("duration"), QStringLiteral("duration"),
                     QStringLiteral("Stop after this time, also while an answer is awaited."));
    parser.AddFlag(QStringLiteral("reconnect"),
                   QStringLiteral("Go on when the line is lost: a \"line lost\" record with the "
                                  "reason, a \"no line\" record for each address of each slot "
                                  "while it is down, the port opened again by its name at most "
                                  "once a second, and a \"line back\" record when it is. Exit "
                                  "code 2 only when the line is down at the end."));
    AddMqttOptions(parser);
    parser.Parse(arguments);
    Run run(ReadRequestOptions(parser));
    const QList<int> addresses = ParseAddresses(parser.Value(QStringLiteral("address")));
    Schedule schedule;
    schedule.reconnect = parser.IsSet(QStringLiteral("reconnect"));
    schedule.every = ParseDuration(QStringLiteral("--every"), parser.Value(QStringLiteral("every")),
                                   LongestEvery);
    if (parser.IsSet(QStringLiteral("count")))
        schedule.count = ParseNumber(QStringLiteral("--count"),
                                     parser.Value(QStringLiteral("count")), 1, 1'000'000'000);
    if (parser.IsSet(QStringLiteral("duration")))
        schedule.duration =
            ParseDuration(QStringLiteral("--duration"), parser.Value(QStringLiteral("duration")),
                          LongestDuration);
    CheckSlotFits(addresses, run.options.timeout, schedule.every);
    if (const auto mqtt = ReadMqttOptions(parser, parser.Argument(0))) {
        run.publisher = std::make_unique<MqttPublisher>(*mqtt);
        if (const auto refusal = run.publisher->Start()) {
            Complain(*refusal);
            return ExitPort;
        }
    }
    if (!run.Start(parser.Argument(0)))
        return run.outcome.ExitCode();
    const int exitCode = Slots(run, addresses, schedule).Go();
    if (run.publisher)
        run.publisher->Finish();
    return exitCode;
}

int RunScan(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("scan"),
                         QStringLiteral("Asks every address from --from to --to once and lists "
                                        "those that answered, with their first reading. An "
                                        "answer counts for an address when it starts with B5 "
                                        "and carries that address (any address for 0)."));
    parser.AddArgument(QStringLiteral("PORT"), PortHelp);
    parser.AddOption(QStringLiteral("from"), QStringLiteral("n"),
                     QStringLiteral("First address, 0..254 (default 1)."), QStringLiteral("1"));
    parser.AddOption(QStringLiteral("to"), QStringLiteral("n"),
                     QStringLiteral("Last address, 0..254 (default 254)."), QStringLiteral("254"));
    AddRequestOptions(parser, DefaultScanTimeout, true);
    parser.Parse(arguments);
    Run run(ReadRequestOptions(parser, true));
    const int from = ParseAddress(parser, QStringLiteral("from"));
    const int to = ParseAddress(parser, QStringLiteral("to"));
    if (to < from)
        throw UsageError(QStringLiteral("--to %1 is below --from %2").arg(to).arg(from));
    if (!run.Start(parser.Argument(0)))
        return run.outcome.ExitCode();

    QList<int> found;
    int address = from;
    for (; address <= to; ++address) {
        ShowProgress(ProgressBar(address - from, to - from + 1, int(found.size())));
        const Frame request = run.Request(address);
        const auto reply = run.line.Ask(request, run.options.timeout, AnswerOf(address));
        if (reply.end == LineSession::End::LineLost) {
            run.ReportLineLost();
            break;
        }
        if (reply.end == LineSession::End::Interrupted)
            break;
        if (reply.end == LineSession::End::Answered) {
            found << address;
            const Exchange record = run.Record(address, request, reply);
            if (run.options.addressList)
                run.outcome.Note(record);
            else if (!run.Keep(record))
                return ExitOutput;
        }
    }
    ClearProgress();
    if (run.options.addressList && !found.isEmpty())
        std::printf("%s\n", qPrintable(AddressListText(found)));
    QStringList addresses;
    for (const int each : found)
        addresses << QString::number(each);
    const QString range =
        address <= to
            ? QStringLiteral("stopped at address %1 of %2..%3").arg(address).arg(from).arg(to)
            : QStringLiteral("addresses %1..%2").arg(from).arg(to);
    Complain(found.isEmpty() ? QStringLiteral("scan: no address answered (%1)").arg(range)
                             : QStringLiteral("scan: answered: %1 (%2)")
                                   .arg(addresses.join(QStringLiteral(", ")), range));
    if (found.isEmpty())
        run.outcome.NoteUnanswered();
    return run.outcome.ExitCode();
}

} // namespace orvale
