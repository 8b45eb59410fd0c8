/*
 * Declares one orvale command's arguments and options, checks a command line against them and
 * builds the command's --help text from the same declarations. The Add calls come first: they
 * collect the usage line and the help rows, and hand the options to a QCommandLineParser. Parse
 * then answers --help and --version itself, ending the process, or throws UsageError when the line
 * does not fit. Argument reads what Parse left, so it has a meaning only after it. The exit codes
 * in the help come from a table kept here and looked up by the command's name.
 */
#include "options/CommandParser.h"

#include "options/ExitCodes.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace orvale {

namespace {

constexpr qsizetype HelpWidth = 79;

// Holds a plain pointer so that the shared meanings below can be constexpr; the text must outlive
// the table, which string literals do.
struct ExitCodeMeaning {
    int code;
    const char* meaning;
};

// The command is the whole name, two words where a subcommand has its own help ("results sync").
struct CommandExitCodes {
    const char* command;
    std::vector<ExitCodeMeaning> codes;
};

constexpr ExitCodeMeaning UsageExit{ExitUsage, "usage error (a wrong option, argument or file)"};
// The codes that poll's loop gives, shared by the commands that run on it.
constexpr ExitCodeMeaning PolledLineExit{
    ExitPort, "the port cannot be opened, or the line was lost (--reconnect: is down at the end); "
              "--mqtt: the broker refused the credentials or its certificate at the start"};
// Worded for runs of many requests; send, which makes a single one, has its own wording in the
// table.
constexpr ExitCodeMeaning SomeUnansweredExit{
    ExitUnanswered, "some request went unanswered, or a slot was not sent or had no line"};
constexpr ExitCodeMeaning SomeBadAnswerExit{
    ExitBadAnswer, "some answer had a wrong check byte or a sensor fault, or came with others in "
                   "one delivery (several answers)"};

// What each command's exit codes mean; a command lists only the codes it can give.
const std::vector<CommandExitCodes>& ExitCodesByCommand() {
    // Built at the first call and kept until the program ends, so references into it stay valid.
    // The order of codes within a command is the order its help prints them in; which code wins is
    // decided apart from it, in ExitCodesText.
    static const std::vector<CommandExitCodes> table{
        {"ports",
         {{ExitSuccess, "the table was written"},
          UsageExit,
          {ExitOutput, "the table could not be written (standard output closed or full)"}}},
        {"map",
         {{ExitSuccess, "the COM name now opens DEVICE"},
          {ExitUsage, "usage error (a wrong option or argument, no COM name, a DEVICE that is "
                      "no terminal without --force), or the port map refused the link"},
          {ExitOutput, "what the name led to could not be written (standard output closed or "
                       "full)"}}},
        {"unmap",
         {{ExitSuccess, "the COM name opens its default device again"},
          {ExitUsage, "usage error (a wrong option or argument, no COM name), the port map "
                      "refused the change, or the name now opens no device"},
          {ExitOutput, "what the name led to could not be written (standard output closed or "
                       "full)"}}},
        {"send",
         {{ExitSuccess, "the request was answered with a right check byte and no sensor fault"},
          UsageExit,
          {ExitPort, "the port cannot be opened, or the line was lost"},
          {ExitUnanswered, "the request went unanswered"},
          {ExitBadAnswer,
           "the answer had a wrong check byte or a sensor fault, or came with others "
           "in one delivery (several answers)"},
          {ExitOutput, "the record could not be written (standard output closed or full, "
                       "--out failed)"}}},
        {"poll",
         {{ExitSuccess, "every request answered with a right check byte and no sensor fault"},
          UsageExit,
          PolledLineExit,
          SomeUnansweredExit,
          SomeBadAnswerExit,
          {ExitOutput, "the records could not be written (standard output closed or full, --out "
                       "failed, --mqtt could not queue them or --mqtt-queue dropped some)"}}},
        {"scan",
         {{ExitSuccess, "some address answered, every answer with a right check byte and no "
                        "sensor fault"},
          UsageExit,
          {ExitPort, "the port cannot be opened, or the line was lost"},
          {ExitUnanswered, "no address answered"},
          SomeBadAnswerExit,
          {ExitOutput, "the records could not be written (standard output closed or full, --out "
                       "failed)"}}},
        {"plot",
         {{ExitSuccess, "the picture was written"},
          {ExitUsage, "usage error (a wrong option or argument), a recording that cannot be read "
                      "or holds no record, or a picture that cannot be written"}}},
        {"watch",
         {{ExitSuccess, "every request answered with a right check byte and no sensor fault; "
                        "--replay: the window was closed"},
          {ExitUsage, "usage error (a wrong option, argument or file; no port given or "
                      "remembered), a recording that cannot be read, or no display"},
          PolledLineExit,
          SomeUnansweredExit,
          SomeBadAnswerExit,
          {ExitOutput, "the records could not be written (--out or a recording of the window "
                       "failed, --mqtt could not queue them or --mqtt-queue dropped some)"}}},
        {"test",
         {{ExitSuccess, "every sensor passed every step of the plan"},
          {ExitUsage, "usage error (a wrong option or argument), or a plan that cannot be read "
                      "or has an error"},
          {ExitPort, "the port cannot be opened"},
          {ExitOutput, "a record, a report or a verdict could not be written (standard output "
                       "closed or full, --out, --report or --junit failed, --mqtt could not "
                       "queue it, the bench's results store could not keep it)"},
          {ExitSensorFailed, "some sensor failed a limit of the plan (its verdict is FAIL)"},
          {ExitNotFinished, "the run could not finish: some sensor's verdict is ERROR (the line "
                            "was lost, the records could not be written, the operator gave no "
                            "answer) or ABORTED (Ctrl-C, SIGTERM)"}}},
        {"history",
         {{ExitSuccess, "the sensor's runs were listed (also none)"},
          UsageExit,
          {ExitOutput, "the results store could not be read, or standard output was closed or "
                       "full"}}},
        {"results",
         {{ExitSuccess, "the runs that match were listed (also none)"},
          UsageExit,
          {ExitOutput, "the results store could not be read, or standard output was closed or "
                       "full"}}},
        {"report",
         {{ExitSuccess, "the reports were written"},
          {ExitUsage, "usage error (a wrong option, or RUN no run's UUID)"},
          {ExitOutput, "the results store could not be read or holds no such run, or a report "
                       "could not be written"}}},
        {"results sync",
         {{ExitSuccess, "every waiting run was sent (also none)"},
          UsageExit,
          {ExitOutput, "some run still waits (the lab's database cannot be reached or refused "
                       "it), or the bench's store cannot be used"}}},
    };
    return table;
}

// text in lines of at most HelpWidth characters, the first starting at column `indent` and the
// others indented to it.
QString Wrapped(const QString& text, qsizetype indent) {
    QString result;
    QString line;
    // Runs of spaces collapse to one, as empty parts are skipped. Only spaces separate words, so a
    // line break inside the text would be counted as part of a word.
    for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
        // The 1 is the space before the word. At indent 5 with 70 characters on the line, a word
        // of 3 makes 79 and still fits; one of 4 makes 80 and starts a new line. An empty line is
        // never broken, so a word wider than the room left stands alone and runs over rather than
        // leaving a blank line before it.
        if (!line.isEmpty() && indent + line.size() + 1 + word.size() > HelpWidth) {
            result += line + u'\n' + QString(indent, u' ');
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    // The last line is still pending here, and gets no line break: callers add their own.
    return result + line;
}

// One code after the other, each with its meaning; then which one a run gets when several
// apply (a run's worst outcome: records that could not be written, a lost port, a bad answer, a
// missing one).
QString ExitCodesText(const std::vector<ExitCodeMeaning>& codes) {
    QString text = QStringLiteral("Exit codes:\n");
    // The 5 is the width of what stands before the meaning: two spaces, a code of one digit, two
    // spaces. A code of two digits would push its first line one column right of the continuation
    // lines.
    for (const ExitCodeMeaning& each : codes)
        text += QStringLiteral("  %1  ").arg(each.code) +
                Wrapped(QString::fromUtf8(each.meaning), 5) + u'\n';
    QStringList ranked;
    // This list is the ranking, strongest first, and must match the order in which a run really
    // picks its code. Success and usage errors are left out, as they take no part in it.
    for (const int code :
         {ExitOutput, ExitPort, ExitBadAnswer, ExitUnanswered, ExitNotFinished, ExitSensorFailed}) {
        // Only codes the command can give are ranked, so its help never compares one it does not
        // list.
        if (std::ranges::any_of(codes, [code](const auto& each) { return each.code == code; }))
            ranked << QString::number(code);
    }
    // A ranking needs two codes: history, with only ExitOutput among them, and plot, with none,
    // end after the list.
    if (ranked.size() < 2)
        return text;
    QStringList wins;
    // Each code is paired with the next weaker one. For poll the ranked codes are 5, 2, 4, 3,
    // which gives "5 wins over 2", "2 over 4" and "4 over 3"; only the first pair spells out
    // "wins".
    for (qsizetype i = 0; i + 1 < ranked.size(); ++i)
        wins << (i == 0 ? QStringLiteral("%1 wins over %2") : QStringLiteral("%1 over %2"))
                    .arg(ranked[i], ranked[i + 1]);
    // The last pair is taken out before the rest are joined, or it would appear twice. Poll's
    // sentence becomes "When several apply, 5 wins over 2, 2 over 4, and 4 over 3." A single pair
    // stays in the list and needs no "and".
    const QString last = wins.size() > 1 ? QStringLiteral(", and ") + wins.takeLast() : QString();
    return text + QStringLiteral("When several apply, ") + wins.join(QStringLiteral(", ")) + last +
           QStringLiteral(".\n");
}

// Returns a reference, so a command without an entry gets a static empty list instead of a
// temporary. The name must match whole: "results sync" does not fall back to "results".
const std::vector<ExitCodeMeaning>& ExitCodesOf(const QString& command) {
    static const std::vector<ExitCodeMeaning> none;
    const auto& table = ExitCodesByCommand();
    const auto entry = std::ranges::find_if(table, [&](const CommandExitCodes& each) {
        return command == QLatin1StringView(each.command);
    });
    return entry == table.end() ? none : entry->codes;
}

} // namespace

// The summary over all commands. Its numbers, meanings and ranking are written out by hand, so a
// change to a code, to the table above or to the order in ExitCodesText has to be made here as
// well.
QString ExitCodesHelp() {
    return QStringLiteral(
        "Exit codes ('orvale COMMAND --help' tells which a command gives):\n"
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
        "  6  test: some sensor failed a limit of its plan\n"
        "  7  test: the run could not finish (a lost line, records not written, Ctrl-C)\n"
        "When several apply, 5 wins over all others, 2 over 4, and 4 over 3.");
}

// Two columns: a margin of 2, the syntax padded to the longest one, a gap of 2, then the
// description wrapped under itself. With a longest syntax of 13 characters, descriptions start at
// column 17 and have 62 left. One very long syntax therefore narrows every description in the
// table.
QString CommandParser::Table(const QList<HelpEntry>& entries) {
    qsizetype width = 0;
    for (const auto& entry : entries)
        width = std::max(width, entry.syntax.size());
    QString text;
    for (const auto& entry : entries)
        text += QStringLiteral("  ") + entry.syntax.leftJustified(width + 2) +
                Wrapped(entry.description, width + 4) + u'\n';
    return text;
}

CommandParser::CommandParser(const QString& command, const QString& description)
    : command_(command)
    , description_(description) {
    // Registered so that Parse can ask for them; they are not put into options_, as HelpText adds
    // their rows itself, after the command's own.
    parser_.addOption(help_);
    parser_.addOption(version_);
}

// Required arguments are to be added before optional ones: values are matched by position alone,
// so an optional one in front would take the value meant for a required one.
void CommandParser::AddArgument(const QString& name, const QString& description) {
    usage_ += u' ' + name;
    arguments_.append({name, description});
    argumentNames_ << name;
}

void CommandParser::AddOptionalArgument(const QString& name, const QString& description) {
    usage_ += QStringLiteral(" [%1]").arg(name);
    arguments_.append({name, description});
    // Only counted, not named: Parse needs the number for its upper limit, while its "wants"
    // message lists required names only.
    ++optionalArguments_;
}

void CommandParser::AddOption(const QString& name, const QString& valueName,
                              const QString& description, const QString& defaultValue) {
    QCommandLineOption option(name, description, valueName);
    // An empty default counts as none, so an option cannot be declared with an empty string as its
    // default.
    if (!defaultValue.isEmpty())
        option.setDefaultValue(defaultValue);
    parser_.addOption(option);
    // Value names in capitals, as the arguments and the man page write them.
    options_.append({QStringLiteral("--%1 %2").arg(name, valueName.toUpper()), description});
}

void CommandParser::AddFlag(const QString& name, const QString& description) {
    parser_.addOption(QCommandLineOption(name, description));
    options_.append({QStringLiteral("--") + name, description});
}

QString CommandParser::HelpText() const {
    QString text = QStringLiteral("Usage: orvale %1%2 [options]\n").arg(command_, usage_) +
                   Wrapped(description_, 0) + u'\n';
    if (!arguments_.isEmpty())
        text += QStringLiteral("\nArguments:\n") + Table(arguments_);
    text +=
        QStringLiteral("\nOptions:\n") +
        Table(options_ +
              QList<HelpEntry>{{QStringLiteral("-h, --help"), QStringLiteral("This help.")},
                               {QStringLiteral("-v, --version"), QStringLiteral("The version.")}});
    // A command missing from the table still gets its help, only without the part on exit codes.
    const auto& codes = ExitCodesOf(command_);
    if (!codes.empty())
        text += u'\n' + ExitCodesText(codes);
    return text;
}

void CommandParser::Parse(const QStringList& arguments) {
    const bool parsed = parser_.parse(arguments);
    // Asked before the parse result is looked at, so --help works even beside a wrong option or
    // without the required arguments. The flush shows whether the text got out: a closed or full
    // standard output ends in ExitOutput, not in success.
    if (parser_.isSet(help_)) {
        std::fputs(HelpText().toUtf8().constData(), stdout);
        std::exit(std::fflush(stdout) == 0 ? ExitSuccess : ExitOutput);
    }
    // showVersion() ends the process too, so nothing below runs for it.
    if (parser_.isSet(version_))
        parser_.showVersion();
    if (!parsed)
        throw UsageError(parser_.errorText());
    // The first positional argument is not counted as one of the command's own; Argument skips it
    // in the same way.
    const qsizetype given = parser_.positionalArguments().size() - 1;
    if (given < argumentNames_.size())
        throw UsageError(QStringLiteral("%1 wants %2").arg(command_, argumentNames_.join(u' ')));
    // Names the first argument too many. With one required and one optional argument and three
    // given, the list holds four entries, and index 1 + 1 + 1 = 3 is the third one given.
    if (given > argumentNames_.size() + optionalArguments_)
        throw UsageError(QStringLiteral("%1: unexpected argument '%2'")
                             .arg(command_, parser_.positionalArguments().at(
                                                argumentNames_.size() + optionalArguments_ + 1)));
}

// Counts from 0 in the order the arguments were added. value() gives an empty string past the end,
// so an optional argument left out reads the same as one given empty.
QString CommandParser::Argument(int index) const {
    return parser_.positionalArguments().value(index + 1);
}

} // namespace orvale
