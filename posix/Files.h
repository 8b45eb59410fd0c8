#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace orvale {

// "a folder", "a named pipe", "a socket", "a device", "a link", "a file" and the like: what is
// at a path, for messages.
[[nodiscard]] std::string FileKind(mode_t mode);

// The user's name, or "uid N" when the user has none.
[[nodiscard]] std::string UserName(uid_t uid);

// True for root and for the effective user: the owners whose files nobody else can have planted.
[[nodiscard]] bool IsOwnedByUserOrRoot(const struct stat& status);

// Why a folder cannot be trusted to hold links that only root or the user made: it is a link,
// no folder, owned by another user, or writable by group or others. Nothing when it can be
// trusted; errno's text when its status cannot be read (ENOENT included, for the caller to
// tell apart through `error`).
struct FolderTrust {
    std::optional<std::string> problem;
    int error = 0; // errno of lstat, 0 when it could be read
};
[[nodiscard]] FolderTrust CheckTrustedFolder(const std::string& folder);
// The same rule on a folder's status already read: owned by root or the user, and writable by
// neither group nor others.
[[nodiscard]] bool IsTrustedFolderStatus(const struct stat& folder);

// A small regular file read without ever blocking (a FIFO), following a link or opening a
// device: anything but a regular file is refused with its kind, unread.
struct SmallFile {
    enum class Status { Read, Missing, NotRegular, Unreadable };
    Status status = Status::Missing;
    std::string text; // at most the limit given, when Read
    uid_t owner = 0;  // when Read
    mode_t mode = 0;  // the file type, when NotRegular
    int error = 0;    // errno, when Unreadable
};
[[nodiscard]] SmallFile ReadSmallRegularFile(const std::string& path, std::size_t limit);

// Writes every byte, waiting where the descriptor was handed over non-blocking; zero when all
// went out, else the system's error number (a closed or full stream).
[[nodiscard]] int WriteAll(int fd, const char* bytes, std::size_t size);

} // namespace orvale
