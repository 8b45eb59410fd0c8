// Lines for people into a standard error that nobody reads: Complain at a steady pace into a
// one-page pipe whose reader never reads. Per second, the CPU the process used and its resident
// memory, which must stay flat once the outlet is full; per line, how long Complain held up its
// caller; and how long the program's end waits for the lines left (MessagesAtExit at most).

#include "diagnostics/Messages.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace orvale;
using Clock = std::chrono::steady_clock;

namespace {

// User and system time of the whole process, all threads together, so work done in the background
// on behalf of Complain counts as well.
double CpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& time) {
        return double(time.tv_sec) * 1000 + double(time.tv_usec) / 1000;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The size in KiB from the VmRSS line: the label's six characters are cut, the padding trimmed and
// the unit split off. Returns -1 if the file cannot be opened or has no such line.
qint64 ResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

// Takes a copy because nth_element reorders it; the caller's samples keep their order in time.
// With an even count it is the upper of the middle two: 1, 2, 3, 4 gives 3.
template <typename T> T Median(std::vector<T> values) {
    if (values.empty())
        return T();
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Complain into a standard error nobody reads."));
    parser.addHelpOption();
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("How long (default 30)."),
                                           QStringLiteral("n"), QStringLiteral("30"));
    const QCommandLineOption rateOption(QStringLiteral("rate"),
                                        QStringLiteral("Lines a second (default 1000)."),
                                        QStringLiteral("n"), QStringLiteral("1000"));
    parser.addOption(secondsOption);
    parser.addOption(rateOption);
    parser.process(application);
    // At least three seconds, so that each third of the run holds a sample. Text that is no number
    // reads as 0 and ends up at the minimum, here and for the rate.
    const int seconds = std::max(3, parser.value(secondsOption).toInt());
    const int rate = std::max(1, parser.value(rateOption).toInt());

    int ends[2];
    // The reading end stays open and unread: were it closed, writes would fail at once instead of
    // meeting a full pipe. dup2 comes last, so after a failure of any of the three, perror still
    // reaches the original standard error.
    if (::pipe(ends) != 0 || ::fcntl(ends[0], F_SETPIPE_SZ, 4096) <= 0 ||
        ::dup2(ends[1], STDERR_FILENO) < 0) {
        std::perror("pipe");
        return 1;
    }
    // 39 characters and 8 times 24 make 231, so 4096 bytes have room for no more than 17 whole
    // lines of this length.
    const QString line = QStringLiteral("COM3: 64 bytes that answer no request: ") +
                         QStringLiteral("B5 01 03 A5 33 01 FA FB ").repeated(8);
    std::vector<double> cpuPerSecond;
    std::vector<qint64> resident;
    cpuPerSecond.reserve(std::size_t(seconds));
    resident.reserve(std::size_t(seconds));
    // Touched in full before the run, so that its pages do not show as the outlet's growth.
    std::vector<double> callUs(std::size_t(seconds) * std::size_t(rate), 0.0);
    std::size_t calls = 0;
    // A whole number of nanoseconds: 1,000 lines a second gives 1 ms, and 3 gives 333,333,333 ns.
    const auto every = std::chrono::nanoseconds(std::chrono::seconds(1)) / rate;
    auto next = Clock::now();
    for (int second = 0; second < seconds; ++second) {
        const double cpuBefore = CpuMs();
        for (int i = 0; i < rate; ++i) {
            const auto start = Clock::now();
            Complain(line);
            callUs[calls++] =
                std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            // The schedule is absolute, so a slow call does not shift the later ones: once behind,
            // the loop goes on without sleeping until it has caught up.
            next += every;
            std::this_thread::sleep_until(next);
        }
        // Read before the memory figure and the printing, whose CPU time thus falls between two
        // samples.
        cpuPerSecond.push_back(CpuMs() - cpuBefore);
        resident.push_back(ResidentKiB());
        std::printf("second %3d: CPU %6.1f ms, VmRSS %6lld KiB\n", second + 1, cpuPerSecond.back(),
                    static_cast<long long>(resident.back()));
    }
    // Timed apart from the loop: this is the wait the lines still queued cost at the program's
    // end.
    const auto endStart = Clock::now();
    FlushMessages();
    const double endMs = std::chrono::duration<double, std::milli>(Clock::now() - endStart).count();

    // Rounded down: 31 seconds give thirds of 10, and the 11 in the middle go unused. Growth shows
    // as a last third above the first.
    const std::size_t third = cpuPerSecond.size() / 3;
    const auto part = [&](const auto& values, std::size_t from, std::size_t to) {
        // Parentheses matter here: with braces the deduced type would be a vector of two iterators
        // instead of the values between them.
        return std::vector(values.begin() + std::ptrdiff_t(from),
                           values.begin() + std::ptrdiff_t(to));
    };
    std::printf("\n%d lines/s for %d s into a one-page pipe nobody reads\n", rate, seconds);
    std::printf("CPU per second, median: first third %.1f ms, last third %.1f ms\n",
                Median(part(cpuPerSecond, 0, third)),
                Median(part(cpuPerSecond, cpuPerSecond.size() - third, cpuPerSecond.size())));
    std::printf(
        "VmRSS, median: first third %lld KiB, last third %lld KiB\n",
        static_cast<long long>(Median(part(resident, 0, third))),
        static_cast<long long>(Median(part(resident, resident.size() - third, resident.size()))));
    std::printf("Complain, per call: median %.2f us, largest %.1f us\n", Median(callUs),
                *std::max_element(callUs.begin(), callUs.end()));
    std::printf("program's end, waiting for the lines left: %.0f ms\n", endMs);
    return 0;
}
