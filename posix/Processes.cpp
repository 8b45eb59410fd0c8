/*
 * Answers questions about a process by probing it with signal 0 or by reading its entries under
 * /proc. An entry that cannot be opened reads as empty text, which the callers turn into "nothing"
 * or into a try at the next source. Each answer is a snapshot: the process may end, and its pid be
 * reused, right afterwards.
 */
#include "posix/Processes.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include <signal.h>
#include <unistd.h>

namespace orvale {

namespace {

std::string ProcFile(long long pid, const char* name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

std::string ReadWhole(const std::string& path) {
    // Read up to the end of the stream, since /proc files report a size of zero.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

std::string FileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool IsProcessRunning(long long pid) {
    // kill(0) and negative pids would address process groups.
    return pid > 0 && pid <= 0x3fffffff &&
           (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::optional<uid_t> ProcessOwner(long long pid) {
    std::istringstream status(ReadWhole(ProcFile(pid, "status")));
    // "Uid:	real	effective	saved	filesystem"
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        // Skips the four characters of "Uid:". With real 1000 and effective 0, as in a set-uid
        // root program, the answer is 0.
        std::istringstream fields(line.substr(4));
        unsigned long real = 0;
        unsigned long effective = 0;
        if (fields >> real >> effective)
            return static_cast<uid_t>(effective);
    }
    return std::nullopt;
}

std::string ProgramName(long long pid) {
    const std::string commandLine = ReadWhole(ProcFile(pid, "cmdline"));
    // argv[0] ends at its zero byte; a program that rewrote it may have put blanks in.
    const std::string first = commandLine.substr(0, commandLine.find('\0'));
    // Kernel threads and zombies have an empty command line, so they fall through to the
    // executable link and then to the short name.
    if (!first.empty())
        return FileNameOf(first);
    std::string executable(4096, '\0');
    const ssize_t length =
        ::readlink(ProcFile(pid, "exe").c_str(), executable.data(), executable.size());
    if (length > 0)
        return FileNameOf(executable.substr(0, std::size_t(length)));
    std::string shortName = ReadWhole(ProcFile(pid, "comm"));
    while (!shortName.empty() && shortName.back() == '\n')
        shortName.pop_back();
    return shortName;
}

} // namespace orvale
