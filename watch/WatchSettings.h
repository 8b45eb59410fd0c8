#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>
#include <string>

namespace orvale {

// Why watch's settings file may be neither read nor written, or nothing. It is kept beside the
// port map and trusted as it is: the folder and the file owned by root or the user and writable
// by neither group nor others, and the file a regular file, not a link (that could lead a write
// onto a file or device elsewhere) nor a FIFO (a read would wait for ever). Missing is fine.
[[nodiscard]] std::optional<std::string> SettingsRefusal(const std::string& file);

// watch's settings, $XDG_CONFIG_HOME/orvale-monitor/watch.conf. A refused file is named once on
// standard error and left alone: watch runs with its defaults and remembers nothing.
class WatchSettings {
public:
    WatchSettings();

    [[nodiscard]] QVariant value(const QString& key, const QVariant& fallback = {}) const;
    void setValue(const QString& key, const QVariant& value);

private:
    std::unique_ptr<QSettings> settings_; // none when refused
};

} // namespace orvale
