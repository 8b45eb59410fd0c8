/*
 * Writes messages and a progress bar to standard error. The bar stays on its line without a line
 * end, so a shared flag remembers it and each message wipes it first.
 */
#include "Messages.h"

#include <cstdio>
#include <unistd.h>

namespace orvale {

namespace {

bool progressShown = false;

void WriteError(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

void Complain(const QString& text) {
    ClearProgress();
    WriteError(("orvale: " + text + u'\n').toUtf8());
}

void ShowProgress(const QString& bar) {
    if (!isatty(STDERR_FILENO))
        return;
    WriteError(("\r\033[K" + bar).toUtf8());
    progressShown = true;
}

void ClearProgress() {
    if (progressShown)
        WriteError("\r\033[K");
    progressShown = false;
}

} // namespace orvale
