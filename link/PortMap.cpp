#include "link/PortMap.h"

#include "posix/Files.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace fs = std::filesystem;

namespace {

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// HOME, or else the home folder of the user's passwd entry; only an absolute path counts.
fs::path HomeFolder() {
    fs::path home = EnvironmentValue("HOME");
    if (home.is_absolute())
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        home = found->pw_dir;
    if (!home.is_absolute())
        throw PortMapError("no home folder: HOME is unset and the user has no home");
    return home;
}

// The reason not to point `link` at `device`, or nothing when it may be replaced.
std::optional<std::string> Obstacle(const fs::path& link, const fs::path& device) {
    std::error_code error;
    const fs::file_status own = fs::symlink_status(link, error);
    if (!fs::exists(own))
        return std::nullopt;
    if (!fs::is_symlink(own))
        return link.string() + " is not a link that this simulator made";
    const fs::path target = fs::read_symlink(link, error);
    if (!fs::exists(fs::status(link, error)))
        return std::nullopt; // dangling: its device is gone
    // Left by an earlier holder of the number that the device just opened now has.
    if (target == device)
        return std::nullopt;
    return link.string() + " already leads to " + target.string() + ", which is present";
}

// Links are written only where the programs will follow them.
void RequireTrustedFolder(const fs::path& folder) {
    const FolderTrust trust = CheckTrustedFolder(folder.string());
    if (trust.problem)
        throw PortMapError("the port map folder " + folder.string() +
                           " is not written into: " + *trust.problem);
}

// Made writable by its owner alone, whatever the umask lets through, or it would not be followed.
void CreatePortMapFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (!error && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        error.assign(errno, std::generic_category());
    if (error)
        throw PortMapError("cannot create " + folder.string() + ": " + error.message());
}

// A fresh link beside it and a rename: a reader sees the old link or the new one, never none.
void PlaceLink(const fs::path& link, const fs::path& device) {
    std::error_code error;
    CreatePortMapFolder(link.parent_path());
    RequireTrustedFolder(link.parent_path());
    const fs::path fresh = link.string() + ".new-" + std::to_string(getpid());
    fs::remove(fresh, error);
    fs::create_symlink(device, fresh, error);
    if (!error)
        fs::rename(fresh, link, error);
    if (error) {
        std::error_code ignored;
        fs::remove(fresh, ignored);
        throw PortMapError("cannot create the link " + link.string() + ": " + error.message());
    }
}

// The target of the link at `link`, nothing when nothing is there; anything else is refused.
std::optional<fs::path> CurrentTarget(const fs::path& link) {
    std::error_code error;
    // The library counts a path through a file (ENOTDIR) as missing too: only ENOENT is.
    struct stat status {};
    if (::lstat(link.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw PortMapError("the port map folder " + link.parent_path().string() +
                           " cannot be read: " + std::strerror(errno));
    }
    const fs::file_status own = fs::symlink_status(link, error);
    if (!fs::is_symlink(own))
        throw PortMapError(link.string() + " is no link; it is left alone");
    return fs::read_symlink(link, error);
}

} // namespace

fs::path PortMapFolder() {
    fs::path config = EnvironmentValue("XDG_CONFIG_HOME");
    if (!config.is_absolute())
        config = HomeFolder() / ".config";
    return config / "orvale-monitor" / "ports";
}

std::optional<std::string> PortLinkName(std::string_view comName) {
    if (comName.size() < 4 || std::tolower(comName[0]) != 'c' || std::tolower(comName[1]) != 'o' ||
        std::tolower(comName[2]) != 'm')
        return std::nullopt;
    const std::string_view digits = comName.substr(3);
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc{} || end != digits.data() + digits.size() || number < 1 ||
        digits.front() == '0')
        return std::nullopt;
    return "com" + std::to_string(number);
}

std::optional<fs::path> PortMapLink(std::string_view comName) {
    const auto linkName = PortLinkName(comName);
    if (!linkName)
        return std::nullopt;
    return PortMapFolder() / *linkName;
}

void RegisterPort(const fs::path& link, const fs::path& device) {
    if (const auto obstacle = Obstacle(link, device))
        throw PortMapError(*obstacle);
    PlaceLink(link, device);
}

bool UnregisterPort(const fs::path& link, const fs::path& device) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(link, error)) || fs::read_symlink(link, error) != device)
        return false;
    return fs::remove(link, error);
}

std::optional<fs::path> ReplacePort(const fs::path& link, const fs::path& device) {
    auto previous = CurrentTarget(link);
    PlaceLink(link, device);
    return previous;
}

std::optional<fs::path> RemovePort(const fs::path& link) {
    auto previous = CurrentTarget(link);
    if (previous)
        RequireTrustedFolder(link.parent_path());
    std::error_code error;
    if (previous && !fs::remove(link, error) && error)
        throw PortMapError("cannot remove " + link.string() + ": " + error.message());
    return previous;
}

ComPortDevice LookUpComPort(std::string_view comName, bool hostFallback) {
    const std::string linkName = PortLinkName(comName).value();
    fs::path link;
    try {
        link = PortMapFolder() / linkName;
    } catch (const PortMapError& error) {
        return {{}, std::string("no port map: ") + error.what()};
    }
    // Followed only where nobody but root or the user can have planted or changed a link.
    const FolderTrust trust = CheckTrustedFolder(link.parent_path().string());
    if (trust.error != 0 && trust.error != ENOENT)
        return {{},
                "the port map folder " + link.parent_path().string() +
                    " cannot be read: " + std::strerror(trust.error)};
    if (trust.error == 0 && trust.problem)
        return {{},
                "the port map folder " + link.parent_path().string() +
                    " is not followed: " + *trust.problem};
    struct stat status {};
    if (::lstat(link.c_str(), &status) == 0) {
        if (!IsOwnedByUserOrRoot(status))
            return {{},
                    "the port map link " + link.string() + " is not followed: it belongs to " +
                        UserName(status.st_uid) + ", neither to root nor to this user"};
        return {link, {}};
    }
    // Only a link that is not there lets the name fall back to the host's own port.
    if (errno != ENOENT)
        return {{},
                "the port map folder " + link.parent_path().string() +
                    " cannot be read: " + std::strerror(errno)};
    const std::string hostDevice = "/dev/ttyS" + std::to_string(std::stoul(linkName.substr(3)) - 1);
    if (!hostFallback)
        return {{},
                "the port map link " + link.string() + " is gone; not " + hostDevice +
                    ", a serial device of the host"};
    return {hostDevice, {}};
}

} // namespace orvale
