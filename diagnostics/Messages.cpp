/*
 * Text for people goes to two outlets, one for standard error and one for standard output, each
 * made on first use. One mutex orders everything bound for standard error and guards the flag that
 * says a progress bar is on the line, so the bar's erasure is queued before other text.
 * FlushMessages shares a single time limit between the two outlets.
 */
#include "diagnostics/Messages.h"

#include "diagnostics/LineOutlet.h"

#include <mutex>
#include <unistd.h>

namespace orvale {

namespace {

// The outlet is never freed, because its detached thread may still use it while the process ends.
LineOutlet& ErrorOutlet() {
    static LineOutlet* const outlet = new LineOutlet(STDERR_FILENO, [](qint64 dropped) {
        return QStringLiteral("orvale: %1 lines dropped while standard error took none\n")
            .arg(dropped)
            .toUtf8();
    });
    return *outlet;
}

LineOutlet& OutputOutlet() {
    static LineOutlet* const outlet = new LineOutlet(STDOUT_FILENO, [](qint64 dropped) {
        return QStringLiteral("(%1 lines dropped while standard output took none)\n")
            .arg(dropped)
            .toUtf8();
    });
    return *outlet;
}

// The serial link's threads complain too: the bar and each line must stay whole, in order.
std::mutex standardErrorMutex;
bool progressShown = false;

// Call with standardErrorMutex held. As a Redraw, the erase sequence replaces a bar still waiting
// at the end of the queue and is not counted if dropped.
void ClearProgressLocked() {
    if (progressShown)
        ErrorOutlet().Put("\r\033[K", LineOutlet::Kind::Redraw);
    progressShown = false;
}

} // namespace

void Complain(const QString& text) {
    const std::lock_guard lock(standardErrorMutex);
    ClearProgressLocked();
    ErrorOutlet().Put(("orvale: " + text + u'\n').toUtf8());
}

void Prompt(const QString& text) {
    const std::lock_guard lock(standardErrorMutex);
    ClearProgressLocked();
    ErrorOutlet().Put(text.toUtf8());
}

void ShowProgress(const QString& bar) {
    if (!isatty(STDERR_FILENO))
        return;
    const std::lock_guard lock(standardErrorMutex);
    ErrorOutlet().Put(("\r\033[K" + bar).toUtf8(), LineOutlet::Kind::Redraw);
    progressShown = true;
}

void ClearProgress() {
    const std::lock_guard lock(standardErrorMutex);
    ClearProgressLocked();
}

void SayOnStandardOutput(const QString& line) {
    // Both streams may lead to the same terminal, so the bar is cleared for standard output's
    // lines too.
    ClearProgress();
    OutputOutlet().Put((line + u'\n').toUtf8());
}

void SayOnStandardError(const QString& line) {
    Prompt(line + u'\n');
}

void FlushMessages() {
    const auto end = std::chrono::steady_clock::now() + MessagesAtExit;
    // If standard output takes 200 of the 250 ms, standard error gets the other 50; past the end
    // the wait is zero, not negative.
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
            end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
    };
    OutputOutlet().Flush(left());
    ErrorOutlet().Flush(left());
}

} // namespace orvale
