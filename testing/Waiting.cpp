/*
 * Lets tests wait without blocking Qt: timers, signals and posted events keep being handled while
 * a condition is polled.
 */
#include "testing/Waiting.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QTimer>

namespace orvale {

void RunEventLoop(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    // The condition is checked before the deadline, so one that already holds succeeds even with a
    // zero timeout.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        RunEventLoop(std::chrono::milliseconds(5));
    }
    return true;
}

QSet<pid_t> ThreadsOfThisProcess() {
    QSet<pid_t> threads;
    // Linux lists each thread here as a folder named by its id.
    for (const QString& name : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        threads.insert(pid_t(name.toInt()));
    return threads;
}

} // namespace orvale
