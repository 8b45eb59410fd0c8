/*
 * Talks to a serial device by request and answer. Ask sends a frame and sits in a local event loop
 * until Receive gets a delivery that passes the caller's test, the time is up, the line is lost or
 * Ctrl-C comes; Idle waits the same way with no request open. A lost line is final for the
 * session: each later Ask returns LineLost without sending.
 */
#include "LineSession.h"

#include "Connection.h"
#include "Interruption.h"
#include "Messages.h"
#include "PortNames.h"

#include <QFileInfo>
#include <QTimer>

namespace orvale {

QString ResolvedDevice(const QString& port) {
    const QString path = DevicePathForPort(port).path;
    const QFileInfo device(path);
    const QString canonical = device.canonicalFilePath();
    // Empty when the file does not exist, as with a link whose adapter is unplugged.
    if (!canonical.isEmpty())
        return canonical;
    // A dangling link can still name its target, which says more than the link.
    return device.isSymLink() ? device.symLinkTarget() : path;
}

LineSession::LineSession(const Interruption& interruption)
    : interruption_(interruption) {
    comm_.OnReceiveData = [this](TSerialComm*, const std::uint8_t* bytes, std::uint16_t count) {
        Receive(bytes, count);
    };
    comm_.OnRequestHangup = [this](TSerialComm*) {
        lineLost_ = true;
        // Outside a wait there is no loop to quit; the flag alone makes the next Wait return at
        // once.
        if (waiting_)
            waiting_->quit();
    };
}

bool LineSession::Open(const QString& port) {
    device_ = ResolvedDevice(port);
    try {
        if (ReopenPort(comm_, port))
            return true;
        Complain(QStringLiteral("%1 (%2): cannot open: the system has no resources left for the "
                                "line's threads")
                     .arg(port, device_));
    } catch (const ESerialError&) {
        // The serial component has said on standard error which port failed and why.
    }
    return false;
}

LineSession::Reply LineSession::Ask(const Frame& request, std::chrono::milliseconds timeout,
                                    const AnswerTest& isAnswer) {
    Reply reply{End::TimedOut, QDateTime::currentDateTime(), {}, 0};
    if (lineLost_)
        return {End::LineLost, reply.sentAt, {}, 0};
    isAnswer_ = isAnswer;
    answer_.clear();
    const auto sent = std::chrono::steady_clock::now();
    if (!comm_.WriteData(request.data(), std::uint16_t(request.size()))) {
        lineLost_ = true;
        return {End::LineLost, reply.sentAt, {}, 0};
    }
    reply.end = Wait(timeout);
    // With no test set, a late answer counts as a stray until the next Ask.
    isAnswer_ = nullptr;
    if (reply.end == End::Answered) {
        // Must be emptied, not just copied: Wait reports Answered whenever answer_ holds bytes, so
        // a later Idle would report this old answer.
        reply.bytes = std::exchange(answer_, {});
        reply.latencyMs = std::chrono::duration<double, std::milli>(answeredAt_ - sent).count();
    }
    return reply;
}

LineSession::End LineSession::Idle(std::chrono::milliseconds time) {
    return Wait(time);
}

// Runs the event loop until the time is up or an answer, a lost line or Ctrl-C ends it early.
LineSession::End LineSession::Wait(std::chrono::milliseconds time) {
    if (!lineLost_ && !interruption_.Requested()) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&interruption_, &Interruption::requested, &loop, &QEventLoop::quit);
        timer.start(time);
        waiting_ = &loop;
        loop.exec();
        waiting_ = nullptr;
    }
    // The answer is looked at first: one that came just as the time ran out or Ctrl-C was pressed
    // still counts.
    if (!answer_.isEmpty())
        return End::Answered;
    if (lineLost_)
        return End::LineLost;
    if (interruption_.Requested())
        return End::Interrupted;
    return End::TimedOut;
}

void LineSession::Receive(const std::uint8_t* bytes, std::uint16_t count) {
    const QByteArray delivery(reinterpret_cast<const char*>(bytes), count);
    // Strays are deliveries with no request open, those after the answer, and those the test turns
    // down.
    if (!isAnswer_ || !answer_.isEmpty() || !isAnswer_(delivery)) {
        NoteStray(delivery);
        return;
    }
    answer_ = delivery;
    answeredAt_ = std::chrono::steady_clock::now();
    if (waiting_)
        waiting_->quit();
}

void LineSession::NoteStray(const QByteArray& delivery) const {
    Complain(QStringLiteral("%1: %2 bytes that answer no request: %3")
                 .arg(comm_.CommPort)
                 .arg(delivery.size())
                 .arg(QString::fromLatin1(delivery.toHex(' ').toUpper())));
}

} // namespace orvale
