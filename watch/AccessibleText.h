#pragma once

#include <QString>

class QLabel;
class QPushButton;

namespace orvale {

// A label's accessible name is what it shows, so that a screen reader reads each label as it is
// shown. An unchanged text costs no relayout.
void SetText(QLabel* label, const QString& text);
// A text that changes every second gets a fixed size that only grows: the new text then repaints
// its label alone instead of laying out the whole window again.
void SetChangingText(QLabel* label, const QString& text);
// A button's accessible name is its text without the shortcut's mark.
void SetText(QPushButton* button, const QString& text);

} // namespace orvale
