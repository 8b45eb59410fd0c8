#include "diagnostics/Messages.h"

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace orvale {

namespace {

// The serial link's threads complain too: the bar and each line must stay whole.
std::mutex standardErrorMutex;
bool progressShown = false;

void WriteError(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void ClearProgressLocked() {
    if (progressShown)
        WriteError("\r\033[K");
    progressShown = false;
}

} // namespace

void Complain(const QString& text) {
    const std::lock_guard lock(standardErrorMutex);
    ClearProgressLocked();
    WriteError(("orvale: " + text + u'\n').toUtf8());
}

void ShowProgress(const QString& bar) {
    if (!isatty(STDERR_FILENO))
        return;
    const std::lock_guard lock(standardErrorMutex);
    WriteError(("\r\033[K" + bar).toUtf8());
    progressShown = true;
}

void ClearProgress() {
    const std::lock_guard lock(standardErrorMutex);
    ClearProgressLocked();
}

} // namespace orvale
