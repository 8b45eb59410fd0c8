#pragma once

#include <QSet>

#include <chrono>
#include <functional>

#include <sys/types.h>

namespace orvale {

// Wide on purpose: the machine may be shared and busy, and a wait ends as soon as its condition
// holds.
inline constexpr std::chrono::milliseconds Patience{15000};
inline constexpr int PatienceMs = int(Patience.count()); // for Qt's waits, which take an int

// Runs the event loop for the given time.
void RunEventLoop(std::chrono::milliseconds duration);

// Runs the event loop until done() holds, checking it every 5 ms; false when timeout passed
// first.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds timeout = Patience);

// The ids of this process's threads: a component's threads are those that came with its open,
// and once they have ended, everything they were to post is queued.
[[nodiscard]] QSet<pid_t> ThreadsOfThisProcess();

} // namespace orvale
