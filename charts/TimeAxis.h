#pragma once

#include <QString>

#include <cstdint>
#include <span>
#include <vector>

class QCategoryAxis;

namespace orvale {

// A span of time, milliseconds since the epoch.
struct TimeRange {
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool operator==(const TimeRange&) const = default;
};

struct TimeTick {
    std::int64_t time = 0; // ms since the epoch, on the step
    QString label;         // local time; the date too where the span crosses a day
    bool operator==(const TimeTick&) const = default;
};

// The ticks of a time axis from `from` to `to` (ms since the epoch), at most `most` of them,
// on the smallest round step that keeps to that: 1, 2, 5, 10, 15 or 30 seconds or minutes, 1,
// 2, 3, 6 or 12 hours, or whole days, counted from local midnight. Where the span crosses a day
// the first tick and the first of each new day carry the date; no two labels are alike.
[[nodiscard]] std::vector<TimeTick> TimeTicks(std::int64_t from, std::int64_t to, int most);

// The axis's title: "local time, 15.12.2026", or "local time, 15.12.2026 to 17.12.2026".
[[nodiscard]] QString TimeAxisTitle(std::int64_t from, std::int64_t to);

// Sets a chart's time axis (whose values are ms since the epoch) to the span with TimeTicks'
// ticks and grid lines, and its title.
void ShowTimeTicks(QCategoryAxis& axis, std::int64_t from, std::int64_t to, int most);

// Times this far from all the others come from a clock that was not set (1970, 9999).
inline constexpr std::int64_t FarApartMs = 30LL * 24 * 3600 * 1000;

// The span that holds most of `times` (sorted): the largest group whose neighbours lie less
// than FarApartMs apart. Empty `times` give {0, 0}.
[[nodiscard]] TimeRange BulkOf(std::span<const std::int64_t> times);

} // namespace orvale
