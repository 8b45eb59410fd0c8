#include "ManifestFile.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
                                                  int errorNumber) {
    throw EFCreateError(path, errorNumber, ModuleRelative(__builtin_return_address(0)));
}

[[noreturn, gnu::noinline]] void RaiseWriteError() {
    throw EWriteError(ModuleRelative(__builtin_return_address(0)));
}

// Closes the descriptor on every way out, which also drops the lock.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

EManifestError::EManifestError(const char* kind, const std::string& message,
                               std::uintptr_t codeAddress)
    : std::runtime_error(message)
    , kind(kind)
    , codeAddress(codeAddress) {}

EFCreateError::EFCreateError(const std::filesystem::path& path, int errorNumber,
                             std::uintptr_t codeAddress)
    : EManifestError("EFCreateError",
                     "Cannot create file \"" + path.string() + "\". " + std::strerror(errorNumber),
                     codeAddress) {}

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

void WriteManifestFile(std::string_view assemblyName, std::string_view description) {
    const std::filesystem::path path = ManifestFilePath();
    // Not truncated before the lock is ours: a writer that holds it keeps its text.
    const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (file.get() < 0)
        RaiseCreateError(path, errno);
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        RaiseCreateError(path, errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        RaiseCreateError(path, errno);
    if (S_ISREG(status.st_mode) && ::ftruncate(file.get(), 0) != 0)
        RaiseCreateError(path, errno);
    if (!WriteAll(file.get(), ManifestText(assemblyName, description)))
        RaiseWriteError();
}
