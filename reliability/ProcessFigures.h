#pragma once

#include <QtGlobal>

namespace orvale {

// What this process holds and has used, read from /proc/self and getrusage.
namespace ProcessFigures {

// Resident memory (VmRSS) in KiB; -1 when it cannot be read.
[[nodiscard]] qint64 ResidentKiB();
// User plus system CPU time of all threads, in seconds.
[[nodiscard]] double CpuSeconds();
// Entries of /proc/self/fd and /proc/self/task.
[[nodiscard]] int OpenDescriptors();
[[nodiscard]] int Threads();

} // namespace ProcessFigures

} // namespace orvale
