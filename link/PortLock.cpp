#include "PortLock.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace orvale {

namespace {

constexpr int LockAttempts = 3; // a stale lock replaced, and a race with another taker

QByteArray LockText(qint64 pid) {
    return QByteArray::number(pid).rightJustified(10, ' ') + '\n';
}

bool IsRunning(qint64 pid) {
    // kill(0) and negative pids would address process groups.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

void SayOnceThatLocksAreOff(const QString& folder, int error) {
    static std::atomic_flag said = ATOMIC_FLAG_INIT;
    if (said.test_and_set())
        return;
    std::fprintf(stderr,
                 "The lock folder %s is missing or not writable (%s): serial ports are opened "
                 "without a UUCP lock file.\n",
                 qPrintable(folder), std::strerror(error));
}

// Creates the lock file with our pid; errno tells why not.
bool CreateLockFile(const QByteArray& path) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const QByteArray text = LockText(::getpid());
    const bool written = ::write(fd, text.constData(), std::size_t(text.size())) == text.size();
    ::close(fd);
    if (!written)
        ::unlink(path.constData());
    return written;
}

} // namespace

QString LockFolder() {
    const QString folder = qEnvironmentVariable("ORVALE_LOCK_DIR");
    return folder.isEmpty() ? QStringLiteral("/run/lock") : folder;
}

QString LockFileName(const QString& devicePath) {
    QString name = devicePath.startsWith(u"/dev/") ? devicePath.mid(5) : devicePath.mid(1);
    return QStringLiteral("LCK..") + name.replace(u'/', u'_');
}

std::optional<qint64> LockFilePid(const QByteArray& text) {
    bool isNumber = false;
    const qint64 pid = text.simplified().split(' ').value(0).toLongLong(&isNumber);
    if (!isNumber || pid <= 0)
        return std::nullopt;
    return pid;
}

QString ProgramOfProcess(qint64 pid) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(comm.readAll().trimmed());
}

PortLock::Result PortLock::Acquire(const QString& devicePath) {
    const QString folder = LockFolder();
    const QString path = folder + u'/' + LockFileName(devicePath);
    const QByteArray encoded = QFile::encodeName(path);
    for (int attempt = 0; attempt < LockAttempts; ++attempt) {
        if (CreateLockFile(encoded))
            return {std::make_unique<PortLock>(path), false, std::nullopt, {}};
        if (errno != EEXIST) {
            SayOnceThatLocksAreOff(folder, errno);
            return {};
        }
        QFile existing(path);
        if (!existing.open(QIODevice::ReadOnly))
            continue; // removed meanwhile
        const std::optional<qint64> pid = LockFilePid(existing.read(64));
        if (!pid)
            return {nullptr, true, std::nullopt,
                    QStringLiteral("the lock file %1 names no process; remove it if no program "
                                   "uses the port")
                        .arg(path)};
        if (IsRunning(*pid)) {
            const QString program = ProgramOfProcess(*pid);
            return {nullptr, true, PortHolder{*pid, program},
                    QStringLiteral("held by pid %1%2 (lock file %3)")
                        .arg(*pid)
                        .arg(program.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(program))
                        .arg(path)};
        }
        // Stale: its process is gone.
        if (::unlink(encoded.constData()) != 0 && errno != ENOENT) {
            SayOnceThatLocksAreOff(folder, errno);
            return {};
        }
    }
    return {nullptr, true, std::nullopt,
            QStringLiteral("the lock file %1 keeps changing hands").arg(path)};
}

PortLock::PortLock(QString path)
    : path_(std::move(path)) {}

PortLock::~PortLock() {
    Release();
}

void PortLock::Release() {
    if (released_.test_and_set())
        return;
    const QByteArray encoded = QFile::encodeName(path_);
    QFile file(path_);
    // Someone who found it stale may have put their own there since.
    if (file.open(QIODevice::ReadOnly) && file.read(64) == LockText(::getpid()))
        ::unlink(encoded.constData());
}

} // namespace orvale
