#pragma once

#include <QString>

class QWidget;

namespace orvale {

// The project's web address, shown in the about box.
inline constexpr char WebAddress[] = "https://orvale-monitor.example/";

// The three lines of the about box, joined by single line feeds.
[[nodiscard]] QString AboutBoxText();

// Shows the about box owned by `owner` and waits until it is closed.
void ShowAboutBox(QWidget* owner);

} // namespace orvale
