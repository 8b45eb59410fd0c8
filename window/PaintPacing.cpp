#include "window/PaintPacing.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace orvale {

PaintPacing::PaintPacing(QWidget* window)
    : QObject(window)
    , window_(window) {
    held_.setSingleShot(true);
    held_.setTimerType(Qt::PreciseTimer);
    connect(&held_, &QTimer::timeout, this, &PaintPacing::PaintNow);
    window->installEventFilter(this);
}

// The toolkit asks a window to repaint its dirty region with an update request, and asks again
// only after that one has been served; a request held back here is served by PaintNow.
bool PaintPacing::eventFilter(QObject* /*watched: the window*/, QEvent* event) {
    if (event->type() != QEvent::UpdateRequest || releasing_)
        return false;
    const qint64 waited = sinceLastPaint_.isValid() ? sinceLastPaint_.elapsed() : Interval.count();
    if (waited >= Interval.count()) {
        sinceLastPaint_.start();
        return false;
    }
    if (!held_.isActive())
        held_.start(int(Interval.count() - waited));
    return true;
}

void PaintPacing::PaintNow() {
    sinceLastPaint_.start();
    releasing_ = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(window_, &request);
    releasing_ = false;
}

} // namespace orvale
