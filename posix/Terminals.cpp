/*
 * Classifies a device by its number alone, without opening it. The sysfs class link is asked
 * first; the kernel's driver list then covers pseudo-terminals by their major number. When neither
 * source can be read, the answer is false.
 */
#include "posix/Terminals.h"

#include <climits>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/sysmacros.h>
#include <unistd.h>

namespace orvale {

namespace {

bool SysfsSaysTty(dev_t device) {
    const std::string subsystem = "/sys/dev/char/" + std::to_string(major(device)) + ':' +
                                  std::to_string(minor(device)) + "/subsystem";
    char target[PATH_MAX];
    const ssize_t length = ::readlink(subsystem.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return false;
    // readlink adds no zero byte, so the length bounds the text. A target like "../../class/tty"
    // matches, while one ending in "/mytty" does not.
    const std::string path(target, std::size_t(length));
    return path == "tty" || path.ends_with("/tty");
}

bool IsPseudoTerminalMajor(unsigned deviceMajor) {
    std::ifstream devices("/proc/devices");
    // "Character devices:" then "136 pts" lines, up to a blank line and "Block devices:".
    bool characterDevices = false;
    for (std::string line; std::getline(devices, line);) {
        if (line == "Character devices:") {
            characterDevices = true;
            continue;
        }
        // Block devices have major numbers of their own, so a match in their list would mean
        // nothing.
        if (line.empty())
            characterDevices = false;
        if (!characterDevices)
            continue;
        const auto blank = line.find_first_not_of(' ');
        std::size_t end = 0;
        try {
            // For "136 pts", `end` is 3 and the rest must be exactly " pts". Short numbers are
            // padded with blanks, hence the offset; a line without a number throws and is skipped.
            if (std::stoul(line.substr(blank), &end) == deviceMajor &&
                line.substr(blank + end) == " pts")
                return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

} // namespace

bool IsPseudoTerminal(dev_t device) {
    return IsPseudoTerminalMajor(major(device));
}

bool IsTerminalDevice(dev_t device) {
    return SysfsSaysTty(device) || IsPseudoTerminalMajor(major(device));
}

} // namespace orvale
