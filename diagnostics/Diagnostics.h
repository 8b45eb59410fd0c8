#pragma once

#include <QString>

#include <functional>

namespace orvale {

// The one way the serial link's diagnostics leave it: one line for people each, without the
// program's name or a line end. A program installs a handler that prints them its own way; until
// one is set they go to standard error after the application's name.
using DiagnosticHandler = std::function<void(const QString& line)>;

// Any thread; an empty handler puts the default back.
void SetDiagnosticHandler(DiagnosticHandler handler);

// Any thread: the handler runs on the caller's thread, one line at a time.
void ReportDiagnostic(const QString& line);

} // namespace orvale
