/*
 * Declares the options that shape a sensor request and its records, and turns what the user typed
 * into a RequestOptions value. One constant table of commands feeds the help text, the error
 * messages and the parsing, so a name offered in the help is also one that ParseCommand accepts.
 * AddRequestOptions registers the same option names that ReadRequestOptions later reads, and both
 * need the same addressList for help and parsing to agree. Bad values and combinations that make
 * no sense end in a UsageError.
 */
#include "session/RequestOptions.h"

#include <array>

namespace orvale {

namespace {

struct KnownCommand {
    const char* name;
    std::uint8_t code;
    // The monitor's words for the commands that the sensor's protocol names but nobody
    // implements; those are refused.
    const char* notSentAs = nullptr; // UTF-8
};

// The order here is the order of the names in help and error texts. A row whose code has the form
// NotSent needs notSentAs, because ParseCommand quotes it in the refusal. The array size must
// follow the number of rows: with a row too few it still compiles and leaves an entry with a null
// name.
constexpr std::array<KnownCommand, 7> KnownCommands{{
    {"filling", CommandCode::TankFilling},
    {"measurements", CommandCode::MeasurementData},
    {"settings", CommandCode::Settings},
    {"parameters", CommandCode::ParameterList},
    {"write-parameters", CommandCode::ParameterWrite, "запись параметров (не реализовано)"},
    {"read-table", CommandCode::TableRead, "чтение таблицы (не реализовано)"},
    {"write-table", CommandCode::TableWrite, "запись таблицы (не реализовано)"},
}};

// Decided by the request form of the code, not by whether notSentAs is filled in, so a code that
// gains a form moves from the refused names to the accepted ones without a change to the table.
bool IsSent(const KnownCommand& command) {
    return RequestFormOf(command.code) != RequestForm::NotSent;
}

} // namespace

namespace {

QString Names(bool sent) {
    QStringList names;
    for (const auto& command : KnownCommands) {
        if (IsSent(command) == sent)
            names << QString::fromLatin1(command.name);
    }
    return names.join(QStringLiteral(", "));
}

} // namespace

QString CommandNames() {
    return Names(true);
}

QString RefusedCommandNames() {
    return Names(false);
}

// The match is exact and case-sensitive: "filling" is found, "Filling" is not. A known but refused
// name gets its own message, apart from the one for an unknown name.
SensorCommand ParseCommand(const QString& text) {
    for (const auto& command : KnownCommands) {
        if (text != QLatin1StringView(command.name))
            continue;
        if (!IsSent(command))
            throw UsageError(QStringLiteral("--command %1: the sensor's \"%2\" is not "
                                            "implemented; nothing would be sent")
                                 .arg(text, QString::fromUtf8(command.notSentAs)));
        return {text, command.code};
    }
    // The user's text is joined on after arg() has run, so a % sequence in it is shown as typed.
    throw UsageError(QStringLiteral("--command wants one of %1, not ").arg(CommandNames()) +
                     Quoted(text));
}

// Split keeps empty items and these fail as numbers, so an empty list, "1,,3" and "1," are
// refused. Spaces around a number are allowed, and a repeated number just ticks its box again.
ParameterTicks ParseParameters(const QString& text) {
    ParameterTicks ticked{};
    for (const QString& item : text.split(u',')) {
        bool ok = false;
        const int number = item.trimmed().toInt(&ok, 10);
        if (!ok || number < 1 || number > ParameterBoxCount)
            throw UsageError(QStringLiteral("--parameters wants parameter numbers from 1 to %1 "
                                            "with commas between them, such as 1,3,10, not ")
                                 .arg(ParameterBoxCount) +
                             Quoted(text));
        // Numbers count from 1 and boxes from 0: "1,3,10" ticks indexes 0, 2 and 9. The range
        // check above keeps the index inside the boxes.
        ticked[std::size_t(number - 1)] = true;
    }
    return ticked;
}

// The default timeout is passed on as a bare number, which the help defines as milliseconds: 500
// ms becomes "500". The formats get no default, so that ReadRequestOptions can tell an unset
// option from a chosen one.
void AddRequestOptions(CommandParser& parser, milliseconds defaultTimeout, bool addressList) {
    parser.AddOption(QStringLiteral("command"), QStringLiteral("name"),
                     QStringLiteral("What to ask: %1 (default filling); %2 are refused: the "
                                    "sensor does not implement them.")
                         .arg(CommandNames(), RefusedCommandNames()),
                     QStringLiteral("filling"));
    parser.AddOption(QStringLiteral("parameters"), QStringLiteral("list"),
                     QStringLiteral("Parameter numbers 1..25 for --command parameters, "
                                    "e.g. 1,3,10."));
    parser.AddOption(QStringLiteral("timeout"), QStringLiteral("duration"),
                     QStringLiteral("How long to wait for an answer (default %1ms). Durations: "
                                    "300ms, 1s, 10m, 2h; a bare number is milliseconds.")
                         .arg(defaultTimeout.count()),
                     QString::number(defaultTimeout.count()));
    parser.AddOption(
        QStringLiteral("format"), QStringLiteral("form"),
        QStringLiteral("Records on the screen as text, jsonl or csv (default: text on a terminal, "
                       "jsonl otherwise).") +
            (addressList ? QStringLiteral(" Or addresses: no records, only the addresses that "
                                          "answered, on one line as --address takes them "
                                          "(1,3,9).")
                         : QString()));
    parser.AddOption(QStringLiteral("out"), QStringLiteral("file"),
                     QStringLiteral("Also append every record to this file, flushed at once; "
                                    "its form follows its name (.csv, .jsonl, .txt; else "
                                    "jsonl) or --out-format. Records of another form are "
                                    "never appended to it. - is standard output: each record "
                                    "once, in the form --out-format or --format gives."));
    parser.AddOption(QStringLiteral("out-format"), QStringLiteral("form"),
                     QStringLiteral("The form of --out: text, jsonl or csv."));
}

RequestOptions ReadRequestOptions(const CommandParser& parser, bool addressList) {
    RequestOptions options;
    options.command = ParseCommand(parser.Value(QStringLiteral("command")));
    if (parser.IsSet(QStringLiteral("parameters"))) {
        // Needs the command parsed above; ticks given with another command are refused instead of
        // silently ignored.
        if (options.command.code != CommandCode::ParameterList)
            throw UsageError(QStringLiteral("--parameters goes with --command parameters only"));
        options.ticked = ParseParameters(parser.Value(QStringLiteral("parameters")));
    }
    options.timeout = ParseDuration(QStringLiteral("--timeout"),
                                    parser.Value(QStringLiteral("timeout")), LongestTimeout);
    const QString format = parser.Value(QStringLiteral("format"));
    // Settled before ParseFormat is called, since "addresses" is a mode and not a record format.
    // Without addressList the word goes to ParseFormat like any other value.
    options.addressList = addressList && format == u"addresses";
    if (parser.IsSet(QStringLiteral("format")) && !options.addressList)
        options.format = ParseFormat(format);
    if (parser.IsSet(QStringLiteral("out-format")))
        options.outFormat =
            ParseFormat(parser.Value(QStringLiteral("out-format")), QStringLiteral("--out-format"));
    options.out = parser.Value(QStringLiteral("out"));
    // An empty name given explicitly is refused here, so the next check can take an empty out to
    // mean that --out was not given.
    if (parser.IsSet(QStringLiteral("out")) && options.out.isEmpty())
        throw UsageError(QStringLiteral("--out wants a file name"));
    if (options.outFormat && options.out.isEmpty())
        throw UsageError(QStringLiteral("--out-format goes with --out only"));
    // Together with the check above this also rules out --out-format with addresses: alone it
    // lacks --out, and with --out it fails here.
    if (options.addressList && parser.IsSet(QStringLiteral("out")))
        throw UsageError(QStringLiteral("--format addresses writes no records; --out wants "
                                        "--format text, jsonl or csv"));
    return options;
}

} // namespace orvale
