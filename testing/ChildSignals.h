#pragma once

#include <QProcess>

#include <csignal>
#include <functional>

namespace orvale {

// The child starts with Ctrl-C and the hang-up at their defaults, whatever the test runner
// ignores (a background job starts with Ctrl-C ignored); `inChild` runs there too, before the
// program starts.
inline void ResetSignalsInChild(QProcess& process, const std::function<void()>& inChild = {}) {
    process.setChildProcessModifier([inChild] {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
        if (inChild)
            inChild();
    });
}

} // namespace orvale
