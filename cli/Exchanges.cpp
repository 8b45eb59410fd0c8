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
        unanswered_ |= !exchange.answer;
        badAnswer_ |= IsBadAnswer(exchange);
    }
    void NoteUnanswered() { unanswered_ = true; }
    void NoteLineLost() { lineLost_ = true; }

    [[nodiscard]] int ExitCode() const {
        if (lineLost_)
            return ExitPort;
        if (badAnswer_)
            return ExitBadAnswer;
        if (unanswered_)
            return ExitUnanswered;
        return ExitSuccess;
    }

private:
    bool lineLost_ = false;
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
        return *FormRequest(options.command.selectorIndex, address, options.ticked);
    }

    [[nodiscard]] Exchange Record(int address, const Frame& request,
                                  const LineSession::Reply& reply) const {
        Exchange exchange{reply.sentAt,         line.Port(), line.Device(), address,
                          options.command.name, request,     std::nullopt,  reply.latencyMs};
        if (reply.end == LineSession::End::Answered)
            exchange.answer =
                DecodeAnswer({reinterpret_cast<const std::uint8_t*>(reply.bytes.constData()),
                              std::size_t(reply.bytes.size())});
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

struct Schedule {
    std::optional<int> count;
    milliseconds every{1000};
    std::optional<milliseconds> duration;
};

// Requests at a steady pace from the start, each waiting for its answer or the timeout.
int Exchanges(Run& run, int address, const Schedule& schedule) {
    const Frame request = run.Request(address);
    QElapsedTimer clock;
    clock.start();
    for (int sent = 0; !schedule.count || sent < *schedule.count; ++sent) {
        if (schedule.duration && clock.elapsed() >= schedule.duration->count())
            break;
        const auto reply = run.line.Ask(request, run.options.timeout, AnyAnswer);
        if (reply.end == LineSession::End::LineLost) {
            run.ReportLineLost();
            break;
        }
        if (reply.end == LineSession::End::Interrupted)
            break;
        if (!run.Keep(run.Record(address, request, reply)))
            return ExitOutput;
        if (schedule.count && sent + 1 == *schedule.count)
            break;
        qint64 due = (sent + 1) * schedule.every.count();
        if (schedule.duration)
            due = std::min<qint64>(due, schedule.duration->count());
        const auto idle = run.line.Idle(milliseconds(std::max<qint64>(0, due - clock.elapsed())));
        if (idle == LineSession::End::LineLost) {
            run.ReportLineLost();
            break;
        }
        if (idle == LineSession::End::Interrupted)
            break;
    }
    return run.outcome.ExitCode();
}

int ParseAddress(const CommandParser& parser, const QString& name) {
    return ParseNumber(QStringLiteral("--") + name, parser.Value(name), 0, 254);
}

void AddAddressOption(CommandParser& parser) {
    parser.AddOption(QStringLiteral("address"), QStringLiteral("n"),
                     QStringLiteral("The sensor's address, 0..254; 0 reaches any sensor "
                                    "(default 0)."),
                     QStringLiteral("0"));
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
    const int address = ParseAddress(parser, QStringLiteral("address"));
    if (!run.Start(parser.Argument(0)))
        return run.outcome.ExitCode();
    Schedule once;
    once.count = 1;
    return Exchanges(run, address, once);
}

int RunPoll(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("poll"),
                         QStringLiteral("Sends a request every --every until --count requests "
                                        "were sent, --duration passed or Ctrl-C, with a record "
                                        "for each."));
    parser.AddArgument(QStringLiteral("PORT"), PortHelp);
    AddAddressOption(parser);
    AddRequestOptions(parser, DefaultTimeout);
    parser.AddOption(QStringLiteral("every"), QStringLiteral("duration"),
                     QStringLiteral("Time from one request to the next (default 1s)."),
                     QStringLiteral("1s"));
    parser.AddOption(QStringLiteral("count"), QStringLiteral("n"),
                     QStringLiteral("Stop after this many requests."));
    parser.AddOption(QStringLiteral("duration"), QStringLiteral("duration"),
                     QStringLiteral("Stop after this time."));
    AddMqttOptions(parser);
    parser.Parse(arguments);
    Run run(ReadRequestOptions(parser));
    const int address = ParseAddress(parser, QStringLiteral("address"));
    Schedule schedule;
    schedule.every = ParseDuration(QStringLiteral("--every"), parser.Value(QStringLiteral("every")),
                                   LongestEvery);
    if (parser.IsSet(QStringLiteral("count")))
        schedule.count = ParseNumber(QStringLiteral("--count"),
                                     parser.Value(QStringLiteral("count")), 1, 1'000'000'000);
    if (parser.IsSet(QStringLiteral("duration")))
        schedule.duration =
            ParseDuration(QStringLiteral("--duration"), parser.Value(QStringLiteral("duration")),
                          LongestDuration);
    if (const auto mqtt = ReadMqttOptions(parser, parser.Argument(0))) {
        run.publisher = std::make_unique<MqttPublisher>(*mqtt);
        if (const auto refusal = run.publisher->Start()) {
            Complain(*refusal);
            return ExitPort;
        }
    }
    if (!run.Start(parser.Argument(0)))
        return run.outcome.ExitCode();
    const int exitCode = Exchanges(run, address, schedule);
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
    AddRequestOptions(parser, DefaultScanTimeout);
    parser.Parse(arguments);
    Run run(ReadRequestOptions(parser));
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
        const auto reply =
            run.line.Ask(request, run.options.timeout, [address](const QByteArray& d) {
                return d.size() >= 2 && std::uint8_t(d[0]) == StartByte &&
                       (address == 0 || std::uint8_t(d[1]) == address);
            });
        if (reply.end == LineSession::End::LineLost) {
            run.ReportLineLost();
            break;
        }
        if (reply.end == LineSession::End::Interrupted)
            break;
        if (reply.end == LineSession::End::Answered) {
            found << address;
            if (!run.Keep(run.Record(address, request, reply)))
                return ExitOutput;
        }
    }
    ClearProgress();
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
