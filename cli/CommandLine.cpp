/*
 * Builds a command's option parser on QCommandLineParser and turns the options shared by the
 * request commands into a checked RequestOptions. A command first registers its arguments and
 * options, then calls Parse once, and only then reads values. Wrong input leaves as a UsageError,
 * while help and version end the process inside Parse. The command's own name is the first
 * positional argument throughout, so counts and indexes here are shifted by one.
 */
#include "CommandLine.h"

#include <QCoreApplication>

#include <cstdio>

namespace orvale {

// This is text only and sets no code: a change to the exit codes or to which of them wins must be
// made here too. The constructor adds it to the description of each command.
QString ExitCodesHelp() {
    return QStringLiteral(
        "Exit codes:\n"
        "  0  every request answered with a right check byte and no sensor fault\n"
        "  1  usage error (a wrong option, argument or file)\n"
        "  2  the port cannot be opened, or the line was lost (--reconnect: is down at the end;\n"
        "     poll --mqtt: the broker refused the credentials or its certificate at the start)\n"
        "  3  some request went unanswered, or a slot was not sent or had no line (scan: no "
        "address answered)\n"
        "  4  some answer had a wrong check byte or a sensor fault, or came with others in one\n"
        "     delivery (several answers)\n"
        "  5  the records could not be written (standard output closed or full, --out failed,\n"
        "     --mqtt could not queue them)\n"
        "When several apply, 5 wins over all others, 2 over 4, and 4 over 3.");
}

CommandParser::CommandParser(const QString& command, const QString& description)
    : command_(command) {
    parser_.setApplicationDescription(description + QStringLiteral("\n\n") + ExitCodesHelp());
    // Registered first so that the usage line shows the command before its arguments. It is not
    // put in argumentNames_, which holds just what the user must still supply.
    parser_.addPositionalArgument(command, {}, command);
}

// The order of calls is the order on the command line, so required arguments must be added before
// optional ones.
void CommandParser::AddArgument(const QString& name, const QString& description) {
    parser_.addPositionalArgument(name, description, name);
    argumentNames_ << name;
}

void CommandParser::AddOptionalArgument(const QString& name, const QString& description) {
    parser_.addPositionalArgument(name, description, u'[' + name + u']');
    // A count is enough, since a missing optional argument is no error and its name is not needed
    // for a message.
    ++optionalArguments_;
}

void CommandParser::AddOption(const QString& name, const QString& valueName,
                              const QString& description, const QString& defaultValue) {
    QCommandLineOption option(name, description, valueName);
    // Without a default, the value of an option that was not given reads as an empty string. A
    // default does not make Qt's isSet true, so callers can still tell a given option from a
    // defaulted one.
    if (!defaultValue.isEmpty())
        option.setDefaultValue(defaultValue);
    parser_.addOption(option);
}

void CommandParser::AddFlag(const QString& name, const QString& description) {
    parser_.addOption(QCommandLineOption(name, description));
}

void CommandParser::Parse(const QStringList& arguments) {
    const QCommandLineOption help = parser_.addHelpOption();
    const QCommandLineOption version = parser_.addVersionOption();
    // parse() only reports failure, where process() would print and exit; the caller thus gets an
    // exception it can handle. The help and version options must be registered before it, or it
    // would reject them as unknown.
    const bool parsed = parser_.parse(arguments);
    // Asked before the parse result is looked at, so --help works even beside a wrong option.
    // showHelp and showVersion do not return.
    if (parser_.isSet(help))
        parser_.showHelp(ExitSuccess);
    if (parser_.isSet(version))
        parser_.showVersion();
    if (!parsed)
        throw UsageError(parser_.errorText());
    // Less one for the command's name: "send PORT" gives 1.
    const qsizetype given = parser_.positionalArguments().size() - 1;
    if (given < argumentNames_.size())
        throw UsageError(QStringLiteral("%1 wants %2").arg(command_, argumentNames_.join(u' ')));
    // The position named is the first surplus argument. With one required and one optional
    // argument and three given, 3 exceeds 2 and at(3) is the third after the command.
    if (given > argumentNames_.size() + optionalArguments_)
        throw UsageError(QStringLiteral("%1: unexpected argument '%2'")
                             .arg(command_, parser_.positionalArguments().at(
                                                argumentNames_.size() + optionalArguments_ + 1)));
}

// Index 0 is the first argument after the command. value() gives an empty string past the end, so
// an omitted optional argument reads as empty.
QString CommandParser::Argument(int index) const {
    return parser_.positionalArguments().value(index + 1);
}

// Pass the same `addressList` here and to ReadRequestOptions, or the help and the accepted forms
// of --format disagree.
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
    // It has no default value because the form depends on where the output goes;
    // ReadRequestOptions leaves options.format untouched when the option is absent.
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
        if (options.command.code != CommandCode::ParameterList)
            throw UsageError(QStringLiteral("--parameters goes with --command parameters only"));
        options.ticked = ParseParameters(parser.Value(QStringLiteral("parameters")));
    }
    options.timeout = ParseDuration(QStringLiteral("--timeout"),
                                    parser.Value(QStringLiteral("timeout")), LongestTimeout);
    const QString format = parser.Value(QStringLiteral("format"));
    // The word is special only where the command allows an address list; elsewhere it goes to
    // ParseFormat like any other form.
    options.addressList = addressList && format == u"addresses";
    if (parser.IsSet(QStringLiteral("format")) && !options.addressList)
        options.format = ParseFormat(format);
    if (parser.IsSet(QStringLiteral("out-format")))
        options.outFormat =
            ParseFormat(parser.Value(QStringLiteral("out-format")), QStringLiteral("--out-format"));
    options.out = parser.Value(QStringLiteral("out"));
    // An empty value alone could also mean that --out was absent, so IsSet is needed to catch an
    // empty name. The check comes before the one for --out-format, so the more exact message wins.
    if (parser.IsSet(QStringLiteral("out")) && options.out.isEmpty())
        throw UsageError(QStringLiteral("--out wants a file name"));
    if (options.outFormat && options.out.isEmpty())
        throw UsageError(QStringLiteral("--out-format goes with --out only"));
    if (options.addressList && parser.IsSet(QStringLiteral("out")))
        throw UsageError(QStringLiteral("--format addresses writes no records; --out wants "
                                        "--format text, jsonl or csv"));
    return options;
}

} // namespace orvale
