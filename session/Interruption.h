#pragma once

#include "posix/SignalIntake.h"

#include <QObject>

class QSocketNotifier;

namespace orvale {

// Ctrl-C, SIGTERM and SIGHUP as an event: the first one asks the running command to stop at its
// next step; a second one ends the program at once, as if nothing were handled.
class Interruption : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; one instance per process.
    Interruption();
    ~Interruption() override;

    [[nodiscard]] bool Requested() const { return requested_; }
    // Asks as a first signal does; for a window being closed.
    void Request();

signals:
    void requested();

private:
    void Take();

    SignalIntake signals_;
    QSocketNotifier* notifier_ = nullptr;
    bool requested_ = false;
};

} // namespace orvale
