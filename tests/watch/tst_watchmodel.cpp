// Counters and freshness of the live view's sensors, from sequences of records as poll makes
// them.

#include "watch/WatchModel.h"

#include <QTest>

using namespace orvale;

namespace {

// The zero of all step times; each step and each "now" is a number of seconds after it.
const QDateTime Start = QDateTime::fromString(QStringLiteral("2026-12-16T10:00:00"), Qt::ISODate);

// A filling answer of `address` with byte 4 `value`, its check byte right or wrong.
DecodedAnswer FillingAnswer(int address, std::uint8_t value, bool checkRight) {
    // The two litres bytes make 0x010A, 266 litres, in each answer built here; countsAndFreshness
    // compares with that number.
    const std::uint8_t litresHigh = 0x01;
    const std::uint8_t litresLow = 0x0A;
    // The check byte is the OR of the three data bytes: for 50 percent, 0x32 | 0x01 | 0x0A = 0x3B.
    const std::uint8_t check = std::uint8_t(value | litresHigh | litresLow);
    // Flipping one bit of the right check byte makes it wrong whatever the value is: 0x3B becomes
    // 0x7B.
    const std::vector<std::uint8_t> frame{
        0xB5,      std::uint8_t(address),
        0x03,      0xA5,
        value,     litresHigh,
        litresLow, std::uint8_t(checkRight ? check : check ^ 0x40)};
    // The bytes go through the program's own decoder, so the model gets what a real frame would
    // give.
    return DecodeAnswer(frame);
}

// One step: "<address><what>@<second>", what being ok<percent>, crc, fault, none, noline,
// notsent; or "lost@<second>", "back@<second>" for the line.
Exchange Step(const QString& text) {
    const QStringList parts = text.split(u'@');
    Exchange exchange;
    exchange.sentAt = Start.addSecs(parts.at(1).toInt());
    const QString what = parts.at(0);
    // Line events carry no address, so they return before the scan for digits below.
    if (what == u"lost") {
        exchange.event = Exchange::Event::LineLost;
        return exchange;
    }
    if (what == u"back") {
        exchange.event = Exchange::Event::LineBack;
        return exchange;
    }
    // The leading digits are the address: "1ok50" splits into address 1 and "ok50". A step needs a
    // letter after its address, as nothing else ends the loop.
    qsizetype digits = 0;
    while (what.at(digits).isDigit())
        ++digits;
    exchange.address = what.left(digits).toInt();
    const QString kind = what.mid(digits);
    // The percent goes into byte 4 as it is. A fault is byte 4 at 0xFE with a right check byte, so
    // it is told apart from a check error.
    if (kind.startsWith(u"ok"))
        exchange.answer = FillingAnswer(exchange.address, std::uint8_t(kind.mid(2).toInt()), true);
    else if (kind == u"crc")
        exchange.answer = FillingAnswer(exchange.address, 0x33, false);
    else if (kind == u"fault")
        exchange.answer = FillingAnswer(exchange.address, 0xFE, true);
    else if (kind == u"noline")
        exchange.event = Exchange::Event::NoLine;
    else if (kind == u"notsent")
        exchange.event = Exchange::Event::NotSent;
    else if (kind != u"none")
        qFatal("unknown step %s", qPrintable(text));
    // "none" gets here with the event untouched and no answer set, which the model is to count as
    // a request without an answer. A misspelt step has stopped the test before this.
    return exchange;
}

} // namespace

class TestWatchModel : public QObject {
    Q_OBJECT

private slots:
    void countsAndFreshness_data();
    void countsAndFreshness();
    void recordsOfUnwatchedAddressesChangeNothing();
};

// Each row plays its steps into a new model and then asks for address 1's state at nowSecond,
// which may lie well after the last step.
void TestWatchModel::countsAndFreshness_data() {
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("nowSecond");
    // Address 1's answers, check errors, sensor faults, no answer, line lost, not asked.
    QTest::addColumn<QList<qint64>>("counters");
    QTest::addColumn<int>("percent"); // -1: none yet
    QTest::addColumn<int>("freshness");

    // The column holds an int, so the enum needs no meta-type of its own.
    const auto F = [](Freshness f) {
        return int(f);
    };
    QTest::newRow("nothing yet") << "" << 0 << QList<qint64>{0, 0, 0, 0, 0, 0} << -1
                                 << F(Freshness::Waiting);
    QTest::newRow("one answer, current")
        << "1ok50@0" << 1 << QList<qint64>{1, 0, 0, 0, 0, 0} << 50 << F(Freshness::Current);
    // A slot lasts one second here, so this reading's age is exactly the limit, which still counts
    // as current. The next row is one second over.
    QTest::newRow("three slots old is still current")
        << "1ok50@0" << StaleSlots << QList<qint64>{1, 0, 0, 0, 0, 0} << 50
        << F(Freshness::Current);
    QTest::newRow("older than three slots")
        << "1ok50@0" << StaleSlots + 1 << QList<qint64>{1, 0, 0, 0, 0, 0} << 50
        << F(Freshness::Old);
    // The reading is just 1 s old, yet the latest request decides what is shown.
    QTest::newRow("latest request unanswered, reading fresh")
        << "1ok50@0 1none@1" << 1 << QList<qint64>{1, 0, 0, 1, 0, 0} << 50
        << F(Freshness::Unanswered);
    // The counter keeps the missed answer, while the freshness looks at the latest request alone.
    QTest::newRow("an answer after silence is current again")
        << "1ok50@0 1none@1 1ok52@2" << 2 << QList<qint64>{2, 0, 0, 1, 0, 0} << 52
        << F(Freshness::Current);
    // An answer with a wrong check byte is still an answer: two answers, one of them a check
    // error.
    QTest::newRow("a check error is counted, keeps the last good reading")
        << "1ok50@0 1crc@1" << 1 << QList<qint64>{2, 1, 0, 0, 0, 0} << 50 << F(Freshness::Current);
    // One good, two check errors and two faults make five answers. None of the bad ones renews the
    // reading from second 0, so at second 4 it is too old.
    QTest::newRow("bad answers only: the good reading ages")
        << "1ok50@0 1crc@1 1fault@2 1crc@3 1fault@4" << 4 << QList<qint64>{5, 2, 2, 0, 0, 0} << 50
        << F(Freshness::Old);
    // Something did answer, so this is Old and not Waiting, though there is no percent to show.
    QTest::newRow("only faults: no reading at all, not current")
        << "1fault@0" << 0 << QList<qint64>{1, 0, 1, 0, 0, 0} << -1 << F(Freshness::Old);
    // The loss itself goes to the line lost counter and the slot after it to not asked, one each.
    QTest::newRow("line lost counts for every sensor, no line is shown")
        << "1ok50@0 lost@1 1noline@1" << 1 << QList<qint64>{1, 0, 0, 0, 1, 1} << 50
        << F(Freshness::NoLine);
    // Without --reconnect nothing follows the loss; with it, the slots' own records may lag.
    QTest::newRow("line down longer than three slots, no record since: no line, not stale")
        << "1ok50@0 lost@1" << StaleSlots + 3 << QList<qint64>{1, 0, 0, 0, 1, 0} << 50
        << F(Freshness::NoLine);
    // One loss stays one however long it lasts; the five slots without a line are counted as not
    // asked.
    QTest::newRow("line down longer than three slots, no line each slot")
        << "1ok50@0 lost@1 1noline@1 1noline@2 1noline@3 1noline@4 1noline@5" << StaleSlots + 3
        << QList<qint64>{1, 0, 0, 0, 1, 5} << 50 << F(Freshness::NoLine);
    // Once the line is back the reading's own age decides again, and StaleSlots + 2 seconds is
    // over the limit.
    QTest::newRow("line back without an answer yet: the old reading is stale")
        << "1ok50@0 lost@1 back@2" << StaleSlots + 2 << QList<qint64>{1, 0, 0, 0, 1, 0} << 50
        << F(Freshness::Old);
    // The second loss ends at second 4 with the reading from second 2 still fresh, so it is
    // current without a new answer. Two losses, one slot not asked.
    QTest::newRow("line back, next answer current")
        << "1ok50@0 lost@1 1noline@1 back@2 1ok51@2 lost@3 back@4" << 4
        << QList<qint64>{2, 0, 0, 0, 2, 1} << 51 << F(Freshness::Current);
    QTest::newRow("a slot not sent is shown as no line, not counted unanswered")
        << "1ok50@0 1notsent@1" << 1 << QList<qint64>{1, 0, 0, 0, 0, 1} << 50
        << F(Freshness::NoLine);
    // Addresses 3 and 9 are watched as well, so their records are taken in and must land in their
    // own counters.
    QTest::newRow("other addresses do not touch address 1")
        << "1ok50@0 3none@1 9crc@1 3ok70@2" << 1 << QList<qint64>{1, 0, 0, 0, 0, 0} << 50
        << F(Freshness::Current);
}

void TestWatchModel::countsAndFreshness() {
    QFETCH(QString, steps);
    QFETCH(int, nowSecond);
    QFETCH(QList<qint64>, counters);
    QFETCH(int, percent);
    QFETCH(int, freshness);

    WatchModel model({1, 3, 9}, std::chrono::seconds(1));
    // The empty row must give no steps at all: Step needs an '@' in its text.
    for (const QString& step : steps.split(u' ', Qt::SkipEmptyParts))
        model.Take(ObservationOf(Step(step)));

    const SensorState& sensor = model.Sensor(1);
    const SensorCounters& c = sensor.counters;
    // The order is that of the counters column. The parentheses keep the commas in the braces from
    // splitting the macro's arguments.
    QCOMPARE((QList<qint64>{c.answers, c.checkErrors, c.sensorFaults, c.noAnswer, c.lineLost,
                            c.notAsked}),
             counters);
    QCOMPARE(sensor.percent.value_or(-1), percent);
    // Percent and litres belong to the same good answer, so a check error or a fault after it must
    // leave both.
    if (sensor.percent)
        QCOMPARE(sensor.litres.value_or(-1), 0x010A);
    QCOMPARE(int(model.FreshnessOf(1, Start.addSecs(nowSecond))), freshness);
}

void TestWatchModel::recordsOfUnwatchedAddressesChangeNothing() {
    WatchModel model({1}, std::chrono::seconds(1));
    model.Take(ObservationOf(Step(QStringLiteral("7ok50@0"))));
    QCOMPARE(model.Sensor(1).counters, SensorCounters{});
    // Asking for an address that is not watched is allowed too, and gives counters at zero.
    QCOMPARE(model.Sensor(7).counters, SensorCounters{});
}

QTEST_GUILESS_MAIN(TestWatchModel)
#include "tst_watchmodel.moc"
