#include "ProcessFigures.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <sys/resource.h>

namespace orvale {

namespace ProcessFigures {

namespace {

int EntriesOf(const QString& folder) {
    return int(
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

} // namespace

qint64 ResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    static const QRegularExpression line(QStringLiteral("^VmRSS:\\s+(\\d+) kB$"),
                                         QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return time.tv_sec + time.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int OpenDescriptors() {
    return EntriesOf(QStringLiteral("/proc/self/fd"));
}

int Threads() {
    return EntriesOf(QStringLiteral("/proc/self/task"));
}

} // namespace ProcessFigures

} // namespace orvale
