#pragma once

#include "link/PortCheck.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace orvale {

// The UUCP lock file that serial programs of the host (minicom, screen, Qt's serial port) agree
// on: <folder>/LCK..<device>, holding the owner's pid as ten decimal characters and a newline.
// The folder is /run/lock unless ORVALE_LOCK_DIR names another. The device is named by its path
// under /dev with each further '/' turned into '_': /dev/ttyUSB0 -> LCK..ttyUSB0, /dev/pts/3 ->
// LCK..pts_3 (a device outside /dev: its whole path, likewise).
[[nodiscard]] QString LockFolder();
[[nodiscard]] QString LockFileName(const QString& devicePath);

class PortLock {
public:
    struct Result {
        std::unique_ptr<PortLock> lock;   // ours, when taken
        bool held = false;                // another process holds the port
        std::optional<PortHolder> holder; // which, when known
        QString problem;                  // why the port counts as held
        QString notice = {}; // worth telling although the port was not found held: a stale lock
    };

    // Takes the lock of devicePath (which must have its links resolved). A lock counts only
    // when it names a live process of the lock file's owner (any live process for root's
    // locks); any other is stale and replaced. Anything at the lock's path that is no regular
    // file is never opened or followed: the port counts as held. When the folder is missing or
    // not writable the port is opened without a lock, which is reported once per process (see
    // Diagnostics.h).
    [[nodiscard]] static Result Acquire(const QString& devicePath);

    // The program that devicePath's lock file names, when that lock counts; reads only.
    [[nodiscard]] static std::optional<PortHolder> Holder(const QString& devicePath);

    explicit PortLock(QString path);
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    ~PortLock();

    // Removes the lock file if it is still ours; later calls do nothing. Safe from any thread,
    // once at a time.
    void Release();

private:
    const QString path_;
    std::atomic_flag released_ = ATOMIC_FLAG_INIT;
};

// The pid in a lock file's text (leading blanks allowed, as HDB UUCP writes it); nothing when the
// text holds none.
[[nodiscard]] std::optional<qint64> LockFilePid(const QByteArray& text);

// The whole name of a running program, from /proc; empty when unknown.
[[nodiscard]] QString ProgramOfProcess(qint64 pid);

} // namespace orvale
