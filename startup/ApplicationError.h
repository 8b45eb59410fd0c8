#pragma once

#include <QString>

namespace orvale {

class EManifestError;

// The last-chance report of an error before the window exists: the kind of error, the
// executable's file name and the code address, then the message on a line of its own.
[[nodiscard]] QString ApplicationErrorText(const EManifestError& error);

// The "Application Error" box, owned by no window.
void ShowApplicationError(const QString& text);

// Reports an error that ends the start-up: to standard error, and in a box where a display is
// to be had. Returns the exit code.
[[nodiscard]] int ReportApplicationError(int& argc, char** argv, const EManifestError& error);

} // namespace orvale
