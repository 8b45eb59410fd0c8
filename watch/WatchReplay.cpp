/*
 * Plays a recording back into a WatchWindow. The constructor sorts the observations, drops those
 * far from the bulk and makes the window tell time by the replay. Start() sets the clock going and
 * calls Feed(), which hands over what is due, reports progress and arms a single-shot timer for
 * its own next call, until all records are shown and finished() goes out. PositionMs() is the one
 * source of the replay's time: Feed(), Now() and Hold() all read it, so a pause freezes records
 * and ages together.
 */
#include "watch/WatchReplay.h"

#include "watch/WatchWindow.h"

#include "charts/TimeAxis.h"

#include <algorithm>
#include <map>
#include <set>

namespace orvale {

namespace {

// At full speed the records go in slices of this much work, so that the window stays usable.
constexpr qint64 SliceMs = 20;
// A paced replay says how far it got at least this often.
constexpr qint64 ProgressMs = 500;

} // namespace

QList<int> AddressesOf(const std::vector<Observation>& observations) {
    std::set<int> addresses;
    for (const Observation& observation : observations) {
        // LineLost and LineBack name no sensor; their address of 0 would otherwise add a panel.
        if (!observation.OfTheLine())
            addresses.insert(observation.address);
    }
    return addresses.empty() ? QList<int>{0} : QList<int>(addresses.begin(), addresses.end());
}

std::chrono::milliseconds SlotOf(const std::vector<Observation>& observations) {
    std::map<int, qint64> previous; // address -> time of its latest record
    std::map<qint64, int> gaps;     // rounded to 10 ms -> how often
    for (const Observation& observation : observations) {
        if (observation.OfTheLine())
            continue;
        const qint64 time = observation.time.toMSecsSinceEpoch();
        const auto found = previous.find(observation.address);
        // Rounding to the nearest 10 ms gathers jittery gaps under one key: 996 ms gives 1001 / 10
        // * 10 = 1000, and so does 1004 ms. A record that steps back in time counts no gap, but
        // the next gap is measured from it.
        if (found != previous.end() && time > found->second)
            ++gaps[(time - found->second + 5) / 10 * 10];
        previous[observation.address] = time;
    }
    // The map runs from the shortest gap up and max_element keeps the first of equals, so on a tie
    // the shorter gap wins.
    const auto commonest = std::max_element(
        gaps.begin(), gaps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return std::chrono::milliseconds(commonest == gaps.end() ? 1000 : commonest->first);
}

WatchReplay::WatchReplay(QString name, std::vector<Observation> observations,
                         std::optional<double> speed, WatchWindow& window)
    : name_(std::move(name))
    , observations_(std::move(observations))
    , speed_(speed)
    , window_(window) {
    // Records appended from several runs may step back in time; a replay goes forward.
    std::stable_sort(observations_.begin(), observations_.end(),
                     [](const Observation& a, const Observation& b) { return a.time < b.time; });
    // Records stamped far from the rest (a clock not set) would stretch the trend to decades
    // and hold a paced replay as long: they are left out, and said.
    std::vector<std::int64_t> times;
    times.reserve(observations_.size());
    for (const Observation& observation : observations_)
        times.push_back(observation.time.toMSecsSinceEpoch());
    const TimeRange bulk = BulkOf(times);
    const std::size_t before = observations_.size();
    std::erase_if(observations_, [&](const Observation& observation) {
        const std::int64_t time = observation.time.toMSecsSinceEpoch();
        return time < bulk.from || time > bulk.to;
    });
    leftOut_ = before - observations_.size();
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &WatchReplay::Feed);
    connect(&window_, &WatchWindow::pausedChanged, this, &WatchReplay::Hold);
    // Ages must be counted in recording time, or each reading of an old recording would look
    // stale. The function holds `this`, so the replay has to outlive the window's use of it.
    window_.SetClock([this] { return Now(); });
}

void WatchReplay::Start() {
    clock_.start();
    Feed();
}

// Needs at least one record and a valid index; callers check for an empty or finished replay
// first.
qint64 WatchReplay::DueMs(std::size_t index) const {
    return observations_.front().time.msecsTo(observations_[index].time);
}

qint64 WatchReplay::PositionMs() const {
    if (heldAt_ >= 0)
        return heldAt_;
    if (!speed_)
        return next_ == 0 ? 0 : DueMs(next_ - 1);
    // At speed 10, with an offset of 60000 ms and 500 ms on the clock, the position is 65000 ms.
    return offset_ + qint64(double(clock_.elapsed()) * *speed_);
}

QDateTime WatchReplay::Now() const {
    if (observations_.empty())
        return QDateTime::currentDateTime();
    // Time stops at the last record, so the ages do not grow on after the end.
    const qint64 last = DueMs(observations_.size() - 1);
    return observations_.front().time.addMSecs(std::min(PositionMs(), last));
}

void WatchReplay::Feed() {
    if (heldAt_ >= 0)
        return;
    QElapsedTimer slice;
    slice.start();
    const qint64 position = PositionMs();
    // Finished() is tested first because DueMs() may not be given an index past the end. A paced
    // replay hands over all that is due at once; an unpaced one stops after its slice.
    while (!Finished() && (speed_ ? DueMs(next_) <= position : slice.elapsed() < SliceMs))
        window_.Take(observations_[next_++]);
    TellProgress();
    if (Finished()) {
        window_.Refresh();
        emit finished();
        return;
    }
    if (!speed_) {
        timer_.start(0);
        return;
    }
    // A record due in 10000 recorded ms at speed 20 is 500 ms away. Longer waits are cut to
    // ProgressMs; Feed() then finds nothing due, reports and waits again.
    const qint64 untilDue = qint64(double(DueMs(next_) - position) / *speed_);
    timer_.start(int(std::clamp<qint64>(untilDue, 0, ProgressMs)));
}

void WatchReplay::Hold(bool paused) {
    if (paused) {
        heldAt_ = PositionMs();
        timer_.stop();
        return;
    }
    if (heldAt_ < 0)
        return;
    // The held position becomes the new offset and the clock starts from zero, so the time spent
    // paused is not counted.
    offset_ = heldAt_;
    heldAt_ = -1;
    clock_.restart();
    Feed();
}

void WatchReplay::TellProgress() {
    const QString speed = speed_ ? WatchWindow::tr("%1 times the recorded pace").arg(*speed_)
                                 : WatchWindow::tr("as fast as it goes");
    QString text = Finished()
                       ? WatchWindow::tr("Replay of %1: all %2 records shown").arg(name_).arg(next_)
                       : WatchWindow::tr("Replay of %1: %2 of %3 records, %4")
                             .arg(name_)
                             .arg(next_)
                             .arg(observations_.size())
                             .arg(speed);
    if (leftOut_ > 0)
        text += u' ' + WatchWindow::tr("(%n records stamped far from the rest left out: a clock "
                                       "not set?)",
                                       nullptr, int(leftOut_));
    window_.ShowLineState(text);
}

} // namespace orvale
