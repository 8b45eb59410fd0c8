#include "link/RefusedTerminals.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <sys/sysmacros.h>

namespace orvale {

namespace {

constexpr unsigned VirtualConsoleMajor = 4; // minors 64 and up are the ttyS serial ports
constexpr unsigned VirtualConsoleCount = 64;
constexpr unsigned TerminalMajor = 5; // 5:0 /dev/tty, 5:1 /dev/console

} // namespace

std::optional<dev_t> ControllingTerminal() {
    std::ifstream file("/proc/self/stat");
    const std::string stat{std::istreambuf_iterator<char>(file), {}};
    // The program's name, in brackets, may hold blanks and brackets: the fields follow the last.
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string state;
    long long parent = 0;
    long long group = 0;
    long long session = 0;
    long long terminal = 0;
    if (!(fields >> state >> parent >> group >> session >> terminal) || terminal == 0)
        return std::nullopt;
    return static_cast<dev_t>(terminal);
}

bool IsRefusedTerminal(dev_t device, std::optional<dev_t> controllingTerminal) {
    const unsigned deviceMajor = major(device);
    const unsigned deviceMinor = minor(device);
    if (deviceMajor == VirtualConsoleMajor && deviceMinor < VirtualConsoleCount)
        return true;
    if (deviceMajor == TerminalMajor && (deviceMinor == 0 || deviceMinor == 1))
        return true;
    return controllingTerminal && *controllingTerminal == device;
}

} // namespace orvale
