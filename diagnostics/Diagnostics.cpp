#include "diagnostics/Diagnostics.h"

#include <QCoreApplication>

#include <cstdio>
#include <mutex>

namespace orvale {

namespace {

std::mutex handlerMutex;
DiagnosticHandler installed;

void PrintOnStandardError(const QString& line) {
    const QString program = QCoreApplication::applicationName();
    const QString text = program.isEmpty() ? line : program + QStringLiteral(": ") + line;
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

} // namespace

void SetDiagnosticHandler(DiagnosticHandler handler) {
    const std::lock_guard lock(handlerMutex);
    installed = std::move(handler);
}

void ReportDiagnostic(const QString& line) {
    // Held while the handler runs, so that lines of the line's threads never interleave.
    const std::lock_guard lock(handlerMutex);
    if (installed)
        installed(line);
    else
        PrintOnStandardError(line);
}

} // namespace orvale
