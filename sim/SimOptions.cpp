/*
 * Turns the command line into SimOptions by way of one table, which both declares the options to
 * Qt and holds the setter that stores each value. ParseOptions runs the setters in table order,
 * then loads a recording if one is asked for, because that step needs several options at once.
 * SensorConfigs later spreads the shared sensor settings over the addresses. Wrong input ends in a
 * UsageError that carries the message for the user.
 */
#include "sim/SimOptions.h"

#include "link/PortMap.h"

#include <QCommandLineParser>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace orvale {

namespace {

const char* const Description =
    R"(A simulated Orvale liquid-level sensor on a pseudo-terminal, for trying and testing
orvale-monitor without a sensor. It registers its device under a COM name in the monitor's
port map ($XDG_CONFIG_HOME/orvale-monitor/ports, by default ~/.config/orvale-monitor/ports),
answers requests like a sensor, at the pace of a 19200-baud line, and logs every request and
answer on standard output.

A RATE is the share of answers that a fault spoils: a plain decimal from 0 to 1 (0.25);
1 spoils every answer. A DURATION is 300ms, 1s, 10m or 2h; a bare number is milliseconds.)";

// Qt prints the application description above the list of options, so the text meant to follow the
// list is kept apart and appended by HelpText.
const char* const Epilogue = R"(
Signals: SIGUSR1 drops the line when it is up and brings it back when it is down. A line
comes back on a new pseudo-terminal, as a replugged adapter does: the COM name's link leads
to a new /dev/pts/N, and the "COMn is /dev/pts/N" line is printed again. A client killed
while holding the line exclusively leaves it usable again, as a real port does.
SIGINT (Ctrl-C), SIGTERM and SIGHUP end the simulator; SIGINT and SIGHUP stay ignored
when it was started with them ignored (a background job of a script, nohup).

The simulator also ends at the end of its standard input when that is a terminal (Ctrl-D)
in the foreground or a pipe, so a parent can tie its life to a pipe; any other standard
input (/dev/null, a file, a terminal while in the background) is not read.
On exit it removes its link, unless the link has been changed to lead elsewhere, and puts
back the link it replaced, if any.

Exit codes:
  0  ended by a signal or the end of its input
  1  a wrong option, a recording of --replay that cannot be read or holds no answer, or the
     COM name could not be registered or the pseudo-terminal opened
)";

using Setter = std::function<void(SimOptions&, const QString& option, const QString& value)>;

// One row of the table. The name is stored without dashes, as Qt wants it, while the setter is
// handed it with "--" in front, ready for messages.
struct Option {
    QString name;
    QString valueName; // empty for a switch
    QString description;
    Setter set;
};

constexpr milliseconds LongestInterval = std::chrono::hours(24);
constexpr milliseconds LongestReplyDelay = std::chrono::seconds(10);

// Never returns, so callers may use the parsed optional straight after their check. The wanted
// text must read on from "wants", as in "--silence wants a rate, ...".
[[noreturn]] void Refuse(const QString& option, const QString& wanted, const QString& text) {
    throw UsageError(option + QStringLiteral(" wants ") + wanted + QStringLiteral(", not ") +
                     Quoted(text));
}

// Tests just the upper end here; the lower end rests on what PlainDecimal accepts. Both 0 and 1
// are allowed, so a fault can be shut off or made certain.
double Rate(const QString& option, const QString& text) {
    const std::optional<double> value = PlainDecimal(text);
    if (!value || *value > 1)
        Refuse(option, QStringLiteral("a rate, a plain decimal from 0 to 1 such as 0.25"), text);
    return *value;
}

double Level(const QString& option, const QString& text) {
    const std::optional<double> value = PlainDecimal(text);
    if (!value || *value > 100)
        Refuse(option, QStringLiteral("a filling in percent from 0 to 100 such as 42.5"), text);
    return *value;
}

// A plain decimal with an optional sign.
double LevelRate(const QString& option, const QString& text) {
    // The sign is taken off before parsing and put back at the end, so the limit applies to the
    // size alone: "-0.5" is read as 0.5 and returned as -0.5, and 6000 bounds both directions.
    const bool falling = text.startsWith(u'-');
    const QString digits = falling || text.startsWith(u'+') ? text.mid(1) : text;
    const std::optional<double> value = PlainDecimal(digits);
    if (!value || *value > 6000)
        Refuse(option, QStringLiteral("percent per minute from -6000 to 6000 such as 2 or -0.5"),
               text);
    return falling ? -*value : *value;
}

// What shapes a simulated sensor's answers means nothing to a replay of recorded ones.
const QStringList NotWithReplay{
    "level",        "level-rate", "address", "capacity", "reply-delay", "wrong-check", "line-break",
    "sensor-fault", "split",      "merged",  "garbage",  "silence",     "unsolicited"};

milliseconds Interval(const QString& option, const QString& text) {
    return ParseDuration(option, text, LongestInterval);
}

// Makes the setter for one fault option. The pointer to member picks the field of FaultRates to
// write, and it is captured by value because the setter outlives this call.
Setter FaultRate(double FaultRates::*rate) {
    return [rate](SimOptions& o, const QString& option, const QString& text) {
        o.sensor.faults.*rate = Rate(option, text);
    };
}

// The order of the rows matters, since the setters run in this order whatever the order on the
// command line. The row "address" must stay above "level", which counts the addresses, and "level"
// above "level-rate", which needs the levels. So "--level 20,80 --address 1,3" works as well as
// the other way round.
const std::vector<Option>& Options() {
    static const std::vector<Option> options{
        {"as", "COMn",
         "The COM name to register (default COM1); an existing link whose device is present is "
         "never replaced.",
         [](SimOptions& o, const QString& option, const QString& text) {
             // PortLinkName serves just as a test here; the name is kept as it was typed.
             if (!PortLinkName(text.toStdString()))
                 Refuse(option, QStringLiteral("a COM name such as COM1"), text);
             o.comName = text.toStdString();
         }},
        {"address", "LIST",
         "The sensor's address, 1..254 (default 1), or several sensors on one line: a list such "
         "as 1,3,9 or a range such as 1-5, each sensor with its own level and its own fault "
         "draws. A request for address 0 reaches every sensor: they answer in the order given, "
         "back to back without a gap, so their answers merge as on a real line.",
         [](SimOptions& o, const QString&, const QString& text) {
             const QList<int> addresses = ParseAddresses(text, 1);
             // Replaces the default address 1 instead of adding to it, and keeps the order given,
             // which becomes the order of the sensors.
             o.addresses.assign(addresses.begin(), addresses.end());
         }},
        {"level", "PERCENT",
         "Hold the filling at PERCENT (0..100, such as 42.5) instead of letting it rise and "
         "fall over ten minutes; with several addresses, one value for all or a list with one "
         "for each, such as 20,80.",
         [](SimOptions& o, const QString& option, const QString& text) {
             o.levels.clear();
             for (const QString& each : text.split(u','))
                 o.levels.push_back(Level(option, each));
             // The addresses are final by now, or still the single default. "--address 1,3,9" with
             // "--level 20,80" is refused with 2 levels for 3 addresses, while "--level 20" would
             // hold for all three.
             if (o.levels.size() != 1 && o.levels.size() != o.addresses.size())
                 throw UsageError(QStringLiteral("%1 gives %2 levels for %3 addresses; give one "
                                                 "for all or one for each")
                                      .arg(option)
                                      .arg(o.levels.size())
                                      .arg(o.addresses.size()));
         }},
        {"level-rate", "RATE",
         "With --level: the filling moves from there at RATE percent per minute, a plain "
         "decimal with an optional sign (2 rises, -0.5 falls), and stops at 0 or 100.",
         [](SimOptions& o, const QString& option, const QString& text) {
             // The setter of --level has run already if the option was given, and it stores at
             // least one value, so an empty list means that --level is absent.
             if (o.levels.empty())
                 throw UsageError(QStringLiteral("%1 goes only with --level").arg(option));
             // Goes into the shared settings: with several levels each sensor starts from its own
             // but all move at the same rate.
             o.sensor.levelPercentPerMinute = LevelRate(option, text);
         }},
        {"capacity", "LITRES",
         "Tank capacity, 1..65535 (default 1000); the filling in litres is this share of it.",
         [](SimOptions& o, const QString& option, const QString& text) {
             // The upper limit is the largest number of litres that fits the two bytes of a
             // filling answer.
             o.sensor.capacityLitres = ParseNumber(option, text, 1, 65535);
         }},
        {"reply-delay", "DURATION", "Time from a request to its answer (default 10ms).",
         [](SimOptions& o, const QString& option, const QString& text) {
             // Zero is let through explicitly, for a sensor that answers at once.
             o.sensor.replyDelay = ParseDuration(option, text, LongestReplyDelay, milliseconds(0));
         }},
        {"no-line-pace", "",
         "Send each answer in one write, as fast as the pseudo-terminal takes it, instead of one "
         "byte every 0.52 ms as a 19200-baud line does.",
         [](SimOptions& o, const QString&, const QString&) {
             o.linePace = false;
         }},
        {"wrong-check", "RATE", "Fault: the check byte is wrong.",
         FaultRate(&FaultRates::wrongCheck)},
        {"line-break", "RATE",
         "Fault: filling answers carry the fault code FF (\"Обрыв связи...\").",
         FaultRate(&FaultRates::lineBreak)},
        {"sensor-fault", "RATE",
         "Fault: filling answers carry the fault code FE (\"Неисправность ДУЖ...\").",
         FaultRate(&FaultRates::sensorFault)},
        {"split", "RATE", "Fault: a 60 ms pause inside the answer, so it arrives in two parts.",
         FaultRate(&FaultRates::split)},
        {"merged", "RATE", "Fault: the answer goes out twice back to back, so both arrive as one.",
         FaultRate(&FaultRates::merged)},
        {"garbage", "RATE", "Fault: a burst of random bytes 60 ms before the answer.",
         FaultRate(&FaultRates::garbage)},
        {"silence", "RATE", "Fault: no answer at all.", FaultRate(&FaultRates::silence)},
        {"seed", "N", "Seed of the random draws, for a repeatable run (default: random).",
         [](SimOptions& o, const QString& option, const QString& text) {
             // The type is named because the range goes up to UINT32_MAX, beyond what an int
             // holds.
             o.sensor.seed = ParseNumber<std::uint32_t>(option, text, 0, UINT32_MAX);
         }},
        {"noise", "",
         "Send random bytes all the time at the line's full rate (1920 bytes/s, 19200 baud); "
         "requests are still answered.",
         [](SimOptions& o, const QString&, const QString&) {
             o.noise = true;
         }},
        {"unsolicited", "DURATION", "Send a tank-filling answer every DURATION, unasked.",
         [](SimOptions& o, const QString& option, const QString& text) {
             o.unsolicitedEvery = Interval(option, text);
         }},
        {"drop-after", "DURATION",
         "Close the line DURATION after it comes up (the monitor sees a hang-up); "
         "the COM name's link then leads nowhere, as an unplugged adapter's does.",
         [](SimOptions& o, const QString& option, const QString& text) {
             o.dropAfter = Interval(option, text);
         }},
        {"return-after", "DURATION",
         "After a drop, come back on a new pseudo-terminal (a new /dev/pts/N) under the same COM "
         "name DURATION later; without it the line stays down until the next SIGUSR1.",
         [](SimOptions& o, const QString& option, const QString& text) {
             // Not tied to --drop-after, because SIGUSR1 can drop the line as well.
             o.returnAfter = Interval(option, text);
         }},
        {"replay", "FILE",
         "Play back the answers of a recording that orvale poll wrote (CSV, JSON Lines or "
         "text) instead of answering as a sensor: the first answer goes out when the first "
         "request comes in, each later one at its recorded time from the first record, "
         "whatever is asked meanwhile. Requests are read and logged, never answered; records "
         "without an answer (no answer, line lost, ...) send nothing. The answers of several "
         "addresses go out as recorded, one line for all.",
         [](SimOptions&, const QString&, const QString&) {
         }},
        {"speed", "FACTOR",
         "With --replay: play FACTOR times as fast, a plain decimal from 0.01 to 3600 (default "
         "1), as orvale watch --replay takes it. Answers that come closer than 25 ms merge into "
         "one delivery, as on a real line.",
         [](SimOptions&, const QString&, const QString&) {
         }},
        {"help", "", "Show this text and exit.",
         [](SimOptions& o, const QString&, const QString&) {
             o.help = true;
         }},
        {"version", "", "Show the version and exit.",
         [](SimOptions& o, const QString&, const QString&) {
             o.version = true;
         }},
    };
    return options;
}

// Used for parsing and for the help text alike, so the help lists just what is accepted. An empty
// value name makes Qt treat the option as a switch.
void DeclareOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(Description);
    for (const Option& option : Options())
        parser.addOption(QCommandLineOption(option.name, option.description, option.valueName));
}

// Does the work of --replay and --speed, whose setters in the table are empty: the speed must be
// known before the first record is read, and the conflicts can be checked only against the whole
// command line.
void LoadReplay(SimOptions& options, const QCommandLineParser& parser) {
    for (const QString& name : NotWithReplay) {
        // Asks the parser, not the options, so that even a value equal to the default, such as
        // "--address 1", is refused. The names must match the table's, as isSet is false for a
        // name that was not declared.
        if (parser.isSet(name))
            throw UsageError(QStringLiteral("--%1 does not go with --replay, which sends only "
                                            "what was recorded")
                                 .arg(name));
    }
    const QString file = parser.value(QStringLiteral("replay"));
    const double speed =
        parser.isSet(QStringLiteral("speed"))
            ? ParseSpeed(QStringLiteral("--speed"), parser.value(QStringLiteral("speed")))
            : 1.0;
    ReplayPlan plan(speed);
    // Lines that are no record are collected for a later report and do not stop the reading.
    ReadRecords(
        file, [&](Reading&& reading) { plan.Add(reading); },
        [&](QString&& skipped) { options.replaySkipped << std::move(skipped); });
    options.replayFile = file;
    options.replay = plan.TakeSteps();
    // A recording can be readable and still have nothing to send, if none of its records holds an
    // answer. Refusing it here also keeps an empty replay list meaning that --replay was not
    // given.
    if (options.replay.empty())
        throw UsageError(QStringLiteral("%1 holds no answer to replay").arg(Quoted(file)));
}

} // namespace

SimOptions ParseOptions(const QStringList& arguments) {
    QCommandLineParser parser;
    DeclareOptions(parser);
    // Qt takes the first entry for the program's name and does not parse it, so one is put in
    // front; without it the first option would be lost. Unlike process(), parse() reports an error
    // to the caller and does not end the program.
    if (!parser.parse(QStringList{"orvale-sensor-sim"} + arguments))
        throw UsageError(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        throw UsageError(QStringLiteral("unexpected argument ") +
                         Quoted(parser.positionalArguments().constFirst()));

    SimOptions options;
    // Drawn before the setters run, so that --seed overwrites it.
    options.sensor.seed = std::random_device{}();
    for (const Option& option : Options()) {
        // An option given twice counts once, with its last value: "--capacity 500 --capacity 800"
        // sets 800.
        if (parser.isSet(option.name))
            option.set(options, QStringLiteral("--") + option.name,
                       option.valueName.isEmpty() ? QString() : parser.value(option.name));
    }
    // Leaves before any recording is read, so --help works beside a --replay file that does not
    // exist. The setters have run by then, so a wrong value is still reported, even with --help.
    if (options.help || options.version)
        return options;
    if (parser.isSet(QStringLiteral("replay")))
        LoadReplay(options, parser);
    else if (parser.isSet(QStringLiteral("speed")))
        throw UsageError(QStringLiteral("--speed goes only with --replay"));
    return options;
}

// Copies the shared settings for each address and overwrites what must differ. It relies on the
// rule ParseOptions enforces: no levels, one level, or as many as there are addresses.
std::vector<SensorConfig> SensorConfigs(const SimOptions& options) {
    // Steps of this share of the period never bring two sensors' levels together, however many.
    constexpr double PhaseStep = 0.3819660112501051; // 2 - the golden ratio
    std::vector<SensorConfig> configs;
    for (std::size_t i = 0; i < options.addresses.size(); ++i) {
        SensorConfig config = options.sensor;
        config.address = options.addresses[i];
        // Gives each sensor its own random sequence, yet a repeatable one: seed 7 with three
        // addresses gives 7, 8 and 9.
        config.seed = options.sensor.seed + std::uint32_t(i);
        // Keeps the fraction of a whole period: the first four sensors get about 0, 0.382, 0.764
        // and 0.146. The phase has an effect only where no level is set, as a held level ignores
        // it.
        config.levelPhase = std::fmod(double(i) * PhaseStep, 1.0);
        // With a single level the index stays at 0 for every sensor; with one for each, it is the
        // sensor's own. Without --level the field stays unset, and the filling rises and falls.
        if (!options.levels.empty())
            config.levelPercent = options.levels[std::min(i, options.levels.size() - 1)];
        configs.push_back(config);
    }
    return configs;
}

// Declares the options on a parser of its own that never parses anything, so the help does not
// depend on a valid command line.
QString HelpText() {
    QCommandLineParser parser;
    DeclareOptions(parser);
    return parser.helpText() + Epilogue;
}

} // namespace orvale
