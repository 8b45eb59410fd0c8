#pragma once

#include <QtGlobal>

namespace orvale {

// What a process holds and has used, read from /proc and getrusage: this process's unless a pid
// is given.
namespace ProcessFigures {

// Resident memory (VmRSS) in KiB; -1 when it cannot be read.
[[nodiscard]] qint64 ResidentKiB(qint64 pid = 0);
// User plus system CPU time of all threads of this process, in seconds.
[[nodiscard]] double CpuSeconds();
// Entries of /proc/<pid>/fd and /proc/<pid>/task; -1 when the process is gone.
[[nodiscard]] int OpenDescriptors(qint64 pid = 0);
[[nodiscard]] int Threads(qint64 pid = 0);

} // namespace ProcessFigures

} // namespace orvale
