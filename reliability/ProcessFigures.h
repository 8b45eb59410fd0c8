#pragma once

#include <QtGlobal>

// What this process holds and has used, read from /proc/self and getrusage.
namespace ProcessFigures {

// Resident memory (VmRSS) in KiB; -1 when it cannot be read.
qint64 ResidentKiB();
// User plus system CPU time of all threads, in seconds.
double CpuSeconds();
// Entries of /proc/self/fd and /proc/self/task.
int OpenDescriptors();
int Threads();

} // namespace ProcessFigures
