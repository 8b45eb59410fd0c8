#pragma once

#include "charts/TimeAxis.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvale {

// A reading on the trend: milliseconds since the epoch, percent.
struct TrendPoint {
    std::int64_t time = 0;
    double value = 0;
    bool operator==(const TrendPoint&) const = default;
};

enum class MarkKind : std::uint8_t { CheckError, SensorFault, NoAnswer };

// Something that went wrong, drawn as a marker at `value` (the reading's percent, else 0).
struct TrendMark {
    std::int64_t time = 0;
    double value = 0;
    MarkKind kind = MarkKind::NoAnswer;
    bool operator==(const TrendMark&) const = default;
};

// What a chart `columns` pixels wide can show of the points (sorted by time) from `from` to
// `to`: in each column its lowest and its highest point, in their order of time, so that no
// peak or dip disappears however many points share a pixel. Points outside are left out.
[[nodiscard]] std::vector<TrendPoint> Decimate(std::span<const TrendPoint> points,
                                               std::int64_t from, std::int64_t to, int columns);
// The first mark of each kind in each column: every kind that happened in a column stays seen.
[[nodiscard]] std::vector<TrendMark> DecimateMarks(std::span<const TrendMark> marks,
                                                   std::int64_t from, std::int64_t to, int columns);

// A line breaks where its readings lie further apart than this many slots.
inline constexpr int GapSlots = 3;

// The usual time between one line's readings (sorted by time): the median step; 0 for fewer
// than two.
[[nodiscard]] std::int64_t UsualStep(std::span<const TrendPoint> points);

// The runs of points (sorted by time) a line may join: none across an outage, nor across a gap
// longer than `gap` ms (0: any gap). `outages` are sorted and apart; a reading at an outage's
// very end or start stays joined to its neighbour on the other side.
[[nodiscard]] std::vector<std::span<const TrendPoint>>
Segments(std::span<const TrendPoint> points, std::span<const TimeRange> outages, std::int64_t gap);

// Each mark at its sensor's level: the last of `points` (sorted by time) at or before it, else
// the first after it, else 0.
void PlaceMarks(std::span<const TrendPoint> points, std::span<TrendMark> marks);

// One address's trend over one span (or all time), in bounded memory: when it holds more than
// twice Columns points, it is decimated to Columns columns over what it holds.
class TrendLevel {
public:
    static constexpr int Columns = 2048;

    explicit TrendLevel(std::optional<std::int64_t> spanMs)
        : spanMs_(spanMs) {}

    void Add(const TrendPoint& point);
    void Add(const TrendMark& mark);

    [[nodiscard]] const std::vector<TrendPoint>& Points() const { return points_; }
    [[nodiscard]] const std::vector<TrendMark>& Marks() const { return marks_; }

private:
    void Forget(std::int64_t now);

    std::optional<std::int64_t> spanMs_;
    std::vector<TrendPoint> points_;
    std::vector<TrendMark> marks_;
};

} // namespace orvale
