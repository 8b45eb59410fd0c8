/*
 * Chooses round local times for a chart's time axis and labels them, and finds the densest stretch
 * in a series of times. Times are milliseconds since the epoch; days and midnights are those of
 * the local zone. TimeTicks takes the smallest step that suits the wanted number of ticks, places
 * the ticks within days or on whole days, and adds dates where the time alone would be ambiguous.
 * ShowTimeTicks puts the result on an axis in place of its former labels.
 */
#include "charts/TimeAxis.h"

#include <QCategoryAxis>
#include <QDateTime>

#include <array>

namespace orvale {

namespace {

constexpr std::int64_t Second = 1000;
constexpr std::int64_t Minute = 60 * Second;
constexpr std::int64_t Hour = 60 * Minute;
constexpr std::int64_t Day = 24 * Hour;

// Steps within a day, each dividing a day, so that every day's ticks start at its midnight.
constexpr std::array<std::int64_t, 17> DayParts{
    Second, 2 * Second, 5 * Second, 10 * Second, 15 * Second, 30 * Second,
    Minute, 2 * Minute, 5 * Minute, 10 * Minute, 15 * Minute, 30 * Minute,
    Hour,   2 * Hour,   3 * Hour,   6 * Hour,    12 * Hour};

QDateTime Local(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms);
}

// The day's first moment, which is later than 00:00 where a clock change skips midnight.
std::int64_t Midnight(QDate date) {
    return date.startOfDay().toMSecsSinceEpoch();
}

// Ticks a part of a day apart, anew from each day's midnight (a day of a clock change is an
// hour shorter or longer).
std::vector<std::int64_t> TicksWithinDays(std::int64_t from, std::int64_t to, std::int64_t step) {
    std::vector<std::int64_t> ticks;
    for (QDate day = Local(from).date(); Midnight(day) <= to; day = day.addDays(1)) {
        const std::int64_t start = Midnight(day);
        const std::int64_t end = Midnight(day.addDays(1));
        std::int64_t tick = start;
        // Rounds up to the next step after midnight: with 15-minute steps, 10:07 becomes 10:15,
        // while 10:15 itself stays.
        if (tick < from)
            tick += (from - start + step - 1) / step * step;
        // The day's end is left out because it is the next day's first tick and would otherwise
        // appear twice.
        for (; tick < end && tick <= to; tick += step)
            ticks.push_back(tick);
    }
    return ticks;
}

std::vector<std::int64_t> TicksOfDays(std::int64_t from, std::int64_t to, int days) {
    std::vector<std::int64_t> ticks;
    QDate day = Local(from).date();
    if (Midnight(day) < from)
        day = day.addDays(1);
    // Counted from a fixed day, so that a tick keeps its day as the span moves.
    const qint64 offset = QDate(1970, 1, 1).daysTo(day) % days;
    // Moves on to the next multiple: with 5-day steps, day 19,997 has remainder 2 and moves 3 days
    // to 20,000.
    day = day.addDays(offset == 0 ? 0 : days - offset);
    for (; Midnight(day) <= to; day = day.addDays(days))
        ticks.push_back(Midnight(day));
    return ticks;
}

// Evenly spaced ticks number at most one more than the whole steps in the span, hence the strict
// comparison. For one hour and at most 6, ten minutes gives 6 and fails; fifteen gives 4 and is
// taken.
std::vector<std::int64_t> RoundTicks(std::int64_t from, std::int64_t to, int most) {
    for (const std::int64_t step : DayParts)
        if ((to - from) / step < most)
            return TicksWithinDays(from, to, step);
    for (const int days : {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000}) {
        if ((to - from) / (days * Day) < most)
            return TicksOfDays(from, to, days);
    }
    return TicksOfDays(from, to, 10000);
}

QString Labelled(const QDateTime& time, bool withDate, std::int64_t step) {
    const QString clock = step < Minute ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm");
    if (step >= Day)
        return time.toString(QStringLiteral("dd.MM.yyyy"));
    return time.toString(withDate ? QStringLiteral("dd.MM. ") + clock : clock);
}

} // namespace

std::vector<TimeTick> TimeTicks(std::int64_t from, std::int64_t to, int most) {
    std::vector<TimeTick> ticks;
    if (to < from || most < 1)
        return ticks;
    const std::vector<std::int64_t> times = RoundTicks(from, to, most);
    const std::int64_t step = times.size() > 1 ? times[1] - times[0] : Day;
    const bool crossesDay = Local(from).date() != Local(to).date();
    // From a day on, a time of day comes back: every label then carries its date.
    const bool everyDate = to - from >= Day;
    // Null at first, so the first tick of a span across midnight carries its date. From 22:00 to
    // 02:00 in hourly steps, only 22:00 and 00:00 do.
    QDate previous;
    for (const std::int64_t time : times) {
        const QDateTime local = Local(time);
        const bool withDate = crossesDay && (everyDate || local.date() != previous);
        ticks.push_back({time, Labelled(local, withDate, step)});
        previous = local.date();
    }
    return ticks;
}

QString TimeAxisTitle(std::int64_t from, std::int64_t to) {
    const QString date = QStringLiteral("dd.MM.yyyy");
    const QDate first = Local(from).date();
    const QDate last = Local(to).date();
    return first == last ? QStringLiteral("local time, ") + Local(from).toString(date)
                         : QStringLiteral("local time, %1 to %2")
                               .arg(Local(from).toString(date), Local(to).toString(date));
}

void ShowTimeTicks(QCategoryAxis& axis, std::int64_t from, std::int64_t to, int most) {
    // QCategoryAxis ignores a label it already holds, so old ones must go first; for the same
    // reason a recurring time of day needs its date.
    for (const QString& label : axis.categoriesLabels())
        axis.remove(label);
    axis.setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    axis.setRange(double(from), double(to));
    axis.setStartValue(double(from));
    for (const TimeTick& tick : TimeTicks(from, to, most))
        axis.append(tick.label, double(tick.time));
    axis.setTitleText(TimeAxisTitle(from, to));
}

// Expects ascending times. Splits them wherever neighbours lie FarApartMs or more apart and
// returns the first and last time of the largest group; the earlier group wins a tie, and no times
// give a default range.
TimeRange BulkOf(std::span<const std::int64_t> times) {
    TimeRange best;
    std::size_t bestCount = 0;
    for (std::size_t begin = 0; begin < times.size();) {
        std::size_t end = begin + 1;
        while (end < times.size() && times[end] - times[end - 1] < FarApartMs)
            ++end;
        if (end - begin > bestCount) {
            bestCount = end - begin;
            best = {times[begin], times[end - 1]};
        }
        begin = end;
    }
    return best;
}

} // namespace orvale
