#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvale {

// An error of the manifest writer, as the last-chance handler reports it: the kind of error,
// the code address it was raised at (relative to the executable) and its message.
class EManifestError : public std::runtime_error {
public:
    EManifestError(const char* kind, const std::string& message, std::uintptr_t codeAddress,
                   std::string fix = {});
    [[nodiscard]] const char* Kind() const { return kind_; }
    [[nodiscard]] std::uintptr_t CodeAddress() const { return codeAddress_; }
    // What the user can do about it, where something can be done; empty otherwise.
    [[nodiscard]] const std::string& Fix() const { return fix_; }

private:
    const char* kind_;
    std::uintptr_t codeAddress_;
    std::string fix_;
};

// The manifest file cannot be created (folder not writable, file read-only or in use).
class EFCreateError : public EManifestError {
public:
    EFCreateError(const std::filesystem::path& path, int errorNumber, std::uintptr_t codeAddress,
                  const std::string& fix = {});
};

// The manifest text could not be written in full.
class EWriteError : public EManifestError {
public:
    explicit EWriteError(std::uintptr_t codeAddress);
};

// How long a start waits for another start that is writing the manifest.
inline constexpr std::chrono::milliseconds ManifestWriterWait{1000};

// The 22 lines of the side-by-side manifest, each ended by CR LF.
[[nodiscard]] std::string ManifestText(std::string_view assemblyName, std::string_view description);

// The running executable's full path with ".manifest" appended.
[[nodiscard]] std::filesystem::path ManifestFilePath();

// Writes the manifest to `path`, only ever into a regular file. A link there is followed once,
// and only when nobody but root or the user can have planted it; a FIFO, socket or device fails
// at once. A file or folder without any write bit is read-only for root too. Writers take turns
// (waiting at most ManifestWriterWait); readers never hold a writer back.
void WriteManifestFileAt(const std::filesystem::path& path, std::string_view assemblyName,
                         std::string_view description);

} // namespace orvale

// Writes the manifest beside the executable, replacing any file; raises EFCreateError or
// EWriteError.
void WriteManifestFile(std::string_view assemblyName, std::string_view description);
