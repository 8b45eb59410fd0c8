// orvale-sensor-sim: a simulated Orvale sensor on a pseudo-terminal (see --help).

#include "PortMap.h"
#include "PseudoTerminal.h"
#include "SimOptions.h"
#include "Simulator.h"
#include "StandardDescriptors.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/signalfd.h>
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

bool IsIgnored(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Signals arrive as reads on a descriptor, in turn with the line. SIGINT and SIGHUP stay
// ignored when the parent ignores them (a background job of a script, nohup).
int SignalDescriptor() {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGTERM, SIGUSR1})
        sigaddset(&handled, signal);
    for (const int signal : {SIGINT, SIGHUP}) {
        if (!IsIgnored(signal))
            sigaddset(&handled, signal);
    }
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &handled, SFD_CLOEXEC);
}

} // namespace

int main(int argc, char* argv[]) {
    OpenNullOnClosedStandardDescriptors();
    // Only for the command line: the simulator waits on its descriptors, not in an event loop.
    const QCoreApplication application(argc, argv);
    SimOptions options;
    try {
        options = ParseOptions(QCoreApplication::arguments().mid(1));
    } catch (const OptionError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", ProgramName, error.what(), ProgramName);
        return 2;
    }
    if (options.help) {
        std::fputs(HelpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s %s\n", ProgramName, ORVALE_VERSION);
        return 0;
    }
    try {
        PseudoTerminal line;
        Simulator simulator(options, PortMapLink(options.comName).value(), line, {Announce, Log},
                            std::chrono::steady_clock::now());
        return Serve(simulator, line, SignalDescriptor(), ShouldWatchInput());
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
