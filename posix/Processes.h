#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace orvale {

// True while a process with this pid exists, also one of another user.
[[nodiscard]] bool IsProcessRunning(long long pid);

// The effective user of a running process, from /proc; nothing when it cannot be seen.
[[nodiscard]] std::optional<uid_t> ProcessOwner(long long pid);

// The whole name of a running program (the kernel's own name of a process stops at 15
// characters): the file name of its argv[0], else of its executable, else that short name.
// Empty when the process cannot be seen.
[[nodiscard]] std::string ProgramName(long long pid);

} // namespace orvale
