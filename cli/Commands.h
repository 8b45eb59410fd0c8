#pragma once

#include <QStringList>

namespace orvale {

// Each runs one command from the program's arguments (argv[0], the command, the rest) and
// returns the exit code; UsageError leaves them for the caller to report.
[[nodiscard]] int RunSend(const QStringList& arguments);
[[nodiscard]] int RunPoll(const QStringList& arguments);
[[nodiscard]] int RunScan(const QStringList& arguments);
[[nodiscard]] int RunPorts(const QStringList& arguments);
[[nodiscard]] int RunMap(const QStringList& arguments);
[[nodiscard]] int RunUnmap(const QStringList& arguments);

} // namespace orvale
