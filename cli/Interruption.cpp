/*
 * Turns SIGINT, SIGTERM and SIGHUP into a Qt signal: the handler writes a byte to a non-blocking
 * pipe, the notifier wakes Take on the event loop, and Take sets the flag and emits requested().
 * The pipe belongs to the whole process, so only one Interruption may exist at a time.
 */
#include "Interruption.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace orvale {

namespace {

constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler may only write to a pipe; the event loop reads it.
int wakePipe[2] = {-1, -1};

void OnSignal(int signal) {
    const char byte = char(signal);
    [[maybe_unused]] const auto written = ::write(wakePipe[1], &byte, 1);
    // The default action is back after the first signal, so a second Ctrl-C ends the program even
    // if the event loop is stuck.
    std::signal(signal, SIG_DFL);
}

} // namespace

Interruption::Interruption() {
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier_ = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &Interruption::Take);
    for (const int signal : HandledSignals) {
        // A background job of a script starts with Ctrl-C and hang-up ignored: they stay so.
        struct sigaction current {};
        if (signal != SIGTERM && sigaction(signal, nullptr, &current) == 0 &&
            current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
    }
}

Interruption::~Interruption() {
    // Handlers go before the pipe closes, or a late signal would write to a closed descriptor.
    for (const int signal : HandledSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == OnSignal)
            std::signal(signal, SIG_DFL);
    }
    delete notifier_;
    for (int& end : wakePipe) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
}

void Interruption::Take() {
    char drained[16];
    while (::read(wakePipe[0], drained, sizeof drained) > 0) {
    }
    requested_ = true;
    emit requested();
}

} // namespace orvale
