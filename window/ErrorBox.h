#pragma once

#include <QString>

class QWidget;

namespace orvale {

// The message as the standard error box shows it: a full stop is added when the last character
// sorts above the full stop, so a text ending in a full stop or a blank stays as it is.
[[nodiscard]] QString WithFullStop(const QString& message);

// The application's title: the running executable's file name, whatever name it was started by.
[[nodiscard]] QString ApplicationTitle();

// The standard error box: the message under the application's title, with an error icon.
void ShowErrorBox(QWidget* owner, const QString& message);

} // namespace orvale
