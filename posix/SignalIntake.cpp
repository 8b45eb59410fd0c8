/*
 * Turns signals into bytes in a non-blocking pipe, which the program reads in its own time. The
 * pipe belongs to the whole process because a handler is given no object. It is made before the
 * handlers go in and closed after they are taken out, so a handler has somewhere to write.
 */
#include "posix/SignalIntake.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace orvale {

namespace {

// A handler may do nothing but write; the program reads the other end when it gets to it.
int wakePipe[2] = {-1, -1};

void OnSignal(int signal) {
    // The handler may interrupt code between a failed call and its look at errno, so the value is
    // put back. SIGTERM travels as byte 15; a full pipe drops the byte rather than block.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(wakePipe[1], &byte, 1);
    errno = saved;
}

void Install(int signal, bool resetOnEntry) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESETHAND the default action is back as soon as the first signal is delivered.
    action.sa_flags = SA_RESTART | (resetOnEntry ? SA_RESETHAND : 0);
    ::sigaction(signal, &action, nullptr);
}

} // namespace

bool IsIgnored(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

SignalIntake::SignalIntake(const Setup& setup) {
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    handled_ = setup.always;
    for (const int signal : setup.unlessIgnored) {
        if (!IsIgnored(signal))
            handled_.push_back(signal);
    }
    for (const int signal : handled_)
        Install(signal, setup.secondEndsAtOnce);
}

SignalIntake::~SignalIntake() {
    for (const int signal : handled_) {
        struct sigaction current {};
        // A handler that someone else installed since is left in place.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == OnSignal)
            std::signal(signal, SIG_DFL);
    }
    for (int& end : wakePipe) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
}

int SignalIntake::Descriptor() const {
    return wakePipe[0];
}

int SignalIntake::Take() {
    unsigned char byte = 0;
    if (wakePipe[0] < 0 || ::read(wakePipe[0], &byte, 1) != 1)
        return 0;
    return byte;
}

void EndBySignal(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // Raised only once it is unblocked, since a blocked signal would merely stay pending.
    std::raise(signal);
    ::_exit(128 + signal);
}

} // namespace orvale
