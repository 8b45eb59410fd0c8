/*
 * Wraps a QSettings INI file that is opened only if its folder and the file itself pass the
 * ownership and permission checks. The constructor decides this once per object; afterwards
 * value() and setValue() just test whether settings_ exists, giving the fallback or dropping the
 * write when it does not.
 */
#include "watch/WatchSettings.h"

#include "diagnostics/Messages.h"
#include "link/PortMap.h"
#include "posix/Files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <sys/stat.h>

namespace orvale {

namespace {

// Why the file itself is not trusted; a missing one is.
std::optional<std::string> FileRefusal(const std::string& file) {
    struct stat status {};
    // lstat looks at a link itself, not its target, so the regular-file test below refuses links.
    if (::lstat(file.c_str(), &status) != 0)
        return errno == ENOENT ? std::nullopt : std::optional<std::string>(std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return "it is " + FileKind(status.st_mode) + ", not a file";
    if (!IsOwnedByUserOrRoot(status))
        return "it belongs to " + UserName(status.st_uid) + ", neither to root nor to this user";
    // Mode 0664 is refused for its group write bit; 0644 passes.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "others than its owner may write it (fix: chmod go-w " + file + ")";
    return std::nullopt;
}

std::string SettingsFile() {
    return (PortMapFolder().parent_path() / "watch.conf").string();
}

} // namespace

std::optional<std::string> SettingsRefusal(const std::string& file) {
    const std::string folder = std::filesystem::path(file).parent_path().string();
    const FolderTrust trust = CheckTrustedFolder(folder);
    if (trust.error == ENOENT)
        return std::nullopt; // made anew, by this user
    if (trust.problem)
        return "its folder " + folder + " is not trusted: " + *trust.problem;
    return FileRefusal(file);
}

WatchSettings::WatchSettings() {
    // Shared by all objects, since callers may make a new WatchSettings for each access and would
    // repeat the complaint each time.
    static bool told = false;
    std::string file;
    std::optional<std::string> refusal;
    try {
        file = SettingsFile();
        refusal = SettingsRefusal(file);
    } catch (const PortMapError& error) {
        // A path that cannot be worked out counts as a refusal, so watch still starts.
        refusal = error.what();
    }
    if (!refusal) {
        settings_ = std::make_unique<QSettings>(QString::fromStdString(file), QSettings::IniFormat);
        return;
    }
    if (!std::exchange(told, true))
        Complain(QStringLiteral("the settings file %1 is ignored: %2; watch goes on with its "
                                "defaults and remembers nothing")
                     .arg(QString::fromStdString(file), QString::fromStdString(*refusal)));
}

QVariant WatchSettings::value(const QString& key, const QVariant& fallback) const {
    return settings_ ? settings_->value(key, fallback) : fallback;
}

void WatchSettings::setValue(const QString& key, const QVariant& value) {
    if (settings_)
        settings_->setValue(key, value);
}

} // namespace orvale
