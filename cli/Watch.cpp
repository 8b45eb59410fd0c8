// watch: the live view of one line's sensors, fed by poll's own loop, or a replayed recording.

#include "Commands.h"
#include "Messages.h"
#include "PollLoop.h"
#include "WatchWindow.h"

#include <QApplication>
#include <QSettings>

namespace orvale {

namespace {

// ChosenLine and RememberLine both go through here, so what one stores the other finds. QSettings
// cannot be copied; returning it works because it is built directly in the caller's variable.
QSettings Settings() {
    return QSettings(QStringLiteral("orvale-monitor"), QStringLiteral("watch"));
}

// The port named, else the one watched last time, with the addresses it was watched with.
struct Line {
    QString port;
    QList<int> addresses;
};

Line ChosenLine(const CommandParser& parser) {
    const QSettings settings = Settings();
    const QString lastPort = settings.value(QStringLiteral("port")).toString();
    Line line{parser.Argument(0), {}};
    // With no port named the stored one is used, and without that either there is nothing to
    // watch.
    if (line.port.isEmpty()) {
        if (lastPort.isEmpty())
            throw UsageError(QStringLiteral("watch wants PORT, or --replay FILE (no port was "
                                            "watched before)"));
        line.port = lastPort;
        Complain(QStringLiteral("watching %1, the port watched last").arg(line.port));
    }
    // Stored addresses belong to the stored port. After COM3 was watched at 5 and 6, COM3 without
    // --address gets 5 and 6 again, while COM4 gets the option's own value; a given --address wins
    // in both cases.
    const QString addresses =
        parser.IsSet(QStringLiteral("address")) || line.port != lastPort
            ? parser.Value(QStringLiteral("address"))
            : settings.value(QStringLiteral("addresses"), QStringLiteral("0")).toString();
    line.addresses = ParseAddresses(addresses);
    return line;
}

void RememberLine(const Line& line) {
    // ChosenLine reads the address text back with ParseAddresses, so AddressListText has to write
    // a form which that function accepts.
    QSettings settings = Settings();
    settings.setValue(QStringLiteral("port"), line.port);
    settings.setValue(QStringLiteral("addresses"), AddressListText(line.addresses));
}

QString Connected(const LineSession& line) {
    return WatchWindow::tr("Connected: %1 (%2)").arg(line.Port(), line.Device());
}

// Tells the window of the line's changes as the records tell them.
void ShowLine(WatchWindow& window, const PollRun& run, const Exchange& exchange) {
    // Records of other events leave the state line as it stands, so a loss stays shown while
    // requests go on failing.
    if (exchange.event == Exchange::Event::LineLost)
        window.ShowLineState(WatchWindow::tr("LINE LOST: %1 (%2): %3; trying it again every %4 s")
                                 .arg(exchange.port, exchange.device, exchange.reason)
                                 .arg(ReopenInterval.count() / 1000));
    else if (exchange.event == Exchange::Event::LineBack)
        window.ShowLineState(Connected(run.line));
}

// Settles the options first, then starts the publisher, opens the line, ties window and loop
// together and runs the loop until it ends. The early returns come before show(), so a failed
// start never puts the window on the screen.
int WatchLine(const CommandParser& parser) {
    const Line line = ChosenLine(parser);
    RequestOptions options;
    options.timeout = ParseDuration(QStringLiteral("--timeout"),
                                    parser.Value(QStringLiteral("timeout")), LongestTimeout);
    Schedule schedule;
    schedule.reconnect = parser.IsSet(QStringLiteral("reconnect"));
    schedule.every = ParseDuration(QStringLiteral("--every"), parser.Value(QStringLiteral("every")),
                                   LongestEvery);
    CheckSlotFits(line.addresses, options.timeout, schedule.every);
    WatchSetup setup;
    setup.source = line.port;
    setup.addresses = line.addresses;
    setup.every = schedule.every;
    setup.out = parser.Value(QStringLiteral("out"));
    if (parser.IsSet(QStringLiteral("out-format")))
        setup.outFormat =
            ParseFormat(parser.Value(QStringLiteral("out-format")), QStringLiteral("--out-format"));
    const std::optional<MqttSettings> mqtt = ReadMqttOptions(parser, line.port);

    PollRun run(options);
    WatchWindow window(setup);
    if (mqtt) {
        run.publisher = std::make_unique<MqttPublisher>(*mqtt);
        // Started before the line is opened, so a refusal ends the command without touching the
        // port.
        if (const auto refusal = run.publisher->Start()) {
            Complain(*refusal);
            return ExitPort;
        }
    }
    if (!run.OpenLine(line.port))
        return run.outcome.ExitCode();
    // Only a line that opened is remembered; a mistyped port leaves the stored one in place.
    RememberLine(line);
    // The window and the run are locals that live until after Go returns, so capturing them by
    // reference holds. Take comes first, so the window has the record before its state line
    // changes.
    run.observer = [&](const Exchange& exchange) {
        window.Take(exchange);
        ShowLine(window, run, exchange);
    };
    // Set before the schedule is handed to Slots, so that the loop can ask the window whether it
    // is paused.
    schedule.paused = [&] {
        return window.Paused();
    };
    // Closing the window asks the loop to end rather than ending the program, so that Go can
    // return and the publisher can finish.
    QObject::connect(&window, &WatchWindow::closing, &run.interruption, &Interruption::Request);
    window.ShowLineState(Connected(run.line));
    window.show();
    const int exitCode = Slots(run, line.addresses, schedule).Go();
    if (run.publisher)
        run.publisher->Finish();
    // After a stop that was asked for, by closing the window for one, there is no reason to keep
    // the view open.
    if (run.interruption.Requested())
        return exitCode;
    // The line was lost without --reconnect: what was seen stays on the screen until closed.
    window.ShowLineState(WatchWindow::tr("LINE LOST: %1 (%2): %3; not watched any more "
                                         "(--reconnect goes on)")
                             .arg(run.line.Port(), run.line.Device(), run.line.LossReason()));
    // The poll loop is over, so a close must now end exec below; the exit code is still the one Go
    // gave.
    QObject::connect(&window, &WatchWindow::closing, qApp, &QCoreApplication::quit);
    QApplication::exec();
    return exitCode;
}

} // namespace

int RunWatch(const QStringList& arguments) {
    CommandParser parser(
        QStringLiteral("watch"),
        QStringLiteral("A window on one line's sensors: for each address the filling in percent "
                       "and litres, the age of that reading and counters since the start; a "
                       "trend chart with marks for check errors, sensor faults and missed "
                       "answers; recording to a file as poll writes it. The requests and "
                       "records are poll's. Without PORT, the port watched last (and its "
                       "addresses) is watched again."));
    parser.AddOptionalArgument(QStringLiteral("PORT"), PortHelp());
    AddAddressOption(parser);
    parser.AddOption(QStringLiteral("timeout"), QStringLiteral("duration"),
                     QStringLiteral("How long to wait for an answer (default %1ms).")
                         .arg(DefaultTimeout.count()),
                     QString::number(DefaultTimeout.count()));
    AddEveryOption(parser);
    AddReconnectFlag(parser);
    parser.AddOption(QStringLiteral("out"), QStringLiteral("file"),
                     QStringLiteral("Record from the start to this file, as poll's --out does "
                                    "(.csv, .jsonl, .txt; else jsonl); the window's Record "
                                    "button stops and starts it."));
    parser.AddOption(QStringLiteral("out-format"), QStringLiteral("form"),
                     QStringLiteral("The form of --out: text, jsonl or csv."));
    AddMqttOptions(parser);
    parser.Parse(arguments);
    // Checked after Parse, because IsSet can tell only then which options were given.
    if (parser.IsSet(QStringLiteral("out-format")) && !parser.IsSet(QStringLiteral("out")))
        throw UsageError(QStringLiteral("--out-format goes with --out only"));
    return WatchLine(parser);
}

} // namespace orvale
