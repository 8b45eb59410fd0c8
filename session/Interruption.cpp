/*
 * Turns process signals into a Qt event: the notifier on the intake's descriptor wakes Take in the
 * event loop, which ends in the same Request a caller can make directly.
 */
#include "session/Interruption.h"

#include <QSocketNotifier>

#include <csignal>

namespace orvale {

Interruption::Interruption()
    : signals_({.always = {SIGTERM}, .unlessIgnored = {SIGINT, SIGHUP}, .secondEndsAtOnce = true}) {
    if (signals_.Descriptor() < 0)
        return;
    notifier_ = new QSocketNotifier(signals_.Descriptor(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &Interruption::Take);
}

Interruption::~Interruption() {
    delete notifier_;
}

void Interruption::Take() {
    // Drains whatever is pending, so several queued signals make one request.
    while (signals_.Take() != 0) {
    }
    Request();
}

void Interruption::Request() {
    requested_ = true;
    emit requested();
}

} // namespace orvale
