// send, poll and scan: requests on the line and a record for each.

#include "cli/Commands.h"
#include "diagnostics/Messages.h"
#include "session/PollLoop.h"

namespace orvale {

namespace {

// The wait is paid for each silent address: 254 of them at 200 ms take about 51 seconds.
constexpr milliseconds DefaultScanTimeout{200};
// The upper limit for poll's --duration, 366 days.
constexpr milliseconds LongestDuration = std::chrono::hours(24 * 366);
constexpr int ProgressBarWidth = 30;

// `name` comes without dashes: it looks the option up as it is and gets them only for ParseNumber.
int ParseAddress(const CommandParser& parser, const QString& name) {
    return ParseNumber(QStringLiteral("--") + name, parser.Value(name), 0, 254);
}

QString ProgressBar(int done, int total, int found) {
    // Integer division rounds down, so the bar is full only when all is done: 127 of 254 fills 15
    // of 30 places. A total of 0 gives a full bar instead of a division by zero.
    const int filled = total > 0 ? done * ProgressBarWidth / total : ProgressBarWidth;
    return QStringLiteral("scan [%1%2] %3/%4, found %5")
        .arg(QString(filled, u'#'), QString(ProgressBarWidth - filled, u' '))
        .arg(done)
        .arg(total)
        .arg(found);
}

} // namespace

// A poll of a single slot, run by the same Slots as RunPoll. Options and addresses are read before
// Start, so a usage error ends the command before the port is touched.
int RunSend(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("send"),
                         QStringLiteral("Sends one request and shows its decoded answer."));
    parser.AddArgument(QStringLiteral("PORT"), PortHelp());
    AddAddressOption(parser);
    AddRequestOptions(parser, DefaultTimeout);
    parser.Parse(arguments);
    PollRun run(ReadRequestOptions(parser));
    const QList<int> addresses = ParseAddresses(parser.Value(QStringLiteral("address")));
    if (!run.Start(parser.Argument(0)))
        return run.outcome.ExitCode();
    Schedule once;
    once.count = 1;
    return Slots(run, addresses, once).Go();
}

// Reads and checks every option first, then starts the run, then publishing, then the slots. That
// order lets a bad option fail with a UsageError before anything has been started, so new options
// belong above Start.
int RunPoll(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("poll"),
                         QStringLiteral("Sends a request every --every until --count requests "
                                        "were sent, --duration passed or Ctrl-C, with a record "
                                        "for each. With several addresses, each slot asks them "
                                        "in turn, with a record for each. A slot whose time "
                                        "passed while the program could not send (it was "
                                        "stopped) is not sent late: it is recorded as \"not "
                                        "sent\"."));
    parser.AddArgument(QStringLiteral("PORT"), PortHelp());
    AddAddressOption(parser);
    AddRequestOptions(parser, DefaultTimeout);
    AddEveryOption(parser);
    parser.AddOption(QStringLiteral("count"), QStringLiteral("n"),
                     QStringLiteral("Stop after this many slots (requests to every address)."));
    parser.AddOption(QStringLiteral("duration"), QStringLiteral("duration"),
                     QStringLiteral("Stop after this time, also while an answer is awaited."));
    AddReconnectFlag(parser);
    AddMqttOptions(parser);
    parser.Parse(arguments);
    PollRun run(ReadRequestOptions(parser));
    const QList<int> addresses = ParseAddresses(parser.Value(QStringLiteral("address")));
    Schedule schedule;
    schedule.reconnect = parser.IsSet(QStringLiteral("reconnect"));
    schedule.every = ParseDuration(QStringLiteral("--every"), parser.Value(QStringLiteral("every")),
                                   LongestEvery);
    // Count and duration are set only when given; otherwise the defaults of Schedule stand.
    if (parser.IsSet(QStringLiteral("count")))
        schedule.count = ParseNumber(QStringLiteral("--count"),
                                     parser.Value(QStringLiteral("count")), 1, 1'000'000'000);
    if (parser.IsSet(QStringLiteral("duration")))
        schedule.duration =
            ParseDuration(QStringLiteral("--duration"), parser.Value(QStringLiteral("duration")),
                          LongestDuration);
    // Needs both the timeout and the interval, so it follows their parsing, and it comes before
    // Start like the other checks.
    CheckSlotFits(addresses, run.options.timeout, schedule.every);
    run.tally = Tally(addresses);
    const std::optional<MqttSettings> mqtt = ReadMqttOptions(parser, parser.Argument(0));
    if (!run.Start(parser.Argument(0)))
        return run.outcome.ExitCode();
    // A failure here exits with 2, the code the help text gives for a broker that refuses at the
    // start.
    if (!run.StartPublishing(mqtt))
        return ExitPort;
    // The result of Go passes through End, which has the last word on the exit code.
    return run.End(Slots(run, addresses, schedule).Go());
}

// Asks one address after another and gathers those that answered in `found`. Losing the line or
// being interrupted ends the loop but not the command: what was found so far is still listed and
// summed up. Only a failed output returns at once, since its code wins over all others.
int RunScan(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("scan"),
                         QStringLiteral("Asks every address from --from to --to once and lists "
                                        "those that answered, with their first reading. An "
                                        "answer counts for an address when it starts with B5 "
                                        "and carries that address (any address for 0)."));
    parser.AddArgument(QStringLiteral("PORT"), PortHelp());
    parser.AddOption(QStringLiteral("from"), QStringLiteral("n"),
                     QStringLiteral("First address, 0..254 (default 1)."), QStringLiteral("1"));
    parser.AddOption(QStringLiteral("to"), QStringLiteral("n"),
                     QStringLiteral("Last address, 0..254 (default 254)."), QStringLiteral("254"));
    AddRequestOptions(parser, DefaultScanTimeout, true);
    parser.Parse(arguments);
    PollRun run(ReadRequestOptions(parser, true));
    const int from = ParseAddress(parser, QStringLiteral("from"));
    const int to = ParseAddress(parser, QStringLiteral("to"));
    // Equal bounds are allowed and scan one address.
    if (to < from)
        throw UsageError(QStringLiteral("--to %1 is below --from %2").arg(to).arg(from));
    if (!run.Start(parser.Argument(0)))
        return run.outcome.ExitCode();

    QList<int> found;
    // Declared outside the loop because its final value tells how the scan ended: above `to` after
    // a full pass, at most `to` after a break.
    int address = from;
    for (; address <= to; ++address) {
        // Shows the addresses already finished, so the first call shows 0 and the current address
        // is not counted yet.
        ShowProgress(ProgressBar(address - from, to - from + 1, int(found.size())));
        const Frame request = run.Request(address);
        const auto reply = run.line.Ask(request, run.options.timeout, AnswerOf(address));
        if (reply.end == LineSession::End::LineLost) {
            run.ReportLineLost();
            break;
        }
        if (reply.end == LineSession::End::Interrupted)
            break;
        // An address that gave no answer just falls through to the next one; silence is noted
        // after the loop, and only if nobody answered.
        if (reply.end == LineSession::End::Answered) {
            found << address;
            const Exchange record = run.Record(address, request, reply);
            // In address list mode no record is written, but the outcome must still learn of it,
            // so that a wrong check byte or sensor fault reaches the exit code.
            if (run.options.addressList)
                run.outcome.Note(record);
            else if (!run.Keep(record))
                return ExitOutput;
        }
    }
    ClearProgress();
    // The records are finished before the address list or the summary is printed, and a failure
    // leaves without either.
    if (!run.FinishOutput())
        return ExitOutput;
    if (run.options.addressList && !found.isEmpty())
        std::printf("%s\n", qPrintable(AddressListText(found)));
    QStringList addresses;
    for (const int each : found)
        addresses << QString::number(each);
    // A break at address 40 of 1 to 254 reads "stopped at address 40 of 1..254", so a partial list
    // is not taken for a full scan.
    const QString range =
        address <= to
            ? QStringLiteral("stopped at address %1 of %2..%3").arg(address).arg(from).arg(to)
            : QStringLiteral("addresses %1..%2").arg(from).arg(to);
    Complain(found.isEmpty() ? QStringLiteral("scan: no address answered (%1)").arg(range)
                             : QStringLiteral("scan: answered: %1 (%2)")
                                   .arg(addresses.join(QStringLiteral(", ")), range));
    // Some silent addresses are normal in a scan, so only an empty result counts as unanswered. A
    // lost line noted earlier still wins, as 2 goes before 3.
    if (found.isEmpty())
        run.outcome.NoteUnanswered();
    return run.outcome.ExitCode();
}

} // namespace orvale
