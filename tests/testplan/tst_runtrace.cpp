// The run a report draws: bounded however long it runs, and still every mark, dip and peak, and
// every reconnect with its device.

#include "testplan/RunTrace.h"

#include <QTest>

using namespace orvale;

// The single test fills one RunTrace and then judges only what Points() gives back.
class RunTraceTest : public QObject {
    Q_OBJECT

private slots:
    void longRunKeepsEveryMark();
};

// A day at 50 ms is some 1.7 million answers; these are 100 000, with rare events among them.
void RunTraceTest::longRunKeepsEveryMark() {
    const QDateTime start(QDate(2026, 1, 5), QTime(0, 0));
    const int answers = 100'000;
    RunTrace trace;
    int checkErrors = 0;
    for (int i = 0; i < answers; ++i) {
        RunPoint point{start.addMSecs(qint64(i) * 50), RecordKind::Answer, 50.0, 10.0, {}};
        // Hits i = 3000, 10001 and so on up to 94013, 14 check errors in all, and none of the
        // special slots below, so no event hides another.
        if (i % 7001 == 3000) {
            point.kind = RecordKind::CheckError;
            ++checkErrors;
        }
        if (i == 41'234)
            point.percent = 3.0;
        if (i == 52'345)
            point.latencyMs = 95.0;
        // Forty slots of 50 ms put the two events 2 s apart, each in place of its answer. Both
        // carry a reason and a device, so the last two checks show that LineLost keeps the reason
        // and LineBack the device.
        if (i == 60'000 || i == 60'040) {
            Exchange line;
            line.sentAt = point.time;
            line.event = i == 60'000 ? Exchange::Event::LineLost : Exchange::Event::LineBack;
            line.reason = QStringLiteral("EIO");
            line.device = QStringLiteral("/dev/ttyUSB1");
            trace.Add(line);
            continue;
        }
        trace.Add(point);
    }
    const std::vector<RunPoint>& points = trace.Points();
    QVERIFY(points.size() < RunTrace::MostRunPoints);
    // Both ends of the run must survive: the last answer lies 99 999 x 50 ms = 4 999 950 ms after
    // the start.
    QCOMPARE(points.front().time, start);
    QCOMPARE(points.back().time, start.addMSecs(qint64(answers - 1) * 50));
    QVERIFY(std::is_sorted(points.begin(), points.end(),
                           [](const RunPoint& a, const RunPoint& b) { return a.time < b.time; }));
    const auto count = [&](auto test) {
        return std::count_if(points.begin(), points.end(), test);
    };
    QCOMPARE(count([](const RunPoint& p) { return p.kind == RecordKind::CheckError; }),
             checkErrors);
    // Exact comparison fits because a kept value must come through unchanged: an averaged dip
    // would no longer be 3.0, and a doubled one would count 2.
    QCOMPARE(count([](const RunPoint& p) { return p.percent == 3.0; }), 1);
    QCOMPARE(count([](const RunPoint& p) { return p.latencyMs == 95.0; }), 1);
    QCOMPARE(count([](const RunPoint& p) {
                 return p.kind == RecordKind::LineBack && p.detail == u"/dev/ttyUSB1";
             }),
             1);
    QCOMPARE(count([](const RunPoint& p) {
                 return p.kind == RecordKind::LineLost && p.detail == u"EIO";
             }),
             1);
}

QTEST_GUILESS_MAIN(RunTraceTest)
#include "tst_runtrace.moc"
