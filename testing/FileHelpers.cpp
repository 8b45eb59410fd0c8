/*
 * Reads and writes files and pipes for tests; a failed open shows as an empty, false or invalid
 * result, not as an exception.
 */
#include "testing/FileHelpers.h"

#include "testing/Waiting.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace orvale {

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

UniqueFd StuckFifoReader(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    if (::mkfifo(name.constData(), 0600) != 0)
        return UniqueFd();
    // Non-blocking, because a plain open for reading would wait until some writer opens the FIFO.
    return UniqueFd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

bool OnePagePipe(int fd) {
    return ::fcntl(fd, F_SETPIPE_SZ, 4096) > 0;
}

QByteArray ReadToEnd(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    QByteArray content;
    (void)WaitUntil([&] {
        char block[4096];
        while (true) {
            const ssize_t got = ::read(fd, block, sizeof block);
            // Zero means all writers have closed. EAGAIN and EINTR return false, so WaitUntil
            // tries again; other errors end the wait with what has been read.
            if (got > 0)
                content.append(block, got);
            else
                return got == 0 || (errno != EAGAIN && errno != EINTR);
        }
    });
    return content;
}

} // namespace orvale
