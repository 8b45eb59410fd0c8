#include "startup/ManifestFile.h"

#include "posix/Files.h"
#include "posix/UniqueFd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace {

// The caller's address, relative to the module that holds it.
std::uintptr_t ModuleRelative(const void* address) {
    Dl_info info{};
    const auto absolute = reinterpret_cast<std::uintptr_t>(address);
    if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr)
        return absolute;
    return absolute - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

[[noreturn, gnu::noinline]] void RaiseCreateError(const std::filesystem::path& path,
                                                  int errorNumber, std::string fix = {}) {
    throw EFCreateError(path, errorNumber, ModuleRelative(__builtin_return_address(0)),
                        std::move(fix));
}

[[noreturn, gnu::noinline]] void RaiseWriteError() {
    throw EWriteError(ModuleRelative(__builtin_return_address(0)));
}

// Never waits on a FIFO, never takes a terminal, never follows a link in the last step.
constexpr int WriteFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool HasWriteBit(mode_t mode) {
    return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

// Only root and the user can have put the link there: both are theirs and nobody else may write
// into the folder.
bool PlantedByRootOrUser(const struct stat& link, const struct stat& folder) {
    return orvale::IsOwnedByUserOrRoot(link) && orvale::IsTrustedFolderStatus(folder);
}

bool InGroup(gid_t group) {
    if (::getegid() == group)
        return true;
    std::vector<gid_t> groups(std::size_t(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(std::size_t(std::max(::getgroups(int(groups.size()), groups.data()), 0)));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

std::string GroupName(gid_t group) {
    std::array<char, 4096> buffer{};
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(group);
}

// The fix when only a group's membership is missing to write into `status` (the manifest, or
// the folder to create it in): the package hands the manifest to dialout, and a session started
// before `usermod` does not have the group yet.
std::string GroupFix(const struct stat& status) {
    if ((status.st_mode & S_IWGRP) == 0 || status.st_uid == ::geteuid() || InGroup(status.st_gid))
        return {};
    const std::string group = GroupName(status.st_gid);
    return "permission denied: the user is not in the group " + group + " (fix: sudo usermod -aG " +
           group + " $USER, then log in again)";
}

// Why something that is no regular file cannot take the manifest.
int NotRegularError(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : ENXIO;
}

struct ManifestPlace {
    const std::filesystem::path& shown; // the manifest path, as errors name it
    int folder;                         // the folder that holds `name`
    std::string name;
    bool mayFollowLink;
};

UniqueFd OpenManifest(const ManifestPlace& place);

// Follows a link that only root or the user can have planted, once: a link behind it is refused.
UniqueFd OpenLinkTarget(const ManifestPlace& place) {
    std::array<char, PATH_MAX> target{};
    const ssize_t length =
        ::readlinkat(place.folder, place.name.c_str(), target.data(), target.size() - 1);
    if (length <= 0)
        RaiseCreateError(place.shown, length < 0 ? errno : ENOENT);
    const std::filesystem::path targetPath(std::string(target.data(), std::size_t(length)));
    if (!targetPath.has_filename())
        RaiseCreateError(place.shown, EISDIR);
    const std::filesystem::path targetFolder =
        targetPath.has_parent_path() ? targetPath.parent_path() : std::filesystem::path(".");
    const UniqueFd folder(
        ::openat(place.folder, targetFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        RaiseCreateError(place.shown, errno);
    return OpenManifest({place.shown, folder.get(), targetPath.filename().string(), false});
}

// Opens the manifest for writing, creating a regular file where there is nothing. A manifest
// file or folder without any write bit is read-only for root too.
UniqueFd OpenManifest(const ManifestPlace& place) {
    struct stat folder {};
    if (::fstat(place.folder, &folder) != 0)
        RaiseCreateError(place.shown, errno);
    struct stat entry {};
    if (::fstatat(place.folder, place.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            RaiseCreateError(place.shown, errno);
        if (!HasWriteBit(folder.st_mode))
            RaiseCreateError(place.shown, EACCES);
        UniqueFd file(
            ::openat(place.folder, place.name.c_str(), WriteFlags | O_CREAT | O_EXCL, 0666));
        if (file.get() < 0) {
            const int error = errno;
            RaiseCreateError(place.shown, error, error == EACCES ? GroupFix(folder) : "");
        }
        return file;
    }
    if (S_ISLNK(entry.st_mode)) {
        if (!place.mayFollowLink)
            RaiseCreateError(place.shown, ELOOP);
        if (!PlantedByRootOrUser(entry, folder))
            RaiseCreateError(place.shown, EACCES);
        return OpenLinkTarget(place);
    }
    if (!S_ISREG(entry.st_mode))
        RaiseCreateError(place.shown, NotRegularError(entry.st_mode));
    UniqueFd file(::openat(place.folder, place.name.c_str(), WriteFlags));
    if (file.get() < 0) {
        const int error = errno;
        RaiseCreateError(place.shown, error, error == EACCES ? GroupFix(entry) : "");
    }
    // What was opened decides: the entry may have been swapped since it was looked at.
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0)
        RaiseCreateError(place.shown, errno);
    if (!S_ISREG(opened.st_mode))
        RaiseCreateError(place.shown, NotRegularError(opened.st_mode));
    if (!HasWriteBit(opened.st_mode))
        RaiseCreateError(place.shown, EACCES);
    return file;
}

// Writers take turns, but a reader never holds a start back: with only readers holding the
// file, the write goes on beside them under a shared lock. That is safe because every writer puts
// the same bytes at the same places.
void TakeWritersTurn(int fd, const std::filesystem::path& shown) {
    const auto deadline = std::chrono::steady_clock::now() + ManifestWriterWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || ::flock(fd, LOCK_SH | LOCK_NB) == 0)
            return;
        if (errno != EWOULDBLOCK)
            RaiseCreateError(shown, errno);
        if (std::chrono::steady_clock::now() >= deadline)
            RaiseCreateError(shown, EWOULDBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Over the old text in place, never emptied first: a start that writes at the same time, or a
// reader, finds the manifest whole whenever it was whole before.
bool WriteInPlace(int fd, std::string_view text) {
    off_t offset = 0;
    while (offset < off_t(text.size())) {
        const ssize_t written =
            ::pwrite(fd, text.data() + offset, text.size() - std::size_t(offset), offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        offset += written;
    }
    return ::ftruncate(fd, offset) == 0;
}

} // namespace

EManifestError::EManifestError(const char* kind, const std::string& message,
                               std::uintptr_t codeAddress, std::string fix)
    : std::runtime_error(message)
    , kind_(kind)
    , codeAddress_(codeAddress)
    , fix_(std::move(fix)) {}

EFCreateError::EFCreateError(const std::filesystem::path& path, int errorNumber,
                             std::uintptr_t codeAddress, const std::string& fix)
    : EManifestError("EFCreateError",
                     "Cannot create file \"" + path.string() + "\". " + std::strerror(errorNumber),
                     codeAddress, fix.empty() ? fix : path.string() + ": " + fix) {}

EWriteError::EWriteError(std::uintptr_t codeAddress)
    : EManifestError("EWriteError", "Stream write error", codeAddress) {}

std::string ManifestText(std::string_view assemblyName, std::string_view description) {
    const std::string name = "name=\"" + std::string(assemblyName) + "\"";
    const std::string descriptionLine =
        "<description>" + std::string(description) + "</description>";
    const std::array<std::string_view, 22> lines{
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)",
        R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1")",
        R"(manifestVersion="1.0">)",
        R"(<assemblyIdentity)",
        name,
        R"(processorArchitecture="x86")",
        R"(version="1.0.0.0")",
        R"(type="win32"/>)",
        descriptionLine,
        R"(<dependency>)",
        R"(<dependentAssembly>)",
        R"(<assemblyIdentity)",
        R"(type="win32")",
        R"(name="Microsoft.Windows.Common-Controls")",
        R"(version="6.0.0.0")",
        R"(processorArchitecture="x86")",
        R"(publicKeyToken="6595b64144ccf1df")",
        R"(language="*")",
        R"(/>)",
        R"(</dependentAssembly>)",
        R"(</dependency>)",
        R"(</assembly>)",
    };
    std::string text;
    for (const std::string_view line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

std::filesystem::path ManifestFilePath() {
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe");
    path += ".manifest";
    return path;
}

void WriteManifestFileAt(const std::filesystem::path& path, std::string_view assemblyName,
                         std::string_view description) {
    const UniqueFd folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        RaiseCreateError(path, errno);
    const UniqueFd file = OpenManifest({path, folder.get(), path.filename().string(), true});
    TakeWritersTurn(file.get(), path);
    if (!WriteInPlace(file.get(), ManifestText(assemblyName, description)))
        RaiseWriteError();
}

} // namespace orvale

void WriteManifestFile(std::string_view assemblyName, std::string_view description) {
    orvale::WriteManifestFileAt(orvale::ManifestFilePath(), assemblyName, description);
}
