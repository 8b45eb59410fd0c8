/*
 * Takes and gives back the lock files by which programs agree on who has a serial port. Acquire
 * tries to create the file; if one exists, Judge decides from its pid and owner whether it counts,
 * and the port is then refused or the stale file removed and the creation tried again. Holder
 * applies the same judgement but changes nothing. The PortLock that Acquire hands out stands for
 * the file on disk, which Release removes, at the latest from the destructor.
 */
#include "link/PortLock.h"

#include "diagnostics/Diagnostics.h"
#include "diagnostics/SystemReason.h"
#include "posix/Files.h"
#include "posix/Processes.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace orvale {

namespace {

constexpr int LockAttempts = 3; // a stale lock replaced, and a race with another taker

// Pid 1234 gives six blanks, four digits and a newline, 11 bytes. Release compares with exactly
// this text to recognise our own file, so writer and comparison must share it.
QByteArray LockText(qint64 pid) {
    return QByteArray::number(pid).rightJustified(10, ' ') + '\n';
}

constexpr std::size_t LockTextLimit = 64;

QString NameOfUser(uid_t uid) {
    return QString::fromLocal8Bit(UserName(uid));
}

// Whether a lock file that could be read holds the port. In a folder where anyone may write, a
// lock counts only when it names a live process of the lock file's own owner (root's locks
// excepted): otherwise any user could keep every port shut with a planted file.
struct Verdict {
    std::optional<PortHolder> holder; // set when held
    QString staleBecause;             // set when stale
};

Verdict Judge(const QByteArray& text, uid_t lockOwner) {
    const std::optional<qint64> pid = LockFilePid(text);
    if (!pid)
        return {std::nullopt, QStringLiteral("it names no process")};
    if (!IsProcessRunning(*pid))
        return {std::nullopt, QStringLiteral("pid %1 has ended").arg(*pid)};
    const std::optional<uid_t> processOwner = ProcessOwner(*pid);
    // An unknown process owner is an empty optional and equals no uid, so a user's lock is then
    // stale. With a lock owner of 0 the comparison is skipped and any running pid counts.
    if (lockOwner != 0 && processOwner != lockOwner)
        return {std::nullopt,
                QStringLiteral("pid %1 %2, not to %3, who owns the lock file")
                    .arg(*pid)
                    .arg(processOwner ? QStringLiteral("belongs to ") + NameOfUser(*processOwner)
                                      : QStringLiteral("cannot be seen to belong"))
                    .arg(NameOfUser(lockOwner))};
    return {PortHolder{*pid, ProgramOfProcess(*pid)}, {}};
}

QString HolderText(const PortHolder& holder) {
    return holder.program.isEmpty()
               ? QStringLiteral("held by pid %1").arg(holder.pid)
               : QStringLiteral("held by pid %1 (%2)").arg(holder.pid).arg(holder.program);
}

void SayOnceThatLocksAreOff(const QString& folder, int error) {
    // The flag is set and tested in one step, so of several threads arriving together just one
    // reports.
    static std::atomic_flag said = ATOMIC_FLAG_INIT;
    if (said.test_and_set())
        return;
    ReportDiagnostic(QStringLiteral("the lock folder %1 is missing or not writable (%2): serial "
                                    "ports are opened without a UUCP lock file")
                         .arg(folder, SystemReason(error)));
}

// Creates the lock file with our pid; errno tells why not.
bool CreateLockFile(const QByteArray& path) {
    // O_EXCL makes the check and the creation one step: of two programs that try at once, one gets
    // the file and the other EEXIST.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const QByteArray text = LockText(::getpid());
    const bool written = ::write(fd, text.constData(), std::size_t(text.size())) == text.size();
    ::close(fd);
    // A short write counts as a failure too. The file goes again, since a cut-off text could name
    // no process or a wrong one.
    if (!written)
        ::unlink(path.constData());
    return written;
}

} // namespace

QString LockFolder() {
    // A variable that is set but empty counts as unset.
    const QString folder = qEnvironmentVariable("ORVALE_LOCK_DIR");
    return folder.isEmpty() ? QStringLiteral("/run/lock") : folder;
}

QString LockFileName(const QString& devicePath) {
    // Drops "/dev/", or else only the leading slash, so that /srv/tty/a becomes LCK..srv_tty_a.
    QString name = devicePath.startsWith(u"/dev/") ? devicePath.mid(5) : devicePath.mid(1);
    return QStringLiteral("LCK..") + name.replace(u'/', u'_');
}

std::optional<qint64> LockFilePid(const QByteArray& text) {
    bool isNumber = false;
    // Only the first word counts: "      1234 minicom" gives 1234. Empty text yields an empty
    // word, which fails the conversion, and zero or a negative number is refused below.
    const qint64 pid = text.simplified().split(' ').value(0).toLongLong(&isNumber);
    if (!isNumber || pid <= 0)
        return std::nullopt;
    return pid;
}

QString ProgramOfProcess(qint64 pid) {
    return QString::fromLocal8Bit(ProgramName(pid));
}

std::optional<PortHolder> PortLock::Holder(const QString& devicePath) {
    const SmallFile lock = ReadSmallRegularFile(
        QFile::encodeName(LockFolder() + u'/' + LockFileName(devicePath)).toStdString(),
        LockTextLimit);
    // Nothing is returned for an irregular or unreadable file either, although Acquire treats both
    // as a held port.
    if (lock.status != SmallFile::Status::Read)
        return std::nullopt;
    return Judge(QByteArray::fromStdString(lock.text), lock.owner).holder;
}

PortLock::Result PortLock::Acquire(const QString& devicePath) {
    const QString folder = LockFolder();
    const QString path = folder + u'/' + LockFileName(devicePath);
    const QByteArray encoded = QFile::encodeName(path);
    QString notice;
    // With a stale lock the first round usually removes it and the second creates ours, returning
    // the notice set in the first. A file that vanishes between creation and reading also uses up
    // a round.
    for (int attempt = 0; attempt < LockAttempts; ++attempt) {
        if (CreateLockFile(encoded))
            return {std::make_unique<PortLock>(path), false, std::nullopt, {}, notice};
        // Any error but an existing file, such as a missing folder, gives the default result: no
        // lock, but not held either, so the port can still be opened.
        if (errno != EEXIST) {
            SayOnceThatLocksAreOff(folder, errno);
            return {};
        }
        const SmallFile existing = ReadSmallRegularFile(encoded.toStdString(), LockTextLimit);
        switch (existing.status) {
        case SmallFile::Status::Missing:
            continue; // removed meanwhile
        case SmallFile::Status::NotRegular:
            return {nullptr, true, std::nullopt,
                    QStringLiteral("the lock file %1 is %2, which no program locks with: the "
                                   "port stays refused until it is removed")
                        .arg(path, QString::fromStdString(FileKind(existing.mode)))};
        case SmallFile::Status::Unreadable:
            return {nullptr, true, std::nullopt,
                    QStringLiteral("the lock file %1 cannot be read (%2): the port stays refused "
                                   "until it is removed")
                        .arg(path, SystemReason(existing.error))};
        case SmallFile::Status::Read:
            break;
        }
        const Verdict verdict = Judge(QByteArray::fromStdString(existing.text), existing.owner);
        if (verdict.holder)
            return {nullptr, true, verdict.holder,
                    QStringLiteral("%1 (lock file %2)").arg(HolderText(*verdict.holder), path)};
        // ENOENT means that someone else removed the file first, which serves just as well: the
        // next round tries to create ours.
        if (::unlink(encoded.constData()) != 0 && errno != ENOENT) {
            // A folder with the sticky bit keeps other users' files: go on as without a folder.
            return {nullptr,
                    false,
                    std::nullopt,
                    {},
                    QStringLiteral("the stale lock file %1 (%2) cannot be removed (%3): the port "
                                   "is opened without a lock file")
                        .arg(path, verdict.staleBecause, SystemReason(errno))};
        }
        notice =
            QStringLiteral("replaced the stale lock file %1 (%2)").arg(path, verdict.staleBecause);
    }
    // Reached when no round could create the file or find a valid holder; the port then counts as
    // held, by nobody known.
    return {nullptr, true, std::nullopt,
            QStringLiteral("the lock file %1 keeps changing hands").arg(path)};
}

PortLock::PortLock(QString path)
    : path_(std::move(path)) {}

PortLock::~PortLock() {
    Release();
}

void PortLock::Release() {
    // Whoever comes second, such as the destructor after an explicit Release, stops here, even if
    // the first call left the file in place.
    if (released_.test_and_set())
        return;
    const QByteArray encoded = QFile::encodeName(path_);
    // Someone who found it stale may have put their own there since.
    const SmallFile file = ReadSmallRegularFile(encoded.toStdString(), LockTextLimit);
    // The file must belong to our effective user, as one we created does, and carry our pid. A
    // forked child has another pid and so leaves its parent's lock alone.
    if (file.status == SmallFile::Status::Read && file.owner == ::geteuid() &&
        QByteArray::fromStdString(file.text) == LockText(::getpid()))
        ::unlink(encoded.constData());
}

} // namespace orvale
