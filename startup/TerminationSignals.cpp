#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <array>
#include <csignal>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace orvale {

namespace {

constexpr std::array Ending{SIGTERM, SIGINT, SIGHUP};

sigset_t HeldBack() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : Ending) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&set, signal);
    }
    return set;
}

[[noreturn]] void EndBy(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
    ::_exit(128 + signal);
}

} // namespace

void HoldBackTerminationSignals() {
    const sigset_t set = HeldBack();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(std::function<void()> release)
    : release(std::move(release)) {
    const sigset_t set = HeldBack();
    descriptor = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (descriptor < 0) {
        // Never held back for good: without the descriptor they end the process as before.
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::Take);
}

TerminationSignals::~TerminationSignals() {
    if (descriptor >= 0)
        ::close(descriptor);
}

void TerminationSignals::Take() {
    signalfd_siginfo taken{};
    if (::read(descriptor, &taken, sizeof taken) != sizeof taken)
        return;
    if (release)
        release();
    EndBy(static_cast<int>(taken.ssi_signo));
}

} // namespace orvale
