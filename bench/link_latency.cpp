// Wire latency of TSerialComm: from the last byte the simulated sensor writes to the
// OnReceiveData handler on the creating thread. The floor is the quiet gap (ReadInterval) itself,
// so every figure is shown above it. Beside it, how late the delivery's first-byte time (what a
// record's latency_ms ends at) comes after the write, which neither the gap nor a busy owner
// thread should move. Also the rate at which a pause inside a reply splits it.

#include "link/Connection.h"
#include "link/SerialComm.h"
#include "testing/SensorTerminal.h"
#include "testing/TemporaryPortMap.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace orvale;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const QByteArray Reply = QByteArray::fromHex("B50103850102030700");
// Sent after a reply with quiet well over the gap: every delivery of the reply comes before it.
const QByteArray Marker = "end";

// When the handler ran and what it got, shared with the sensor's thread.
class Arrivals {
public:
    void Record(const std::uint8_t* bytes, std::uint16_t length, Clock::time_point firstByte) {
        const auto now = Clock::now();
        {
            const std::lock_guard lock(mutex_);
            times_.push_back(now);
            firstBytes_.push_back(firstByte);
            deliveries_.emplace_back(reinterpret_cast<const char*>(bytes), length);
        }
        changed_.notify_all();
    }

    std::size_t Count() {
        const std::lock_guard lock(mutex_);
        return times_.size();
    }

    struct Arrival {
        Clock::time_point handled;
        Clock::time_point firstByte;
    };
    // Delivery number count - 1, once it came; nothing after five seconds.
    std::optional<Arrival> WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 5s, [&] { return times_.size() >= count; }))
            return std::nullopt;
        return Arrival{times_[count - 1], firstBytes_[count - 1]};
    }

    // The number of the first delivery from number first on that ends with the marker, once it
    // came; nothing after five seconds.
    std::optional<std::size_t> WaitForMarker(std::size_t first) {
        std::unique_lock lock(mutex_);
        std::size_t found = first;
        const auto came = [&] {
            for (; found < deliveries_.size(); ++found) {
                if (deliveries_[found].endsWith(Marker))
                    return true;
            }
            return false;
        };
        if (!changed_.wait_for(lock, 5s, came))
            return std::nullopt;
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
    std::vector<Clock::time_point> firstBytes_;
    std::vector<QByteArray> deliveries_;
};

// Keeps cores busy with a spinning thread each.
class Spinners {
public:
    explicit Spinners(unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~Spinners() {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Runs the sensor's side on its own thread while the event loop delivers on this one.
void RunWithEventLoop(const std::function<void()>& sensorSide) {
    std::thread sensor([&] {
        sensorSide();
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    sensor.join();
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void ReportLatency(const char* condition, std::vector<double> aboveGap) {
    if (aboveGap.empty()) {
        std::printf("%-18s no delivery came\n", condition);
        return;
    }
    std::sort(aboveGap.begin(), aboveGap.end());
    const auto at = [&](double fraction) {
        return aboveGap[std::min(aboveGap.size() - 1, std::size_t(fraction * aboveGap.size()))];
    };
    std::printf("%-18s %7zu %8.3f %8.3f %8.3f %8.3f\n", condition, aboveGap.size(),
                aboveGap.front(), at(0.5), at(0.99), aboveGap.back());
}

struct Latencies {
    std::vector<double> aboveGap;  // the handler, after the gap
    std::vector<double> firstByte; // the first-byte time
};

Latencies MeasureLatency(SensorTerminal& sensor, Arrivals& arrivals, int replies,
                         std::chrono::milliseconds gap) {
    Latencies latencies;
    RunWithEventLoop([&] {
        for (int i = 0; i < replies; ++i) {
            std::this_thread::sleep_for(gap + 10ms);
            const std::size_t expected = arrivals.Count() + 1;
            // Taken before the write: a sensor thread preempted after it would shrink the figure.
            const auto written = Clock::now();
            sensor.Send(Reply);
            const auto delivered = arrivals.WaitFor(expected);
            if (!delivered)
                return;
            latencies.aboveGap.push_back(Milliseconds(delivered->handled - written - gap));
            latencies.firstByte.push_back(Milliseconds(delivered->firstByte - written));
        }
    });
    return latencies;
}

struct SplitRate {
    int trials = 0;
    int splits = 0;
    int late = 0;         // the sensor's own pause overslept by more than half a millisecond
    int splitsOnTime = 0; // splits among the other trials
};

SplitRate MeasureSplitRate(SensorTerminal& sensor, Arrivals& arrivals, int trials,
                           std::chrono::milliseconds pause, std::chrono::milliseconds gap) {
    SplitRate rate;
    RunWithEventLoop([&] {
        for (int i = 0; i < trials; ++i) {
            std::this_thread::sleep_for(gap + 10ms);
            const std::size_t before = arrivals.Count();
            const auto firstWritten = Clock::now();
            sensor.Send(Reply.left(4));
            std::this_thread::sleep_until(firstWritten + pause);
            const bool late = Clock::now() - firstWritten > pause + 500us;
            sensor.Send(Reply.mid(4));
            std::this_thread::sleep_for(gap + 10ms);
            sensor.Send(Marker);
            const std::optional<std::size_t> marker = arrivals.WaitForMarker(before);
            if (!marker)
                return;
            const bool split = *marker - before > 1;
            ++rate.trials;
            rate.splits += split;
            rate.late += late;
            rate.splitsOnTime += split && !late;
        }
    });
    return rate;
}

double Percent(int part, int whole) {
    return whole > 0 ? 100.0 * part / whole : 0.0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each result as it comes, also into a file
    QCommandLineParser parser;
    parser.setApplicationDescription("Wire latency of the serial link on a pseudo-terminal.");
    parser.addHelpOption();
    const QCommandLineOption repliesOption("replies", "Replies per latency run.", "n", "300");
    const QCommandLineOption trialsOption("trials", "Replies per split-rate pause.", "n", "100");
    parser.addOptions({repliesOption, trialsOption});
    parser.process(app);
    const int replies = std::max(1, parser.value(repliesOption).toInt());
    const int trials = std::max(1, parser.value(trialsOption).toInt());

    SensorTerminal sensor;
    TemporaryPortMap map({{1, sensor.SlavePath()}});
    TSerialComm comm;
    Arrivals arrivals;
    comm.OnReceiveData = [&](TSerialComm* sender, const std::uint8_t* bytes, std::uint16_t length) {
        arrivals.Record(bytes, length, sender->DeliveryFirstByteTime());
    };
    if (!sensor.IsValid() || !map.IsValid() || !ReopenPort(comm, "COM1")) {
        std::fprintf(stderr, "bench_link_latency: no pseudo-terminal line\n");
        return 1;
    }
    const std::chrono::milliseconds gap(comm.ReadInterval);
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());

    QFile loadAverage("/proc/loadavg");
    if (loadAverage.open(QIODevice::ReadOnly))
        std::printf("load average at start: %s\n", loadAverage.readAll().trimmed().constData());
    std::vector<std::pair<const char*, Latencies>> runs;
    runs.emplace_back("idle", MeasureLatency(sensor, arrivals, replies, gap));
    {
        const Spinners busy(cores - 1);
        runs.emplace_back("other cores busy", MeasureLatency(sensor, arrivals, replies, gap));
    }
    {
        const Spinners busy(cores);
        runs.emplace_back("all cores busy", MeasureLatency(sensor, arrivals, replies, gap));
    }
    const auto table = [&](const char* title, std::vector<double> Latencies::*figures) {
        std::printf("%s, ms\n", title);
        std::printf("%-18s %7s %8s %8s %8s %8s\n", "condition", "replies", "min", "median", "p99",
                    "max");
        for (const auto& [condition, latencies] : runs)
            ReportLatency(condition, latencies.*figures);
    };
    table(QStringLiteral("latency above the %1 ms gap").arg(gap.count()).toUtf8().constData(),
          &Latencies::aboveGap);
    std::printf("\n");
    table("first-byte time after the write", &Latencies::firstByte);

    std::printf("\nsplit rate of a reply with a pause inside, %%\n");
    std::printf("%-8s %7s %7s %6s %8s\n", "pause", "replies", "split", "late", "on time");
    for (const int pause : {15, 20, 24, 26, 30, 35}) {
        const SplitRate rate =
            MeasureSplitRate(sensor, arrivals, trials, std::chrono::milliseconds(pause), gap);
        std::printf("%2d ms    %7d %7.1f %6d %8.1f\n", pause, rate.trials,
                    Percent(rate.splits, rate.trials), rate.late,
                    Percent(rate.splitsOnTime, rate.trials - rate.late));
    }
    return 0;
}
