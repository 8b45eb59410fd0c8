#include "PortMap.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The reason not to replace what is at `link`, or nothing when it may be replaced.
std::optional<std::string> Obstacle(const fs::path& link) {
    std::error_code error;
    const fs::file_status own = fs::symlink_status(link, error);
    if (!fs::exists(own))
        return std::nullopt;
    if (!fs::is_symlink(own))
        return link.string() + " is not a link that this simulator made";
    const fs::path target = fs::read_symlink(link, error);
    if (!fs::exists(fs::status(link, error)))
        return std::nullopt; // dangling: its device is gone
    return link.string() + " already leads to " + target.string() + ", which is present";
}

// A fresh link beside it and a rename: a reader sees the old link or the new one, never none.
void PlaceLink(const fs::path& link, const fs::path& device) {
    std::error_code error;
    fs::create_directories(link.parent_path(), error);
    if (error)
        throw PortMapError("cannot create " + link.parent_path().string() + ": " + error.message());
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
    const fs::file_status own = fs::symlink_status(link, error);
    if (!fs::exists(own))
        return std::nullopt;
    if (!fs::is_symlink(own))
        throw PortMapError(link.string() + " is no link; it is left alone");
    return fs::read_symlink(link, error);
}

} // namespace

fs::path PortMapFolder() {
    fs::path config = EnvironmentValue("XDG_CONFIG_HOME");
    if (config.empty() || config.is_relative())
        config = fs::path(EnvironmentValue("HOME")) / ".config";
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
    if (const auto obstacle = Obstacle(link))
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
    std::error_code error;
    if (previous && !fs::remove(link, error) && error)
        throw PortMapError("cannot remove " + link.string() + ": " + error.message());
    return previous;
}
