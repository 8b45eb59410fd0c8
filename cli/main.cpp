// orvale: the command-line companion of the monitor (see `orvale --help`).

#include "cli/Commands.h"
#include "cli/Launch.h"
#include "diagnostics/Diagnostics.h"
#include "diagnostics/Messages.h"
#include "frontend/FrontEnd.h"
#include "options/CommandParser.h"
#include "options/ExitCodes.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The usage text is the complete help line, name included, so renaming a command means changing it
// both there and in the list's key.
struct CommandEntry {
    orvale::CommandRunner run;
    const char* usage;
};

using CommandList = std::vector<std::pair<QString, CommandEntry>>;

// A vector rather than a map keeps the order in which Usage prints the commands. The Launch
// entries run another program in place of this one; history and results share one of them, and the
// command name still stands in the arguments to tell them apart.
const CommandList& CommandsByName() {
    static const CommandList commands{
        {QStringLiteral("ports"),
         {orvale::RunPorts, "ports                     COM1..COM14 and the host's serial devices"}},
        {QStringLiteral("map"),
         {orvale::RunMap, "map COMn DEVICE           make a COM name open DEVICE"}},
        {QStringLiteral("unmap"),
         {orvale::RunUnmap, "unmap COMn                make a COM name open its default again"}},
        {QStringLiteral("send"),
         {orvale::RunSend, "send PORT [options]       one request, its decoded answer"}},
        {QStringLiteral("poll"),
         {orvale::RunPoll, "poll PORT [options]       a request every --every, until --count, "
                           "--duration or Ctrl-C"}},
        {QStringLiteral("scan"),
         {orvale::RunScan, "scan PORT [--from 1] [--to 254]   which addresses answer"}},
        {QStringLiteral("plot"),
         {orvale::LaunchPlot, "plot FILE [--out level.png|level.svg]   draw a poll recording"}},
        {QStringLiteral("watch"),
         {orvale::LaunchWatch, "watch [PORT] [options]    a window: the sensors live, trends, "
                               "recording; or --replay FILE"}},
        {QStringLiteral("test"),
         {orvale::LaunchTest, "test PLAN [PORT] [options]   run a test plan: a verdict and "
                              "reports per sensor"}},
        {QStringLiteral("history"),
         {orvale::LaunchResults, "history SERIAL            every run of a sensor, newest first"}},
        {QStringLiteral("results"),
         {orvale::LaunchResults, "results [filters] | sync  the runs that match, a count per "
                                 "outcome; sync sends waiting runs"}},
        {QStringLiteral("report"),
         {orvale::LaunchReport, "report RUN [--out FOLDER]   a stored run's PDF, JSON and JUnit "
                                "made again"}},
    };
    return commands;
}

// Takes its command lines from the same list that Run searches, so a new entry shows up in the
// help by itself.
QString Usage() {
    QString text = QStringLiteral(
        "Usage: orvale COMMAND [arguments] [options]\n"
        "The command-line companion of orvale-monitor: records, scripted runs, scans and\n"
        "plots of the Orvale liquid-level sensor, on the monitor's own protocol and serial code.\n"
        "\nCommands:\n");
    for (const auto& [name, entry] : CommandsByName())
        text += QStringLiteral("  ") + QString::fromUtf8(entry.usage) + u'\n';
    text += QStringLiteral("\n'orvale COMMAND --help' tells a command's options and exit codes.\n"
                           "Records go to standard output, messages to standard error.\n\n") +
            orvale::ExitCodesHelp() + u'\n';
    return text;
}

int Run(const QStringList& arguments) {
    // value(1) gives an empty string when no command was typed, where at(1) would be out of range;
    // the empty name matches no entry and ends in the question below.
    const QString command = arguments.value(1);
    // Only the argument in the command's place is looked at, so 'orvale poll --help' goes on to
    // poll with its --help untouched.
    if (command == u"--help" || command == u"-h") {
        std::fputs(Usage().toUtf8().constData(), stdout);
        return orvale::ExitSuccess;
    }
    if (command == u"--version" || command == u"-v") {
        std::printf("orvale %s\n", qPrintable(QCoreApplication::applicationVersion()));
        return orvale::ExitSuccess;
    }
    // begin and end must come from the same list, which holds because CommandsByName returns a
    // reference to one static object.
    const auto entry = std::find_if(CommandsByName().begin(), CommandsByName().end(),
                                    [&](const auto& each) { return each.first == command; });
    if (entry == CommandsByName().end()) {
        orvale::Complain(
            command.isEmpty()
                ? QStringLiteral("which command? Try 'orvale --help'.")
                : QStringLiteral("unknown command '%1'. Try 'orvale --help'.").arg(command));
        return orvale::ExitUsage;
    }
    // The list goes on whole, since RunCommand expects argv[0] and the command name in front of
    // the rest.
    return orvale::RunCommand(entry->second.run, arguments);
}

} // namespace

int main(int argc, char* argv[]) {
    orvale::PrepareProcess();
    // arguments() needs this object, so it is made before Run is called and lives until main
    // returns.
    const QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVALE_VERSION));
    // Installed before Run, so that diagnostics raised while a command works already go to
    // Complain.
    orvale::SetDiagnosticHandler(orvale::Complain);
    // Run has finished before the check begins, so help or a table that did not arrive can still
    // change the exit code.
    return orvale::CheckStandardOutput(Run(QCoreApplication::arguments()));
}
