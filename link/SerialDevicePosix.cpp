// The serial device on a POSIX host: termios for the line, poll for every wait, an eventfd as the
// stop signal, a UUCP lock file, flock and TIOCEXCL for exclusive access.

#include "diagnostics/SystemReason.h"
#include "link/PortLock.h"
#include "link/PortMap.h"
#include "link/PortNames.h"
#include "link/RefusedTerminals.h"
#include "link/SerialDevice.h"
#include "posix/Files.h"
#include "posix/RawLine.h"
#include "posix/Terminals.h"
#include "posix/UniqueFd.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace orvale {

namespace {

using Clock = std::chrono::steady_clock;

SerialDevice::OpenResult Failed(OpenFailure failure, PortCheck check) {
    return {nullptr, failure, std::move(check)};
}

// The name of the group that owns path, or its number when it has no name.
QString GroupOf(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    std::array<char, 4096> buffer{};
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(status.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(status.st_gid);
}

QString HolderText(const std::optional<PortHolder>& holder) {
    if (!holder)
        return QStringLiteral("held by another program");
    if (holder->program.isEmpty())
        return QStringLiteral("held by pid %1").arg(holder->pid);
    return QStringLiteral("held by pid %1 (%2)").arg(holder->pid).arg(holder->program);
}

// A port another program keeps in exclusive mode: its lock file may say which.
PortCheck ExclusiveCheck(const QString& path) {
    const std::optional<PortHolder> holder = orvale::PortLock::Holder(path);
    return {path, PortState::Held, holder,
            HolderText(holder) + QStringLiteral(" (exclusive mode)")};
}

// Why open() refused path, with the fix where there is one.
PortCheck OpenErrorCheck(const QString& path, int error) {
    switch (error) {
    case ENOENT: {
        const QString target = QFile::symLinkTarget(path);
        return {
            path, PortState::Missing, std::nullopt,
            target.isEmpty()
                ? QStringLiteral("the device is gone (unplugged?)")
                : QStringLiteral("its link leads to %1, which is gone (unplugged?)").arg(target)};
    }
    case ENXIO:
    case ENODEV:
    case EIO:
        return {path, PortState::Missing, std::nullopt,
                QStringLiteral("no device answers there (unplugged, or no hardware behind it): ") +
                    SystemReason(error)};
    case EACCES:
    case EPERM: {
        const QString group = GroupOf(path);
        if (group.isEmpty() || group == u"root")
            return {path, PortState::NotPermitted, std::nullopt,
                    QStringLiteral("permission denied")};
        return {path, PortState::NotPermitted, std::nullopt,
                QStringLiteral("permission denied: the user is not in the group %1 (fix: sudo "
                               "usermod -aG %1 $USER, then log in again)")
                    .arg(group)};
    }
    case EBUSY:
        return ExclusiveCheck(path);
    case EISDIR:
        return {path, PortState::NotSerial, std::nullopt,
                QStringLiteral("a folder, not a serial port")};
    default:
        return {path, PortState::Missing, std::nullopt, SystemReason(error)};
    }
}

// The process whose flock holds the file with this inode, from /proc/locks.
std::optional<PortHolder> FlockHolder(const struct stat& status) {
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; waiters have "->" after the number.
    const QString file = QStringLiteral("%1:%2:%3")
                             .arg(major(status.st_dev), 2, 16, QChar(u'0'))
                             .arg(minor(status.st_dev), 2, 16, QChar(u'0'))
                             .arg(status.st_ino);
    // Read whole: a file of /proc tells no size, so QFile would see its end at once.
    const QList<QByteArray> lines = locks.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QStringList fields = QString::fromLatin1(line).split(u' ', Qt::SkipEmptyParts);
        if (fields.size() < 6 || fields[1] != u"FLOCK" || fields[5] != file)
            continue;
        const qint64 pid = fields[4].toLongLong();
        return PortHolder{pid, orvale::ProgramOfProcess(pid)};
    }
    return std::nullopt;
}

// The path of the device behind fd, all links resolved.
QString OpenedPath(int fd, const QString& fallback) {
    const QString path = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
    return path.isEmpty() ? fallback : path;
}

// Why a path, by its status, may not be opened as a port: only a terminal may, and not the
// monitor's own one or a console.
std::optional<PortCheck> Refusal(const QString& path, const struct stat& status) {
    if (S_ISDIR(status.st_mode))
        return PortCheck{path, PortState::NotSerial, std::nullopt,
                         QStringLiteral("a folder, not a serial port")};
    if (!S_ISCHR(status.st_mode))
        return PortCheck{path, PortState::NotSerial, std::nullopt,
                         QStringLiteral("not a character device (%1)")
                             .arg(QString::fromStdString(orvale::FileKind(status.st_mode)))};
    if (orvale::IsRefusedTerminal(status.st_rdev, orvale::ControllingTerminal()))
        return PortCheck{path, PortState::NotSerial, std::nullopt,
                         QStringLiteral("refused: the monitor's own terminal or a console")};
    if (!orvale::IsTerminalDevice(status.st_rdev))
        return PortCheck{path, PortState::NotSerial, std::nullopt,
                         QStringLiteral("not a terminal: a device of another kind, never opened")};
    return std::nullopt;
}

class PosixSerialDevice final : public SerialDevice {
public:
    PosixSerialDevice(int device, int stop, const termios& saved,
                      std::unique_ptr<orvale::PortLock> lock)
        : device_(device)
        , stop_(stop)
        , saved_(saved)
        , lock_(std::move(lock)) {}

    ~PosixSerialDevice() override {
        // Flushing first also keeps close() from waiting for output held by flow control.
        ::tcflush(device_, TCIOFLUSH);
        ::tcsetattr(device_, TCSANOW, &saved_);
        // The open refused a device whose exclusive flag was set, so this one is ours.
        ::ioctl(device_, TIOCNXCL);
        ::close(device_);
        ::close(stop_);
    }

    ReadResult Read(std::uint8_t* buffer, std::size_t capacity,
                    std::chrono::milliseconds quietInterval) override {
        std::size_t count = 0;
        std::optional<Clock::time_point> quietUntil;
        while (count < capacity) {
            switch (WaitFor(POLLIN, quietUntil)) {
            case Wait::Stopped:
                return {count, ReadEnd::Stopped};
            case Wait::TimedOut:
                return {count, ReadEnd::Complete};
            case Wait::LineLost:
                return {count, ReadEnd::LineLost};
            case Wait::Ready:
                break;
            }
            const ssize_t n = ::read(device_, buffer + count, capacity - count);
            if (n > 0) {
                count += static_cast<std::size_t>(n);
                quietUntil = Clock::now() + quietInterval;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return {count, ReadEnd::LineLost};
            }
        }
        return {count, ReadEnd::Complete};
    }

    ReadEnd WaitForInput() override {
        switch (WaitFor(POLLIN, std::nullopt)) {
        case Wait::Ready:
        case Wait::TimedOut:
            return ReadEnd::Complete;
        case Wait::Stopped:
            return ReadEnd::Stopped;
        case Wait::LineLost:
            break;
        }
        return ReadEnd::LineLost;
    }

    bool HasInput() const override {
        // A terminal's poll first lets the host finish moving bytes already written at the far
        // end into the input, which FIONREAD would not count yet.
        pollfd watched{device_, POLLIN, 0};
        return ::poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0;
    }

    WriteEnd Write(const std::uint8_t* data, std::size_t size,
                   std::chrono::milliseconds timeLimit) override {
        const auto deadline = Clock::now() + timeLimit;
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::write(device_, data + sent, size - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                return WriteEnd::Failed;
            switch (WaitFor(POLLOUT, deadline)) {
            case Wait::Stopped:
                return WriteEnd::Stopped;
            case Wait::TimedOut:
            case Wait::LineLost:
                return WriteEnd::Failed;
            case Wait::Ready:
                break;
            }
        }
        AwaitSent(deadline);
        return WriteEnd::Written;
    }

    void DiscardOutput() override { ::tcflush(device_, TCOFLUSH); }

    void RequestStop() override {
        const std::uint64_t one = 1;
        while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void ReleaseLock() override {
        if (lock_)
            lock_->Release();
    }

private:
    enum class Wait { Ready, TimedOut, Stopped, LineLost };

    // What tcdrain() waits for, but bounded and ended by a stop: tcdrain() waits as long as a
    // stalled adapter takes, holding the sending thread past its deadline and ClosePort with it.
    // Never a failure: the bytes are written, only the time they leave is not known sooner.
    void AwaitSent(Clock::time_point deadline) {
        while (!OutputSent() && Clock::now() < deadline) {
            pollfd stop{stop_, POLLIN, 0};
            if (::poll(&stop, 1, 1) > 0) // 1 ms: two bytes' time at 19200 baud
                return;
        }
    }

    // A UART tells when its transmitter is empty, its FIFO included; a USB adapter only its
    // driver's queue; a pseudo-terminal has no wire: its bytes are with the far end once written,
    // and it has nothing queued and no transmitter to ask.
    bool OutputSent() const {
        int queued = 0;
        if (::ioctl(device_, TIOCOUTQ, &queued) == 0 && queued > 0)
            return false;
        unsigned int status = 0;
        return ::ioctl(device_, TIOCSERGETLSR, &status) != 0 || (status & TIOCSER_TEMT) != 0;
    }

    // Waits for events on the device or the stop signal; without a deadline for as long as it
    // takes.
    Wait WaitFor(short events, std::optional<Clock::time_point> deadline) {
        for (;;) {
            std::array<pollfd, 2> fds{{{stop_, POLLIN, 0}, {device_, events, 0}}};
            timespec timeout{};
            if (deadline) {
                const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
                timeout.tv_sec = seconds.count();
                timeout.tv_nsec = std::chrono::nanoseconds(left - seconds).count();
            }
            const int ready =
                ::ppoll(fds.data(), fds.size(), deadline ? &timeout : nullptr, nullptr);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return Wait::LineLost;
            }
            if (fds[0].revents != 0)
                return Wait::Stopped;
            if (ready == 0)
                return Wait::TimedOut;
            if (fds[1].revents & events)
                return Wait::Ready;
            return Wait::LineLost; // POLLHUP, POLLERR or POLLNVAL alone
        }
    }

    const int device_;
    const int stop_;
    const termios saved_;
    const std::unique_ptr<orvale::PortLock> lock_; // removed after the device is closed
};

} // namespace

orvale::PortDevice DevicePathForPort(const QString& portName, bool hostFallback) {
    if (portName.isEmpty() || portName.contains(QChar(u'\0')))
        return {{}, QStringLiteral("no device has this name")};
    if (portName.contains(u'/'))
        return {portName, {}};
    if (!PortLinkName(portName.toStdString()))
        return {QStringLiteral("/dev/") + portName, {}};
    const orvale::ComPortDevice com = orvale::LookUpComPort(portName.toStdString(), hostFallback);
    return {QString::fromStdString(com.device.string()), QString::fromStdString(com.problem)};
}

SerialDevice::OpenResult SerialDevice::Open(const QString& portName, const LineSettings& line,
                                            bool hostFallback) {
    const orvale::PortDevice target = DevicePathForPort(portName, hostFallback);
    if (target.path.isEmpty())
        return Failed(OpenFailure::NoDevice,
                      {{}, PortState::Missing, std::nullopt, target.problem});
    // Nothing is opened before it is known to be a terminal: opening a tape or a watchdog
    // device alone does something.
    struct stat expected {};
    if (::stat(QFile::encodeName(target.path).constData(), &expected) != 0)
        return Failed(OpenFailure::NoDevice, OpenErrorCheck(target.path, errno));
    const QString resolved = QFileInfo(target.path).canonicalFilePath();
    if (std::optional<PortCheck> refusal = Refusal(resolved, expected))
        return Failed(S_ISCHR(expected.st_mode) || S_ISDIR(expected.st_mode)
                          ? OpenFailure::NoDevice
                          : OpenFailure::NotCharacterDevice,
                      std::move(*refusal));
    UniqueFd device(::open(QFile::encodeName(target.path).constData(),
                           O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (device.get() < 0)
        return Failed(OpenFailure::NoDevice, OpenErrorCheck(resolved, errno));
    const QString path = OpenedPath(device.get(), resolved);

    // What was opened must be what was looked at, not something swapped in meanwhile.
    struct stat status {};
    if (::fstat(device.get(), &status) != 0 || !S_ISCHR(status.st_mode) ||
        status.st_rdev != expected.st_rdev)
        return Failed(OpenFailure::NoDevice,
                      {path, PortState::NotSerial, std::nullopt,
                       QStringLiteral("the device changed while it was being opened")});
    termios saved{};
    if (::tcgetattr(device.get(), &saved) != 0)
        return Failed(OpenFailure::NoDevice,
                      {path, PortState::NotSerial, std::nullopt, QStringLiteral("not a terminal")});
    // Root opens through another program's exclusive flag: look before taking our own.
    int exclusive = 0;
    if (::ioctl(device.get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
        return Failed(OpenFailure::NoDevice, ExclusiveCheck(path));
    // flock holds between any two opens, also of root; TIOCEXCL keeps out programs that do not
    // flock; the lock file is what minicom, screen and Qt look at.
    if (::flock(device.get(), LOCK_EX | LOCK_NB) != 0) {
        const std::optional<PortHolder> holder = FlockHolder(status);
        return Failed(OpenFailure::NoDevice, {path, PortState::Held, holder,
                                              HolderText(holder) + QStringLiteral(" (flock)")});
    }
    orvale::PortLock::Result lock = orvale::PortLock::Acquire(path);
    if (lock.held)
        return Failed(OpenFailure::NoDevice,
                      {path, PortState::Held, lock.holder, lock.problem, lock.notice});
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0)
        return Failed(OpenFailure::NoResources,
                      {path, PortState::Missing, std::nullopt,
                       QStringLiteral("eventfd: ") + SystemReason(errno), lock.notice});
    ::ioctl(device.get(), TIOCEXCL);

    // Bytes that came while the port was closed are no answer to anything asked now.
    ::tcflush(device.get(), TCIFLUSH);
    termios settings = saved;
    MakeRawLine(settings, line.baudRate, line.dataBits);
    ::tcsetattr(device.get(), TCSANOW, &settings);
    return {std::make_unique<PosixSerialDevice>(device.release(), stop.release(), saved,
                                                std::move(lock.lock)),
            OpenFailure::None,
            {path, PortState::Free, std::nullopt, {}, lock.notice}};
}

} // namespace orvale
