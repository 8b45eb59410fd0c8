/*
 * Judges paths by type, owner and permissions, and moves bytes through descriptors with
 * interrupted and partial calls handled. The folder check stops at the first rule that fails and
 * builds its message from the kind and owner helpers, while the status variant applies only the
 * owner and permission rules to a status the caller already holds. The file reader looks at the
 * path, opens it, then looks again at the open descriptor. Nothing is kept between calls.
 */
#include "posix/Files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace orvale {

namespace {

// Never waits on a FIFO, never takes a terminal, never follows a link in the last step.
constexpr int SafeReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

} // namespace

std::string UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown uid gives a zero return with a null `found`, so both are tested; 1234 without an
    // entry becomes "uid 1234". The name points into `buffer` and is copied out before that goes.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string FileKind(mode_t mode) {
    if (S_ISREG(mode))
        return "a file";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a link";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "something unknown";
}

bool IsOwnedByUserOrRoot(const struct stat& status) {
    return status.st_uid == 0 || status.st_uid == ::geteuid();
}

FolderTrust CheckTrustedFolder(const std::string& folder) {
    struct stat status {};
    // lstat looks at the link itself, so a link to a perfectly good folder still fails the folder
    // test below.
    if (::lstat(folder.c_str(), &status) != 0)
        return {std::string(std::strerror(errno)), errno};
    if (!S_ISDIR(status.st_mode))
        return {"it is " + FileKind(status.st_mode) + ", not a folder", 0};
    if (!IsOwnedByUserOrRoot(status))
        return {"it belongs to " + UserName(status.st_uid) + ", neither to root nor to this user",
                0};
    // Mode 0755 has neither bit of 022 and passes; 0775 leaves 020 and is refused. The sticky bit
    // is not considered, so 1777 is refused as well.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {"others than its owner may write into it (fix: chmod go-w " + folder + ")", 0};
    return {};
}

bool IsTrustedFolderStatus(const struct stat& folder) {
    return IsOwnedByUserOrRoot(folder) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

SmallFile ReadSmallRegularFile(const std::string& path, std::size_t limit) {
    SmallFile file;
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        file.status = errno == ENOENT ? SmallFile::Status::Missing : SmallFile::Status::Unreadable;
        file.error = errno;
        return file;
    }
    // Looked at before opening, so that no device is ever opened in passing.
    if (!S_ISREG(before.st_mode)) {
        file.status = SmallFile::Status::NotRegular;
        file.mode = before.st_mode;
        return file;
    }
    const int fd = ::open(path.c_str(), SafeReadFlags);
    if (fd < 0) {
        file.status = errno == ENOENT ? SmallFile::Status::Missing : SmallFile::Status::Unreadable;
        file.error = errno;
        return file;
    }
    // The descriptor's own status counts from here on, whatever the path names by now; the owner
    // reported comes from it, not from the first look.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        // Swapped between the look and the open.
        file.status = SmallFile::Status::NotRegular;
        file.mode = status.st_mode;
        ::close(fd);
        return file;
    }
    // A single successful read fills at most `limit` bytes: a longer file is cut there without
    // notice, and a shorter one is trimmed to the count below.
    file.text.resize(limit);
    ssize_t count = 0;
    do {
        count = ::read(fd, file.text.data(), limit);
    } while (count < 0 && errno == EINTR);
    ::close(fd);
    if (count < 0) {
        file.status = SmallFile::Status::Unreadable;
        file.error = errno;
        file.text.clear();
        return file;
    }
    file.text.resize(std::size_t(count));
    file.owner = status.st_uid;
    file.status = SmallFile::Status::Read;
    return file;
}

int WriteAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written >= 0) {
            // A write may take only part: of 100 bytes with 60 taken, the next round starts at
            // byte 60 with 40 left.
            bytes += written;
            size -= std::size_t(written);
        } else if (errno == EAGAIN) {
            // Sleeps without a time limit until the descriptor can take more, instead of spinning
            // on EAGAIN.
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

} // namespace orvale
