/*
 * Brings termination signals from the intake's descriptor onto the event loop, where release runs
 * as ordinary code before the process ends.
 */
#include "startup/TerminationSignals.h"

#include "posix/SignalIntake.h"

#include <QSocketNotifier>

namespace orvale {

TerminationSignals::TerminationSignals(SignalIntake& intake, std::function<void()> release)
    : intake_(intake)
    , release_(std::move(release)) {
    if (intake_.Descriptor() < 0)
        return;
    notifier_ = new QSocketNotifier(intake_.Descriptor(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::Take);
}

void TerminationSignals::Take() {
    const int signal = intake_.Take();
    if (signal == 0)
        return;
    // Release has to come first, because EndBySignal ends the process.
    if (release_)
        release_();
    EndBySignal(signal);
}

} // namespace orvale
