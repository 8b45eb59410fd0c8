#pragma once

#include <QSize>
#include <QString>

class QChart;

namespace orvale {

// Every picture orvale draws into a file has this size, in pixels.
inline constexpr QSize PictureSize{1200, 600};

enum class PictureForm { Png, Svg };

// The form a picture's name asks for; a UsageError naming `option` for any other suffix.
[[nodiscard]] PictureForm FormFor(const QString& path, const QString& option);

// Draws the chart (taking it) into `path` whole or not at all; false with the reason in `why`.
[[nodiscard]] bool WritePicture(QChart* chart, const QString& path, PictureForm form, QString& why);

} // namespace orvale
