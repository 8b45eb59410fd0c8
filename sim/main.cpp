// orvale-sensor-sim: a simulated Orvale sensor on a pseudo-terminal (see --help).

#include "diagnostics/Diagnostics.h"
#include "link/PortMap.h"
#include "posix/SignalIntake.h"
#include "posix/StandardDescriptors.h"
#include "sim/PseudoTerminalLine.h"
#include "sim/SimOptions.h"
#include "sim/Simulator.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

using namespace orvale;

namespace {

constexpr const char* ProgramName = "orvale-sensor-sim";

void Announce(const std::string& text) {
    std::printf("%s: %s\n", ProgramName, text.c_str());
    std::fflush(stdout);
}

// One line of the log, stamped with the wall-clock time and flushed at once.
void Log(const std::string& text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::printf("%02d:%02d:%02d.%03ld %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                now.tv_nsec / 1000000, text.c_str());
    std::fflush(stdout);
}

// End of input ends the simulator only where it means something: Ctrl-D on the terminal in
// whose foreground it runs, or a parent closing a pipe. /dev/null (a background job) does not.
bool ShouldWatchInput() {
    if (isatty(STDIN_FILENO))
        return tcgetpgrp(STDIN_FILENO) == getpgrp();
    struct stat input {};
    return fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
}

} // namespace

int main(int argc, char* argv[]) {
    OpenNullOnClosedStandardDescriptors();
    SetDiagnosticHandler([](const QString& line) {
        std::fprintf(stderr, "%s: %s\n", ProgramName, qPrintable(line));
    });
    // Only for the command line: the simulator waits on its descriptors, not in an event loop.
    const QCoreApplication application(argc, argv);
    SimOptions options;
    try {
        options = ParseOptions(QCoreApplication::arguments().mid(1));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", ProgramName, error.what(), ProgramName);
        return UsageExitCode;
    }
    if (options.help) {
        std::fputs(HelpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s %s\n", ProgramName, ORVALE_VERSION);
        return 0;
    }
    for (const QString& skipped : options.replaySkipped)
        std::fprintf(stderr, "%s: %s %s, skipped\n", ProgramName, qPrintable(options.replayFile),
                     qPrintable(skipped));
    try {
        // Signals come as reads, in turn with the line's bytes.
        SignalIntake intake({.always = {SIGTERM, SIGUSR1}, .unlessIgnored = {SIGINT, SIGHUP}});
        std::signal(SIGPIPE, SIG_IGN);
        PseudoTerminalLine line;
        Simulator simulator(options, PortMapLink(options.comName).value(), line, {Announce, Log},
                            std::chrono::steady_clock::now());
        return Serve(simulator, line, intake, ShouldWatchInput());
    } catch (const PortMapError& error) {
        std::fprintf(stderr,
                     "%s: cannot register %s: %s.\n"
                     "Pick another name with --as, or remove that link if it is stale.\n",
                     ProgramName, options.comName.c_str(), error.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", ProgramName, error.what());
    }
    return 1;
}
