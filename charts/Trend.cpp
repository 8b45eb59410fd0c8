/*
 * Thins time-sorted readings and marks to what a given number of columns can show, cuts readings
 * into runs a line may join, and gives marks a height. The free functions keep no state and search
 * by bisection, so their input must be in time order. TrendLevel keeps that order itself: adding
 * inserts by time, drops what its span has left behind, then thins its own store with the same
 * functions.
 */
#include "charts/Trend.h"

#include <algorithm>

namespace orvale {

namespace {

// Which column a time falls in; `to` belongs to the last.
int ColumnOf(std::int64_t time, std::int64_t from, std::int64_t to, int columns) {
    // A span of no length gets width 1, so the division holds. With 0 to 100 in 4 columns, time 25
    // falls in column 1, while time 100 would give 4 and is held to 3. Times before `from` must be
    // left out beforehand.
    const std::int64_t width = std::max<std::int64_t>(1, to - from);
    return int(std::min<std::int64_t>(columns - 1, (time - from) * columns / width));
}

// Both ends are included. The result is a view into the caller's items, and `to` must not lie
// before `from`, or its end would precede its start.
template <typename T>
std::span<const T> Within(std::span<const T> items, std::int64_t from, std::int64_t to) {
    const auto byTime = [](const T& item, std::int64_t time) {
        return item.time < time;
    };
    const auto first = std::lower_bound(items.begin(), items.end(), from, byTime);
    const auto last =
        std::upper_bound(items.begin(), items.end(), to,
                         [](std::int64_t time, const T& item) { return time < item.time; });
    return {first, last};
}

// Decimate leaves at most two points a column, 4096 in all, so thinned points are back within the
// limit.
template <typename T>
void Bound(std::vector<T>& items, std::int64_t from, std::int64_t to,
           std::vector<T> (*decimate)(std::span<const T>, std::int64_t, std::int64_t, int)) {
    if (items.size() > 2 * std::size_t(TrendLevel::Columns))
        items = decimate(items, from, to, TrendLevel::Columns);
}

} // namespace

std::vector<TrendPoint> Decimate(std::span<const TrendPoint> points, std::int64_t from,
                                 std::int64_t to, int columns) {
    std::vector<TrendPoint> kept;
    if (columns < 1 || to < from)
        return kept;
    const std::span<const TrendPoint> shown = Within(points, from, to);
    for (auto begin = shown.begin(); begin != shown.end();) {
        const int column = ColumnOf(begin->time, from, to, columns);
        auto end = begin;
        while (end != shown.end() && ColumnOf(end->time, from, to, columns) == column)
            ++end;
        // With equal values this gives the first lowest and the last highest, so a flat column
        // keeps both its ends. Ordering the two iterators then restores time: values 5, 9, 2 are
        // kept as 9, 2.
        const auto [low, high] = std::minmax_element(
            begin, end, [](const TrendPoint& a, const TrendPoint& b) { return a.value < b.value; });
        const auto [first, second] = std::minmax(low, high);
        kept.push_back(*first);
        if (second != first)
            kept.push_back(*second);
        begin = end;
    }
    return kept;
}

std::vector<TrendMark> DecimateMarks(std::span<const TrendMark> marks, std::int64_t from,
                                     std::int64_t to, int columns) {
    std::vector<TrendMark> kept;
    if (columns < 1 || to < from)
        return kept;
    int column = -1;
    std::uint8_t seen = 0; // kinds already kept in this column
    for (const TrendMark& mark : Within(marks, from, to)) {
        const int at = ColumnOf(mark.time, from, to, columns);
        if (at != column) {
            column = at;
            seen = 0;
        }
        // One bit for each kind: 1, 2 and 4 by the enum's order. A byte has room for eight kinds.
        const std::uint8_t bit = std::uint8_t(1u << unsigned(mark.kind));
        if (seen & bit)
            continue;
        seen |= bit;
        kept.push_back(mark);
    }
    return kept;
}

std::int64_t UsualStep(std::span<const TrendPoint> points) {
    std::vector<std::int64_t> steps;
    for (std::size_t i = 1; i < points.size(); ++i)
        steps.push_back(points[i].time - points[i - 1].time);
    if (steps.empty())
        return 0;
    // For an even count this is the upper middle: steps 10, 10, 20, 60 give 20. One long pause
    // hardly moves it, as it would a mean.
    const auto middle = steps.begin() + std::ptrdiff_t(steps.size() / 2);
    std::nth_element(steps.begin(), middle, steps.end());
    return *middle;
}

std::vector<std::span<const TrendPoint>>
Segments(std::span<const TrendPoint> points, std::span<const TimeRange> outages, std::int64_t gap) {
    // An outage lies between two readings when it starts before the later one and ends after
    // the earlier one: the reading that ends an outage belongs to what follows it.
    const auto outageBetween = [&](std::int64_t a, std::int64_t b) {
        // The first outage ending after `a` decides, since later ones start later still. An outage
        // from 10 to 20 parts readings at 5 and 20, but not those at 20 and 30.
        const auto next = std::upper_bound(
            outages.begin(), outages.end(), a,
            [](std::int64_t time, const TimeRange& outage) { return time < outage.to; });
        return next != outages.end() && next->from < b;
    };
    std::vector<std::span<const TrendPoint>> runs;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= points.size(); ++i) {
        // The end is tested first, so points[i] is not read past the last point; that extra pass
        // closes the final run.
        if (i == points.size() || (gap > 0 && points[i].time - points[i - 1].time > gap) ||
            outageBetween(points[i - 1].time, points[i].time)) {
            runs.push_back(points.subspan(begin, i - begin));
            begin = i;
        }
    }
    return runs;
}

void PlaceMarks(std::span<const TrendPoint> points, std::span<TrendMark> marks) {
    for (TrendMark& mark : marks) {
        const auto after = std::upper_bound(
            points.begin(), points.end(), mark.time,
            [](std::int64_t time, const TrendPoint& point) { return time < point.time; });
        mark.value = after != points.begin() ? std::prev(after)->value
                     : after != points.end() ? after->value
                                             : 0;
    }
}

namespace {

// Records come in time order; a clock set back must not break the order the search relies on.
template <typename T> void Insert(std::vector<T>& items, const T& item) {
    items.insert(std::upper_bound(items.begin(), items.end(), item,
                                  [](const T& a, const T& b) { return a.time < b.time; }),
                 item);
}

} // namespace

void TrendLevel::Add(const TrendPoint& point) {
    Insert(points_, point);
    // With a span of zero or more the new point is not older than its own cutoff, so it survives
    // here and front() and back() below are valid.
    Forget(point.time);
    Bound(points_, points_.front().time, points_.back().time, &Decimate);
}

void TrendLevel::Add(const TrendMark& mark) {
    Insert(marks_, mark);
    Forget(mark.time);
    Bound(marks_, marks_.front().time, marks_.back().time, &DecimateMarks);
}

// What the span no longer shows goes, a block at a time so that it costs little per point.
void TrendLevel::Forget(std::int64_t now) {
    if (!spanMs_)
        return;
    const auto drop = [&](auto& items) {
        const std::int64_t oldest = now - *spanMs_;
        if (items.empty() || items.front().time >= oldest)
            return;
        const auto keep =
            std::lower_bound(items.begin(), items.end(), oldest,
                             [](const auto& item, std::int64_t time) { return item.time < time; });
        // Erasing at the front moves all that follows, so it waits for 256 stale items or until
        // all are stale. Up to 255 items before the cutoff may therefore still show in Points() or
        // Marks().
        if (keep - items.begin() >= std::ptrdiff_t(Columns / 8) || keep == items.end())
            items.erase(items.begin(), keep);
    };
    drop(points_);
    drop(marks_);
}

} // namespace orvale
