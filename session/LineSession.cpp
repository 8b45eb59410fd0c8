#include "session/LineSession.h"

#include "diagnostics/Diagnostics.h"
#include "link/Connection.h"
#include "link/PortMap.h"
#include "link/PortNames.h"
#include "posix/Terminals.h"
#include "protocol/HexForms.h"
#include "session/Interruption.h"

#include <QFileInfo>
#include <QTimer>

namespace orvale {

QString ResolvedDevice(const QString& port, bool hostFallback) {
    const QString path = DevicePathForPort(port, hostFallback).path;
    const QFileInfo device(path);
    const QString canonical = device.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    return device.isSymLink() ? device.symLinkTarget() : path;
}

namespace {

bool SameTime(const timespec& one, const timespec& other) {
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// The same inode, not made anew since (a link is replaced by a rename, a pseudo-terminal's node
// is made anew for each terminal that takes the number).
bool SameNode(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino &&
           one.st_rdev == other.st_rdev && SameTime(one.st_ctim, other.st_ctim);
}

// The port map link of a COM name; nothing for another name or without a home folder.
std::optional<std::filesystem::path> LinkOf(const QString& port) {
    try {
        return PortMapLink(port.toStdString());
    } catch (const PortMapError&) {
        return std::nullopt;
    }
}

// The sending thread's time stands when it came before the answer; a sending thread held up
// between its write and its clock can stamp a request later than the answer to it, and then the
// time it was handed over stands in, which is never later than the truth.
double LatencyMs(std::chrono::steady_clock::time_point handedOver,
                 std::optional<std::chrono::steady_clock::time_point> sent,
                 std::chrono::steady_clock::time_point answered) {
    const auto from = sent && *sent <= answered ? *sent : handedOver;
    return std::max(0.0, std::chrono::duration<double, std::milli>(answered - from).count());
}

} // namespace

std::optional<LinkedTerminal> LinkedTerminal::Of(const QString& port) {
    const std::optional<std::filesystem::path> link = LinkOf(port);
    LinkedTerminal now{};
    if (!link || ::lstat(link->c_str(), &now.link) != 0 || !S_ISLNK(now.link.st_mode) ||
        ::stat(link->c_str(), &now.device) != 0 || !S_ISCHR(now.device.st_mode) ||
        !IsPseudoTerminal(now.device.st_rdev))
        return std::nullopt;
    return now;
}

bool LinkedTerminal::LeadsToAnotherTerminal(const QString& port) const {
    const std::optional<LinkedTerminal> now = Of(port);
    return now && SameNode(now->link, link) && !SameNode(now->device, device);
}

StrayReport::StrayReport() {
    second_.setSingleShot(true);
    second_.setInterval(1000);
    QObject::connect(&second_, &QTimer::timeout, [this] { EndSecond(); });
}

StrayReport::~StrayReport() {
    EndSecond();
}

void StrayReport::Note(const QString& port, const QByteArray& delivery) {
    if (!second_.isActive()) {
        EndSecond();
        second_.start();
    }
    port_ = port;
    if (shown_ == StrayLinesPerSecond) {
        ++moreDeliveries_;
        moreBytes_ += delivery.size();
        return;
    }
    ++shown_;
    const QByteArray shown = delivery.left(StrayBytesShown);
    const QString hex = QString::fromStdString(SpacedHex(Frame(shown.begin(), shown.end())));
    ReportDiagnostic(
        QStringLiteral("%1: %2 bytes that answer no request: %3%4")
            .arg(port)
            .arg(delivery.size())
            .arg(hex, delivery.size() > StrayBytesShown ? QStringLiteral(" ...") : QString()));
}

void StrayReport::EndSecond() {
    if (moreDeliveries_ > 0)
        ReportDiagnostic(
            QStringLiteral("%1: %2 more stray deliveries (%3 bytes) in the last second")
                .arg(port_)
                .arg(moreDeliveries_)
                .arg(moreBytes_));
    shown_ = 0;
    moreDeliveries_ = 0;
    moreBytes_ = 0;
}

LineSession::LineSession(const Interruption& interruption)
    : interruption_(interruption) {
    comm_.OnReceiveData = [this](TSerialComm*, const std::uint8_t* bytes, std::uint16_t count) {
        Receive(bytes, count);
    };
    comm_.OnRequestHangup = [this](TSerialComm*) {
        Lose();
        if (waiting_)
            waiting_->quit();
    };
}

bool LineSession::Open(const QString& port) {
    return OpenBy(port, [](TSerialComm& comm, const QString& name) {
        try {
            return ReopenPort(comm, name);
        } catch (const ESerialError&) {
            // The serial component has reported which port failed and why.
            return false;
        }
    });
}

// A port that is still missing is the usual state of an unplugged adapter: not worth a line on
// standard error every second; any other failure is told once.
bool LineSession::OpenQuietly(const QString& port) {
    if (TerminalReused(port))
        return false;
    return OpenBy(port, RetryPort);
}

bool LineSession::OpenBy(const QString& port,
                         const std::function<bool(TSerialComm&, const QString&)>& open) {
    // A name found with a port map link stays with the port map: without the link it is down,
    // not a serial device of the host.
    std::error_code error;
    if (const auto link = LinkOf(port); link && std::filesystem::is_symlink(*link, error))
        comm_.HostFallback = false;
    if (!open(comm_, port)) {
        // A name that leads nowhere now keeps the device it was lost with, for the records.
        if (const QString device = ResolvedDevice(port, comm_.HostFallback); !device.isEmpty())
            device_ = device;
        return false;
    }
    // The device this open took: a second look-up of the name could find another one.
    device_ = comm_.OpenedDevice();
    opened_ = LinkedTerminal::Of(port);
    reusedTold_ = false;
    return true;
}

bool LineSession::TerminalReused(const QString& port) {
    if (!opened_ || !opened_->LeadsToAnotherTerminal(port))
        return false;
    if (!reusedTold_)
        ReportDiagnostic(
            QStringLiteral("%1 (%2): not opened again: its link has not been made anew, and "
                           "the pseudo-terminal it leads to is no longer the one that was "
                           "lost but another terminal")
                .arg(port, device_));
    reusedTold_ = true;
    return true;
}

void LineSession::Lose() {
    if (lineLost_)
        return;
    lineLost_ = true;
    lastTry_ = std::chrono::steady_clock::now();
    // Releases the device at once, for whoever plugs it in elsewhere.
    comm_.ClosePort();
}

QString LineSession::LossReason() const {
    if (!QFileInfo::exists(device_))
        return QStringLiteral("%1 is gone").arg(device_);
    return QStringLiteral("hang-up, or a request not written within 100 ms");
}

std::chrono::milliseconds LineSession::UntilNextTry() const {
    const auto next = lastTry_ + ReopenInterval;
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                      next - std::chrono::steady_clock::now()));
}

bool LineSession::TryReopen() {
    if (!lineLost_ || UntilNextTry().count() > 0)
        return !lineLost_;
    lastTry_ = std::chrono::steady_clock::now();
    const QString port = comm_.CommPort;
    if (!OpenQuietly(port))
        return false;
    lineLost_ = false;
    return true;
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
        Lose();
        return {End::LineLost, reply.sentAt, {}, 0};
    }
    reply.end = Wait(timeout);
    isAnswer_ = nullptr;
    if (reply.end == End::Answered) {
        reply.bytes = std::exchange(answer_, {});
        reply.latencyMs = LatencyMs(sent, comm_.LastFrameSentTime(), answeredAt_);
    }
    return reply;
}

LineSession::End LineSession::Idle(std::chrono::milliseconds time) {
    return Wait(time);
}

// Runs the event loop until the time is up or an answer, a lost line or Ctrl-C ends it early.
LineSession::End LineSession::Wait(std::chrono::milliseconds time) {
    const bool lostBefore = lineLost_;
    if (!interruption_.Requested()) {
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
    if (!answer_.isEmpty())
        return End::Answered;
    if (lineLost_ && !lostBefore)
        return End::LineLost;
    if (interruption_.Requested())
        return End::Interrupted;
    return End::TimedOut;
}

void LineSession::Receive(const std::uint8_t* bytes, std::uint16_t count) {
    const QByteArray delivery(reinterpret_cast<const char*>(bytes), count);
    if (!isAnswer_ || !answer_.isEmpty() || !isAnswer_(delivery)) {
        strays_.Note(comm_.CommPort, delivery);
        return;
    }
    answer_ = delivery;
    answeredAt_ = comm_.DeliveryFirstByteTime();
    if (waiting_)
        waiting_->quit();
}

} // namespace orvale
