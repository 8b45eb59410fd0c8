#pragma once

#include <QFont>
#include <QString>

namespace orvale {

// Where Debian's fonts-wine puts the Tahoma face, outside fontconfig's folders.
inline constexpr char TahomaFile[] = "/usr/share/wine/fonts/tahoma.ttf";

// Makes the Tahoma face available, from `file` when fontconfig does not know it. When it cannot
// be loaded, says so in one line on standard error, naming the package that brings it.
[[nodiscard]] bool LoadTahoma(const QString& file = QString::fromLatin1(TahomaFile));

// The window's font: Tahoma at 11 pixels, loaded once.
[[nodiscard]] QFont MonitorFont();

} // namespace orvale
