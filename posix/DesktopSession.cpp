#include "posix/DesktopSession.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace {

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// As the XDG rules want it: a folder of the user's that nobody else may enter.
bool IsPrivateFolder(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::getuid() && (status.st_mode & 0777) == 0700;
}

// Removed also where the toolkit ends the program with exit(), as its --help does.
std::string madeFolder;

void RemoveMadeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(madeFolder, ignored);
}

std::string TemporaryFolder() {
    const char* set = std::getenv("TMPDIR");
    return set != nullptr && *set == '/' ? set : "/tmp";
}

} // namespace

void PrepareDesktopSession() {
    if (!IsSet("XDG_RUNTIME_DIR")) {
        // The login's own folder, where only the variable was lost on the way.
        std::string folder = "/run/user/" + std::to_string(::getuid());
        if (!IsPrivateFolder(folder)) {
            std::string pattern = TemporaryFolder() + "/orvale-runtime-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr)
                return;
            folder = madeFolder = pattern;
            std::atexit(RemoveMadeFolder);
        }
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    // The bus library looks there first anyway; this leaves out only its last resort, the
    // daemon started for the display.
    if (!IsSet("DBUS_SESSION_BUS_ADDRESS")) {
        const std::string address =
            "unix:path=" + std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
}

} // namespace orvale
