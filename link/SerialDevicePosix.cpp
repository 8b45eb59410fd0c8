// The serial device on a POSIX host: termios for the line, poll for every wait, an eventfd as the
// stop signal, flock plus TIOCEXCL for exclusive access.

#include "PortMap.h"
#include "PortNames.h"
#include "SerialDevice.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1)
        : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

constexpr std::array<std::pair<std::uint32_t, speed_t>, 25> TermiosSpeeds{{
    {50, B50},           {75, B75},         {110, B110},         {134, B134},
    {150, B150},         {200, B200},       {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},     {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},   {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400}, {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600}, {1000000, B1000000}, {1500000, B1500000},
    {2000000, B2000000},
}};

std::optional<speed_t> TermiosSpeed(std::uint32_t baudRate) {
    for (const auto& [rate, speed] : TermiosSpeeds) {
        if (rate == baudRate)
            return speed;
    }
    return std::nullopt;
}

std::optional<tcflag_t> CharacterSize(std::uint32_t dataBits) {
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    case 8:
        return CS8;
    default:
        return std::nullopt;
    }
}

// Raw, one stop bit, no parity and no flow control: a tty's default XON/XOFF would swallow the
// bytes 0x11 and 0x13 of an answer. A speed or size the host has no setting for stays as it was.
void ProgramLine(termios& settings, const LineSettings& line) {
    cfmakeraw(&settings);
    settings.c_iflag &= ~(IXOFF | IXANY | INPCK);
    settings.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    settings.c_cflag |= CLOCAL | CREAD;
    if (const auto size = CharacterSize(line.dataBits)) {
        settings.c_cflag &= ~CSIZE;
        settings.c_cflag |= *size;
    }
    if (const auto speed = TermiosSpeed(line.baudRate))
        cfsetspeed(&settings, *speed);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

QString ErrorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

SerialDevice::OpenResult Failed(OpenFailure failure, const QString& reason) {
    return {nullptr, failure, reason};
}

class PosixSerialDevice final : public SerialDevice {
public:
    PosixSerialDevice(int device, int stop)
        : device_(device)
        , stop_(stop) {}

    ~PosixSerialDevice() override {
        // Flushing first also keeps close() from waiting for output held by flow control.
        ::tcflush(device_, TCIOFLUSH);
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
        return WriteEnd::Written;
    }

    void DiscardOutput() override { ::tcflush(device_, TCOFLUSH); }

    void RequestStop() override {
        const std::uint64_t one = 1;
        while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

private:
    enum class Wait { Ready, TimedOut, Stopped, LineLost };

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

    int device_;
    int stop_;
};

} // namespace

QString DevicePathForPort(const QString& portName) {
    if (portName.isEmpty() || portName.contains(QChar(u'\0')))
        return {};
    if (portName.contains(u'/'))
        return portName;
    const auto link = PortMapLink(portName.toStdString());
    if (!link)
        return QStringLiteral("/dev/") + portName;
    // The link decides even when its target is missing: then the port is missing too.
    struct stat status {};
    if (::lstat(link->c_str(), &status) == 0)
        return QString::fromStdString(link->string());
    const QString number = QString::fromStdString(link->filename().string()).mid(3);
    return QStringLiteral("/dev/ttyS") + QString::number(number.toUInt() - 1);
}

SerialDevice::OpenResult SerialDevice::Open(const QString& portName, const LineSettings& line) {
    const QString path = DevicePathForPort(portName);
    if (path.isEmpty())
        return Failed(OpenFailure::NoDevice, QStringLiteral("no device for this name"));
    UniqueFd device(
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (device.get() < 0)
        return Failed(OpenFailure::NoDevice, path + QStringLiteral(": ") + ErrorText(errno));

    struct stat status {};
    if (::fstat(device.get(), &status) != 0 || !S_ISCHR(status.st_mode))
        return Failed(OpenFailure::NotCharacterDevice,
                      path + QStringLiteral(": no character device"));
    termios settings{};
    if (::tcgetattr(device.get(), &settings) != 0)
        return Failed(OpenFailure::NoDevice, path + QStringLiteral(": no terminal"));
    // flock holds between any two opens, also of root; TIOCEXCL keeps out programs that do not
    // flock.
    if (::flock(device.get(), LOCK_EX | LOCK_NB) != 0)
        return Failed(OpenFailure::NoDevice, path + QStringLiteral(": held by another"));
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0)
        return Failed(OpenFailure::NoResources, QStringLiteral("eventfd: ") + ErrorText(errno));
    ::ioctl(device.get(), TIOCEXCL);

    ProgramLine(settings, line);
    ::tcsetattr(device.get(), TCSANOW, &settings);
    return {std::make_unique<PosixSerialDevice>(device.release(), stop.release()),
            OpenFailure::None,
            {}};
}
