/*
 * Reads a process's figures from Linux's /proc, where a pid picks the folder, and takes CPU time
 * from getrusage, which covers the calling process alone.
 */
#include "reliability/ProcessFigures.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <sys/resource.h>

namespace orvale {

namespace ProcessFigures {

namespace {

// Zero or a negative pid means the calling process.
QString ProcFolder(qint64 pid) {
    return pid > 0 ? QStringLiteral("/proc/%1").arg(pid) : QStringLiteral("/proc/self");
}

int EntriesOf(const QString& folder) {
    const QDir dir(folder);
    if (!dir.exists())
        return -1;
    // Without QDir::System, descriptors of sockets and pipes would be left out, since their links
    // point to no existing path.
    return int(dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

} // namespace

qint64 ResidentKiB(qint64 pid) {
    QFile status(ProcFolder(pid) + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    // MultilineOption lets ^ and $ match at each line of the status text, not just at its ends.
    static const QRegularExpression line(QStringLiteral("^VmRSS:\\s+(\\d+) kB$"),
                                         QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Dividing by a double keeps the fraction: 2 s and 500000 µs give 2.5.
    const auto seconds = [](const timeval& time) {
        return time.tv_sec + time.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int OpenDescriptors(qint64 pid) {
    return EntriesOf(ProcFolder(pid) + QStringLiteral("/fd"));
}

int Threads(qint64 pid) {
    return EntriesOf(ProcFolder(pid) + QStringLiteral("/task"));
}

} // namespace ProcessFigures

} // namespace orvale
