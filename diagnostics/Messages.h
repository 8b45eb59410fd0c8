#pragma once

#include <QString>

namespace orvale {

// Standard error for people; any thread may call these, also the serial link's (the link's
// diagnostics come through Complain).

// "orvale: <text>" on standard error, on a line of its own even while a progress bar shows.
void Complain(const QString& text);

// A one-line progress bar on standard error, redrawn in place; only when that is a terminal.
void ShowProgress(const QString& bar);
// Takes the bar off the line, so that whatever comes next starts on a clean line.
void ClearProgress();

} // namespace orvale
