// The trend's decimation: however many readings share a pixel column, its highest and lowest
// stay drawn, and every kind of mark stays seen; the time axis's round ticks, and the span that
// leaves out an unset clock's records.

#include "charts/TimeAxis.h"
#include "charts/Trend.h"

#include <QTest>
#include <QTimeZone>

using namespace orvale;

using Points = std::vector<TrendPoint>;
using Marks = std::vector<TrendMark>;
// The data tables below carry these vectors as columns, so Qt's meta-type system has to know them.
// The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Points)
Q_DECLARE_METATYPE(Marks)
using Times = std::vector<std::int64_t>;
Q_DECLARE_METATYPE(Times)

namespace {

// Readings at 0, 1, 2 ... ms with the given values.
Points Series(std::initializer_list<double> values) {
    Points points;
    std::int64_t time = 0;
    // A value's place in the list is its time: {10, 90} gives {0, 10} and {1, 90}.
    for (const double value : values)
        points.push_back({time++, value});
    return points;
}

constexpr auto Check = MarkKind::CheckError;
constexpr auto Fault = MarkKind::SensorFault;
constexpr auto Missed = MarkKind::NoAnswer;

} // namespace

class TestTrend : public QObject {
    Q_OBJECT

private slots:
    void decimate_data();
    void decimate();
    void marks_data();
    void marks();
    void levelStaysBoundedAndKeepsExtremes();
    void spanForgetsOldReadings();
    void timeTicks_data();
    void timeTicks();
    void bulkLeavesOutFarOffClocks_data();
    void bulkLeavesOutFarOffClocks();
};

void TestTrend::decimate_data() {
    QTest::addColumn<Points>("points");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<int>("columns");
    QTest::addColumn<Points>("kept");

    QTest::newRow("nothing") << Points{} << qint64(0) << qint64(10) << 5 << Points{};
    QTest::newRow("fewer points than columns: all")
        << Series({5, 7, 6}) << qint64(0) << qint64(2) << 10 << Series({5, 7, 6});
    // All six readings share one column. The peak 99 at 2 ms and the dip 3 at 4 ms stay; the four
    // 50s go, even the first and the last.
    QTest::newRow("one column: its peak and dip in time order")
        << Series({50, 50, 99, 50, 3, 50}) << qint64(0) << qint64(5) << 1
        << Points{{2, 99}, {4, 3}};
    // The pair comes out by time, not peak first: the dip at 1 ms stands before the peak at 3 ms.
    QTest::newRow("dip before peak")
        << Series({50, 1, 50, 80}) << qint64(0) << qint64(3) << 1 << Points{{1, 1}, {3, 80}};
    // With no peak or dip to choose, the first and last readings are wanted, so a flat stretch
    // keeps its width.
    QTest::newRow("flat column: where it starts and ends")
        << Series({4, 4, 4, 4}) << qint64(0) << qint64(3) << 1 << Points{{0, 4}, {3, 4}};
    // Each column covers half of 0 to 5 ms. The first keeps 10 and 90 and drops 20; the second
    // drops 30 and keeps 0 and 40.
    QTest::newRow("two columns each keep their extremes")
        << Series({10, 90, 20, 30, 0, 40}) << qint64(0) << qint64(5) << 2
        << Points{{0, 10}, {1, 90}, {4, 0}, {5, 40}};
    QTest::newRow("outside the range left out, both ends in")
        << Series({99, 1, 2, 3, 99}) << qint64(1) << qint64(3) << 3
        << Points{{1, 1}, {2, 2}, {3, 3}};
    // Here to - from is 0, so a column has no width; the reading at that instant must still come
    // out.
    QTest::newRow("a range of one instant")
        << Series({1, 2}) << qint64(1) << qint64(1) << 4 << Points{{1, 2}};
    QTest::newRow("no columns") << Series({1, 2}) << qint64(0) << qint64(1) << 0 << Points{};
}

void TestTrend::decimate() {
    QFETCH(Points, points);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(int, columns);
    QFETCH(Points, kept);
    // Vectors compare element by element, so the order and the exact values count, not just which
    // readings were kept.
    QCOMPARE(Decimate(points, from, to, columns), kept);
}

void TestTrend::marks_data() {
    QTest::addColumn<Marks>("marks");
    QTest::addColumn<int>("columns");
    QTest::addColumn<Marks>("kept");

    // The first mark of each kind in a column stands for the rest: Missed at 0 hides the one at 2,
    // Check at 1 the one at 4. What is left stays in time order.
    QTest::newRow("one of each kind in a column")
        << Marks{{0, 0, Missed}, {1, 50, Check}, {2, 0, Missed}, {3, 40, Fault}, {4, 50, Check}}
        << 1 << Marks{{0, 0, Missed}, {1, 50, Check}, {3, 40, Fault}};
    // Over 0 to 9 ms, marks 0 and 1 fall in the first column, 8 and 9 in the second, so one Missed
    // is kept from each.
    QTest::newRow("each column its own")
        << Marks{{0, 0, Missed}, {1, 0, Missed}, {8, 0, Missed}, {9, 0, Missed}} << 2
        << Marks{{0, 0, Missed}, {8, 0, Missed}};
    QTest::newRow("many columns: every mark")
        << Marks{{0, 0, Missed}, {5, 10, Check}, {9, 20, Fault}} << 100
        << Marks{{0, 0, Missed}, {5, 10, Check}, {9, 20, Fault}};
}

void TestTrend::marks() {
    QFETCH(Marks, marks);
    QFETCH(int, columns);
    QFETCH(Marks, kept);
    // The range is fixed at 0 to 9 ms, so the times in the rows have to lie within it.
    QCOMPARE(DecimateMarks(marks, 0, 9, columns), kept);
}

// A day of readings at one a second with one peak, one dip and a few marks.
void TestTrend::levelStaysBoundedAndKeepsExtremes() {
    // Without a span nothing may age out: the peak from the middle of the day must still be there
    // at its end.
    TrendLevel all(std::nullopt);
    const std::int64_t day = 86'400;
    for (std::int64_t second = 0; second < day; ++second) {
        // Peak and dip are single readings among 50s, so thinning that lost either one would be
        // noticed.
        const double value = second == 40'000 ? 100 : second == 70'001 ? 0 : 50;
        all.Add(TrendPoint{second * 1000, value});
        // True at seconds 7, 20 007, 40 007, 60 007 and 80 007, which makes the five marks counted
        // below.
        if (second % 20'000 == 7)
            all.Add(TrendMark{second * 1000, value, Missed});
        // Checked after each reading, as the bound of two points a column must hold while the
        // level grows, not just at the end.
        QVERIFY(all.Points().size() <= 2 * std::size_t(TrendLevel::Columns));
    }
    const auto has = [&](TrendPoint point) {
        return std::find(all.Points().begin(), all.Points().end(), point) != all.Points().end();
    };
    QVERIFY(has({40'000'000, 100}));
    QVERIFY(has({70'001'000, 0}));
    QCOMPARE(all.Marks().size(), std::size_t(5));
    // Thinning must leave the points in time order; equal times would pass, as the comparison is
    // strict.
    QVERIFY(std::is_sorted(all.Points().begin(), all.Points().end(),
                           [](auto a, auto b) { return a.time < b.time; }));
}

void TestTrend::spanForgetsOldReadings() {
    // Ten minutes in milliseconds, against an hour of readings fed in.
    const std::int64_t span = 600'000;
    TrendLevel level(span);
    for (std::int64_t second = 0; second < 3600; ++second)
        level.Add(TrendPoint{second * 1000, double(second % 100)});
    const std::int64_t last = 3599'000;
    // Old readings may linger a little: the oldest may lie before the span by up to one second for
    // each column.
    QVERIFY(level.Points().front().time >= last - span - TrendLevel::Columns * 1000);
    // The window runs from second 2999 to second 3599 with both ends in, 601 readings. That is
    // under two for each of 600 columns, and all must come back, so the level may not have thinned
    // inside its span.
    const Points shown = Decimate(level.Points(), last - span, last, 600);
    QCOMPARE(shown.size(), std::size_t(601));
}

void TestTrend::timeTicks_data() {
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");
    QTest::addColumn<QStringList>("labels");
    // Builds a local time in December 2026. The labels are local too, so the rows do not depend on
    // the machine's time zone.
    const auto at = [](int day, int hour, int minute, int second, int ms = 0) {
        return QDateTime(QDate(2026, 12, day), QTime(hour, minute, second, ms));
    };
    // The first tick is the first multiple of 5 s after 08:30:39.342, not the start itself. Seven
    // ticks just meet the limit.
    QTest::newRow("35 s from an odd start: every 5 s")
        << at(15, 8, 30, 39, 342) << at(15, 8, 31, 14)
        << QStringList{"08:30:40", "08:30:45", "08:30:50", "08:30:55",
                       "08:31:00", "08:31:05", "08:31:10"};
    // Both ends lie on a round step and both get a tick, which makes exactly seven.
    QTest::newRow("an hour: every 10 min")
        << at(15, 9, 0, 0) << at(15, 10, 0, 0)
        << QStringList{"09:00", "09:10", "09:20", "09:30", "09:40", "09:50", "10:00"};
    // Steps of 2 min, as 1 min would give 11 ticks. 23:55 is no multiple of 2 min, so the first
    // tick is 23:56.
    QTest::newRow("across midnight: the date at the first tick and at the new day")
        << at(15, 23, 55, 0) << at(16, 0, 5, 0)
        << QStringList{"15.12. 23:56", "23:58", "16.12. 00:00", "00:02", "00:04"};
    // 36 hours at 6 h give six ticks; 3 h would give 13.
    QTest::newRow("a day and more: every label dated")
        << at(15, 9, 0, 0) << at(16, 21, 0, 0)
        << QStringList{"15.12. 12:00", "15.12. 18:00", "16.12. 00:00",
                       "16.12. 06:00", "16.12. 12:00", "16.12. 18:00"};
    // Steps of five days, with the year and no clock time in the label. They are not counted from
    // the first of the month: the ticks fall on 3, 8, 13 and 18.
    QTest::newRow("weeks: whole days")
        << at(1, 12, 0, 0) << at(20, 0, 0, 0)
        << QStringList{"03.12.2026", "08.12.2026", "13.12.2026", "18.12.2026"};
}

// Round steps from local midnight, at most 7 ticks here; the date where the span crosses a
// day, and no two labels alike.
void TestTrend::timeTicks() {
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);
    QFETCH(QStringList, labels);
    QStringList shown;
    for (const TimeTick& tick : TimeTicks(from.toMSecsSinceEpoch(), to.toMSecsSinceEpoch(), 7))
        shown << tick.label;
    QCOMPARE(shown, labels);
}

void TestTrend::bulkLeavesOutFarOffClocks_data() {
    QTest::addColumn<Times>("times");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    constexpr qint64 Now = 1'797'000'000'000; // December 2026
    constexpr qint64 Day = 86'400'000;
    QTest::newRow("one run") << Times{Now, Now + 1000, Now + 2000} << Now << Now + 2000;
    QTest::newRow("1970 and 9999 around it")
        << Times{0, Now, Now + 1000, Now + 2000, 253'402'300'799'000} << Now << Now + 2000;
    // Two records lie on either side of the week, so a split there would leave half of them out.
    QTest::newRow("a week's pause stays one run")
        << Times{Now, Now + 1000, Now + 7 * Day, Now + 7 * Day + 1000} << Now
        << Now + 7 * Day + 1000;
    // The count decides, not which clock looks right: three records at 5 to 7 ms outweigh the one
    // in 2026.
    QTest::newRow("more records on the unset clock than off it")
        << Times{5, 6, 7, Now} << qint64(5) << qint64(7);
}

void TestTrend::bulkLeavesOutFarOffClocks() {
    QFETCH(Times, times);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    // The extra parentheses keep the macro from taking the comma inside the braces as one between
    // its arguments.
    QCOMPARE(BulkOf(times), (TimeRange{from, to}));
}

QTEST_GUILESS_MAIN(TestTrend)
#include "tst_trend.moc"
