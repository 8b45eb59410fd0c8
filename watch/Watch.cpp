// watch: the live view of one line's sensors, fed by poll's own loop, or a replayed recording.

#include "watch/Watch.h"

#include "diagnostics/Messages.h"
#include "session/PollLoop.h"
#include "watch/PortPicker.h"
#include "watch/WatchReplay.h"
#include "watch/WatchSettings.h"
#include "watch/WatchWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace orvale {

namespace {

// The port named, else the one watched last time, with the addresses and timing it was watched
// with; on a first start, the port picked in the window.
struct Line {
    QString port;
    QList<int> addresses;
    milliseconds timeout{};
    milliseconds every{};
    // Without it, a lost line ends the polling and the window only keeps what was seen.
    bool reconnect = false;
};

// Remembered texts pass through here too, so a value from the settings is held to the same rules
// as one typed on the command line.
milliseconds Timeout(const QString& text) {
    return ParseDuration(QStringLiteral("--timeout"), text, LongestTimeout);
}

milliseconds Every(const QString& text) {
    return ParseDuration(QStringLiteral("--every"), text, LongestEvery);
}

// Nothing remembered: the ports as `orvale ports` sees them, to pick from.
Line PickedLine(const CommandParser& parser) {
    Line line;
    line.timeout = Timeout(parser.Value(QStringLiteral("timeout")));
    line.every = Every(parser.Value(QStringLiteral("every")));
    line.reconnect = parser.IsSet(QStringLiteral("reconnect"));
    // The check can run several times while the dialog is open, and each try must start from the
    // slot first asked for. With a slot of 1000 ms and a timeout of 300 ms, six addresses widen it
    // to 1800 ms; two addresses picked after that bring it back to 1000 ms.
    const milliseconds every = line.every;
    PortPicker picker(parser.Value(QStringLiteral("address")), [&](const QList<int>& addresses) {
        // Started from the menu, there is no --every to mend: the slot holds the sensors picked.
        if (!parser.IsSet(QStringLiteral("every")))
            line.every = std::max<milliseconds>(every, addresses.size() * line.timeout);
        // A UsageError from here is caught in PortPicker::accept and shown in the dialog, where
        // the addresses can still be mended.
        CheckSlotFits(addresses, line.timeout, line.every);
    });
    // Cancelling ends the command as a usage error, before RememberLine could store anything.
    if (picker.exec() != QDialog::Accepted)
        throw UsageError(QStringLiteral("watch wants PORT, or --replay FILE (no port was "
                                        "picked)"));
    line.port = picker.Port();
    line.addresses = picker.Addresses();
    return line;
}

// Settles the line in one of three ways: the PORT given, the port remembered, or the dialog when
// there is neither. Only the first two mix command line and settings; a line from the dialog is
// returned as it is.
Line ChosenLine(const CommandParser& parser) {
    const WatchSettings settings;
    const QString lastPort = settings.value(QStringLiteral("port")).toString();
    Line line;
    line.port = parser.Argument(0);
    if (line.port.isEmpty()) {
        if (lastPort.isEmpty())
            return PickedLine(parser);
        line.port = lastPort;
        Complain(QStringLiteral("watching %1, the port watched last").arg(line.port));
    }
    // What the last run of this port was given, unless given anew.
    const auto value = [&](const QString& option, const QString& key) {
        // The settings describe one port only. If COM3 was watched last with a slot of 5 s, then
        // COM3 without --every gets 5 s again, COM3 with --every gets the new value, and COM4 gets
        // the option's default. The default also serves when a key is absent from the settings.
        return parser.IsSet(option) || line.port != lastPort
                   ? parser.Value(option)
                   : settings.value(key, parser.Value(option)).toString();
    };
    line.addresses = ParseAddresses(value(QStringLiteral("address"), QStringLiteral("addresses")));
    line.timeout = Timeout(value(QStringLiteral("timeout"), QStringLiteral("timeout")));
    line.every = Every(value(QStringLiteral("every"), QStringLiteral("every")));
    // A flag cannot be taken back on the command line: only a plain start takes it as it was.
    line.reconnect = parser.IsSet(QStringLiteral("reconnect")) ||
                     (parser.Argument(0).isEmpty() &&
                      settings.value(QStringLiteral("reconnect"), false).toBool());
    return line;
}

// Stores the values as option texts, because ChosenLine sends them through the same parsers as
// typed ones; a change of form here must stay readable there. All five keys are written together,
// so they belong to the same port.
void RememberLine(const Line& line) {
    WatchSettings settings;
    settings.setValue(QStringLiteral("port"), line.port);
    settings.setValue(QStringLiteral("addresses"), AddressListText(line.addresses));
    settings.setValue(QStringLiteral("timeout"), DurationText(line.timeout));
    settings.setValue(QStringLiteral("every"), DurationText(line.every));
    settings.setValue(QStringLiteral("reconnect"), line.reconnect);
}

QString Connected(const LineSession& line) {
    return WatchWindow::tr("Connected: %1 (%2)").arg(line.Port(), line.Device());
}

// Tells the window of the line's changes as the records tell them.
void ShowLine(WatchWindow& window, const PollRun& run, const Exchange& exchange) {
    // Other events leave the line's text as it stands.
    if (exchange.event == Exchange::Event::LineLost)
        window.ShowLineState(WatchWindow::tr("LINE LOST: %1 (%2): %3; trying it again every %4 s")
                                 .arg(exchange.port, exchange.device, exchange.reason)
                                 .arg(ReopenInterval.count() / 1000));
    else if (exchange.event == Exchange::Event::LineBack)
        window.ShowLineState(Connected(run.line));
}

// Runs the live view. Everything that can be refused comes first, then the port is opened, and
// only then does the window appear. Polling goes on until the window is closed, the run is
// interrupted or the line is lost without --reconnect; in that last case the window stays open on
// a second event loop.
int WatchLine(const CommandParser& parser) {
    const Line line = ChosenLine(parser);
    RequestOptions options;
    options.timeout = line.timeout;
    Schedule schedule;
    schedule.reconnect = line.reconnect;
    schedule.every = line.every;
    // Needed even though the dialog checks its own picks: a new address list can meet a remembered
    // timeout and slot that are too short for it.
    CheckSlotFits(line.addresses, options.timeout, schedule.every);
    WatchSetup setup;
    setup.source = line.port;
    setup.addresses = line.addresses;
    setup.every = schedule.every;
    setup.out = parser.Value(QStringLiteral("out"));
    if (parser.IsSet(QStringLiteral("out-format")))
        setup.outFormat =
            ParseFormat(parser.Value(QStringLiteral("out-format")), QStringLiteral("--out-format"));
    // Read before the port is opened, so that a wrong option ends the command without touching the
    // line.
    const std::optional<MqttSettings> mqtt = ReadMqttOptions(parser, line.port);

    PollRun run(options);
    run.tally = Tally(line.addresses);
    // Built after run and so destroyed before it: the window's closing signal is connected to
    // run.interruption, which must not go first.
    WatchWindow window(setup);
    // The window exists by now but has not been shown, so a port that cannot be opened ends the
    // command without one flashing up.
    if (!run.OpenLine(line.port))
        return run.outcome.ExitCode();
    if (!run.StartPublishing(mqtt))
        return ExitPort;
    // Only a line that was opened, with publishing started, is remembered; a mistyped port does
    // not replace the one that worked last.
    RememberLine(line);
    run.observer = [&](const Exchange& exchange) {
        window.Take(exchange);
        ShowLine(window, run, exchange);
    };
    // Asks the window at each call, so a pause takes effect while the loop is running.
    schedule.paused = [&] {
        return window.Paused();
    };
    // Closing the window asks the loop to stop instead of quitting the application, so that Go can
    // return and the exit code be worked out.
    QObject::connect(&window, &WatchWindow::closing, &run.interruption, &Interruption::Request);
    window.ShowLineState(Connected(run.line));
    window.show();
    // Control stays here for as long as the sensors are polled. Whether an interruption was
    // requested tells the two ways out apart below.
    const int exitCode = run.End(Slots(run, line.addresses, schedule).Go());
    // Records the window could not write count as poll's --out failures do.
    if (run.interruption.Requested())
        return window.FinishRecording() ? exitCode : ExitOutput;
    // The line was lost without --reconnect: what was seen stays on the screen until closed,
    // no sensor is asked any more.
    Observation lost;
    lost.time = QDateTime::currentDateTimeUtc();
    // In WatchModel a record of this kind belongs to no single address: it raises each sensor's
    // lineLost counter and marks the line as down, which makes FreshnessOf return NoLine for all
    // of them.
    lost.kind = RecordKind::LineLost;
    window.Take(lost);
    window.ShowLineState(WatchWindow::tr("LINE LOST: %1 (%2): %3; not watched any more "
                                         "(--reconnect goes on)")
                             .arg(run.line.Port(), run.line.Device(), run.line.LossReason()));
    // Poll's loop has ended, so from here closing must quit the application's own loop, and an
    // interruption has to close the window to get there.
    QObject::connect(&window, &WatchWindow::closing, qApp, &QCoreApplication::quit);
    QObject::connect(&run.interruption, &Interruption::requested, &window, &QWidget::close);
    QApplication::exec();
    // The recording is finished after the last event was handled. If that fails, ExitOutput takes
    // the place of the exit code from the polling.
    return window.FinishRecording() ? exitCode : ExitOutput;
}

// The reader's blocks of each line, freed between the records kept, would otherwise stay with
// the process.
void ReturnFreedMemory() {
#ifdef __GLIBC__
    // The C library may keep freed memory for later use; this hands unused pages back to the
    // system. With other C libraries the function does nothing.
    malloc_trim(0);
#endif
}

// "max", or how many times the recorded pace.
std::optional<double> ReplaySpeed(const QString& text) {
    // No value means no pace at all. Only the lower-case word counts; other texts go to
    // ParseSpeed.
    if (text == u"max")
        return std::nullopt;
    return ParseSpeed(QStringLiteral("--speed"), text);
}

// Options that only a live line can use.
void RefuseLineOptions(const CommandParser& parser) {
    if (!parser.Argument(0).isEmpty())
        throw UsageError(QStringLiteral("--replay shows a recording without a port; PORT %1 "
                                        "goes without --replay")
                             .arg(parser.Argument(0)));
    // "address" and "every" are absent because a replay uses both, for its panels and its slot.
    for (const char* name : {"timeout", "reconnect", "out", "out-format", "mqtt"}) {
        if (parser.IsSet(QString::fromLatin1(name)))
            throw UsageError(QStringLiteral("--%1 goes with a live PORT, not with --replay")
                                 .arg(QString::fromLatin1(name)));
    }
}

// Replays a recording. The whole file is read before the window is made, since the panels and the
// slot may have to be derived from its records.
int WatchReplayOf(const CommandParser& parser) {
    RefuseLineOptions(parser);
    const std::optional<double> speed = ReplaySpeed(parser.Value(QStringLiteral("speed")));
    const QString path = parser.Value(QStringLiteral("replay"));
    std::vector<Observation> observations;
    // Each reading is cut down to an Observation at once, so the larger record need not be kept. A
    // skipped part is reported and reading goes on.
    ReadRecords(
        path, [&](Reading&& reading) { observations.push_back(ObservationOf(reading)); },
        [&](QString&& skipped) { Complain(QStringLiteral("%1 %2, skipped").arg(path, skipped)); });
    // Past this point there is at least one record for AddressesOf and SlotOf to work from.
    if (observations.empty())
        throw UsageError(QStringLiteral("%1 holds no record to replay").arg(path));
    // The room its growth left spare, up to as much again, would stay for the whole replay.
    observations.shrink_to_fit();
    // Comes after shrink_to_fit, so that the block freed there can be given back as well.
    ReturnFreedMemory();
    WatchSetup setup;
    setup.source = path;
    setup.replay = true;
    setup.addresses = parser.IsSet(QStringLiteral("address"))
                          ? ParseAddresses(parser.Value(QStringLiteral("address")))
                          : AddressesOf(observations);
    setup.every = parser.IsSet(QStringLiteral("every"))
                      ? ParseDuration(QStringLiteral("--every"),
                                      parser.Value(QStringLiteral("every")), LongestEvery)
                      : SlotOf(observations);
    WatchWindow window(setup);
    // The records are moved away here, so whatever is derived from them must be worked out above.
    // The window is declared first and so outlives the replay that feeds it.
    WatchReplay replay(QFileInfo(path).fileName(), std::move(observations), speed, window);
    Interruption interruption;
    // An interruption takes the same way out as the user: the window closes, and its closing
    // signal quits the loop.
    QObject::connect(&interruption, &Interruption::requested, &window, &QWidget::close);
    QObject::connect(&window, &WatchWindow::closing, qApp, &QCoreApplication::quit);
    QElapsedTimer took;
    // The end of the replay is only reported; the window stays open until it is closed. The time
    // is given to a tenth of a second: 12340 ms reads 12.3 s.
    QObject::connect(&replay, &WatchReplay::finished, [&] {
        Complain(QStringLiteral("%1: %2 records replayed in %3 s")
                     .arg(path)
                     .arg(replay.Shown())
                     .arg(double(took.elapsed()) / 1000, 0, 'f', 1));
    });
    window.show();
    // Started before the replay, so the clock is already running however soon finished is emitted.
    took.start();
    replay.Start();
    QApplication::exec();
    // Also the result when the window is closed before the replay has reached its end.
    return ExitSuccess;
}

} // namespace

// Declares the options, parses the arguments and hands over to the replay or the live view.
// Options that do not go together are refused before a file is read or a port opened, and a
// UsageError passes on to the caller.
int RunWatch(const QStringList& arguments) {
    CommandParser parser(
        QStringLiteral("watch"),
        QStringLiteral("A window on one line's sensors: for each address the filling in percent "
                       "and litres, the age of that reading and counters since the start; a "
                       "trend chart with marks for check errors, sensor faults and missed "
                       "answers; recording to a file as poll writes it. The requests and "
                       "records are poll's. Without PORT, the port watched last is watched "
                       "again as it was (its addresses, --timeout, --every and --reconnect); "
                       "when no port was watched before, a window lists the ports to pick "
                       "one."));
    parser.AddOptionalArgument(QStringLiteral("PORT"), PortHelp());
    AddAddressOption(parser);
    // The default is a bare number that goes through Timeout like a typed text, so it relies on
    // ParseDuration reading a number without a unit as milliseconds.
    parser.AddOption(QStringLiteral("timeout"), QStringLiteral("duration"),
                     QStringLiteral("How long to wait for an answer (default %1ms).")
                         .arg(DefaultTimeout.count()),
                     QString::number(DefaultTimeout.count()));
    AddEveryOption(parser);
    AddReconnectFlag(parser);
    parser.AddOption(QStringLiteral("out"), QStringLiteral("file"),
                     QStringLiteral("Record from the start to this file, as poll's --out does "
                                    "(.csv, .jsonl, .txt; else jsonl; - is standard output); "
                                    "the window's Record button stops and starts it."));
    parser.AddOption(QStringLiteral("out-format"), QStringLiteral("form"),
                     QStringLiteral("The form of --out: text, jsonl or csv."));
    AddMqttOptions(parser);
    parser.AddOption(QStringLiteral("replay"), QStringLiteral("file"),
                     QStringLiteral("Show a recording made by poll or watch (CSV, JSON Lines or "
                                    "text) instead of a line, at its recorded pace; no port is "
                                    "opened. --address picks its panels (default: the addresses "
                                    "it holds), --every its slot (default: as recorded)."));
    // The default lets ReplaySpeed parse a value even when none was typed; IsSet still tells
    // whether one was, which the check for a live line below depends on.
    parser.AddOption(QStringLiteral("speed"), QStringLiteral("factor"),
                     QStringLiteral("--replay this many times faster than recorded, a plain "
                                    "decimal from %1 to %2 as orvale-sensor-sim --replay takes "
                                    "it (0.5, 10, 60 ...), or max: as fast as the window takes "
                                    "the records (default 1).")
                         .arg(SlowestSpeed)
                         .arg(FastestSpeed),
                     QStringLiteral("1"));
    parser.Parse(arguments);
    // Tested first, so that --out-format with --replay gets the refusal meant for replays and not
    // the one about --out.
    if (parser.IsSet(QStringLiteral("replay")))
        return WatchReplayOf(parser);
    if (parser.IsSet(QStringLiteral("speed")))
        throw UsageError(QStringLiteral("--speed goes with --replay only"));
    if (parser.IsSet(QStringLiteral("out-format")) && !parser.IsSet(QStringLiteral("out")))
        throw UsageError(QStringLiteral("--out-format goes with --out only"));
    return WatchLine(parser);
}

} // namespace orvale
