/*
 * Provides the window's font, registering the Tahoma face from a file when the font database lacks
 * it.
 */
#include "window/MonitorFont.h"

#include "window/ErrorBox.h"

#include <QFontDatabase>
#include <QStringList>

#include <cstdio>

namespace orvale {

namespace {

const QString Tahoma = QStringLiteral("Tahoma");

} // namespace

bool LoadTahoma(const QString& file) {
    if (QFontDatabase::families().contains(Tahoma))
        return true;
    const int loaded = QFontDatabase::addApplicationFont(file);
    // A negative id means the file was not loaded; a loaded file may hold another face, so the
    // family is checked too.
    if (loaded >= 0 && QFontDatabase::applicationFontFamilies(loaded).contains(Tahoma))
        return true;
    std::fprintf(stderr,
                 "%s: the Tahoma face cannot be loaded from %s, so labels may be cut off; it "
                 "comes with the package fonts-wine (sudo apt install fonts-wine)\n",
                 ApplicationTitle().toLocal8Bit().constData(), file.toLocal8Bit().constData());
    return false;
}

QFont MonitorFont() {
    // The static makes only the first call load the face, so a failure is reported once.
    static const bool loaded = LoadTahoma();
    Q_UNUSED(loaded);
    QFont font(Tahoma);
    font.setPixelSize(11);
    return font;
}

} // namespace orvale
