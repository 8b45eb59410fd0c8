#pragma once

#include <QObject>

#include <functional>
#include <vector>

class QSocketNotifier;

namespace orvale {

// SIGTERM, SIGINT and SIGHUP (those not ignored from the start, as nohup does with SIGHUP) are
// held back from every thread and taken on the event loop instead. Call before any thread exists.
void HoldBackTerminationSignals();

// Takes the held-back signals on the event loop: the first one runs `release`, which frees what
// must not outlive the process (the port and its lock file), and then ends the process by that
// signal, as it would have ended without this.
class TerminationSignals : public QObject {
public:
    explicit TerminationSignals(std::function<void()> release);
    ~TerminationSignals() override;

private:
    void Take();

    int descriptor = -1;
    QSocketNotifier* notifier = nullptr;
    std::function<void()> release;
};

} // namespace orvale
