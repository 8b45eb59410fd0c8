#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace orvale {

class SignalIntake;

// The monitor's reaction to the termination signals its intake takes, on the event loop: the
// first one runs `release`, which frees what must not outlive the process (the port and its lock
// file), and then ends the process by that signal, as it would have ended without this.
class TerminationSignals : public QObject {
public:
    TerminationSignals(SignalIntake& intake, std::function<void()> release);

private:
    void Take();

    SignalIntake& intake_;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> release_;
};

} // namespace orvale
