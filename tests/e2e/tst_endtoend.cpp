/*
 * Runs the monitor form against a simulated sensor and checks what its table, log and status panel
 * show. Every test builds its own MonitorBench, passing simulator options that select normal
 * answers, a fault or a dropped line, and requires IsReady() before it touches the form. Answers
 * arrive while the event loop runs, so the tests wait with a timeout before they read the widgets.
 * The helpers turn log and cell text back into numbers, so that byte counts and values can be
 * compared.
 */
#include "protocol/ResponseDecoder.h"
#include "testing/MonitorBench.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>

#include <numeric>

using namespace orvale;

namespace {

QString Cell(const MonitorBench& bench, int row) {
    return bench.form->list->item(row, 1)->text();
}

// An empty log gives one empty string, not an empty list; it matches neither the dump pattern nor
// the DATA pattern.
QStringList LogLines(const MonitorBench& bench) {
    return bench.form->txt1->toPlainText().split(QLatin1Char('\n'));
}

// The number of bytes in each hex dump of the log, one dump per delivery.
QList<int> DumpSizes(const QStringList& lines) {
    // A byte takes three characters, two digits and a space, the last byte included, so a line of
    // 24 characters is 8 bytes. Labelled lines such as the DATA ones do not match.
    static const QRegularExpression dump("^([0-9A-F]{2} )+$");
    QList<int> sizes;
    for (const QString& line : lines) {
        if (dump.match(line).hasMatch())
            sizes << int(line.size() / 3);
    }
    return sizes;
}

// A cell of the form "<hex> (<decimal>)" whose two numbers agree; -1 otherwise.
int ValueOf(const QString& cell) {
    static const QRegularExpression form("^([0-9A-F]+) \\((\\d+)\\)$");
    const auto match = form.match(cell);
    // "1F (31)" gives 31 and "1F (30)" gives -1, which falls outside the ranges the polling test
    // accepts.
    if (!match.hasMatch() || match.captured(1).toInt(nullptr, 16) != match.captured(2).toInt())
        return -1;
    return match.captured(2).toInt();
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void pollingShowsDecodedAnswers();
    void panelShowsWhatWentWrong_data();
    void panelShowsWhatWentWrong();
    void deliveriesFollowThePausesOnTheLine_data();
    void deliveriesFollowThePausesOnTheLine();
    void droppedLineShowsNotConnected();
};

void TestEndToEnd::pollingShowsDecodedAnswers() {
    MonitorBench bench({});
    QVERIFY(bench.IsReady());
    // Only this row is waited for; the compares below read at once and rely on the same answer
    // having filled their rows.
    QTRY_COMPARE_WITH_TIMEOUT(Cell(bench, CommandRow), "5 (5)", PatienceMs);
    QCOMPARE(Cell(bench, StartByteRow), "B5 (181)");
    QCOMPARE(Cell(bench, AddressRow), "1 (1)");
    QCOMPARE(Cell(bench, DataCountRow), "3 (3)");
    QCOMPARE(bench.Panel(0), "connected!");

    const int percent = ValueOf(Cell(bench, FillingPercentRow));
    const int litres = ValueOf(Cell(bench, FillingLitresRow));
    QVERIFY2(percent >= 5 && percent <= 95, qPrintable(Cell(bench, FillingPercentRow)));
    // The simulated tank holds 1000 l: ten litres to the percent, give or take rounding.
    QVERIFY2(std::abs(litres - 10 * percent) <= 5, qPrintable(Cell(bench, FillingLitresRow)));

    const QStringList lines = LogLines(bench);
    QVERIFY(lines.contains("Рабочий режим"));
    QVERIFY(lines.contains("Направление передачи: от уровнемера"));
    QVERIFY(DumpSizes(lines).contains(8));
    // The three bytes must agree with the 3 in the data count row.
    QVERIFY(
        !lines.filter(QRegularExpression("^DATA \\[4\\.\\.3\\]: ([0-9A-F]{2} ){3}$")).isEmpty());
}

void TestEndToEnd::panelShowsWhatWentWrong_data() {
    QTest::addColumn<QStringList>("simulatorOptions");
    QTest::addColumn<int>("commandIndex");
    QTest::addColumn<QString>("panel");

    QTest::newRow("wrong check, measurement data")
        << QStringList{"--wrong-check", "1"} << 1 << QStringLiteral("Ошибка CRC");
    QTest::newRow("wrong check, parameter list")
        << QStringList{"--wrong-check", "1"} << 3 << QStringLiteral("Ошибка CRC");
    QTest::newRow("fault code FF")
        << QStringList{"--line-break", "1"} << 0 << QStringLiteral("Обрыв связи...");
    QTest::newRow("fault code FE")
        << QStringList{"--sensor-fault", "1"} << 0 << QStringLiteral("Неисправность ДУЖ...");
}

void TestEndToEnd::panelShowsWhatWentWrong() {
    QFETCH(QStringList, simulatorOptions);
    QFETCH(int, commandIndex);
    QFETCH(QString, panel);
    MonitorBench bench(simulatorOptions);
    QVERIFY(bench.IsReady());
    bench.form->command->setCurrentIndex(commandIndex);
    QTRY_COMPARE_WITH_TIMEOUT(bench.Panel(1), panel, PatienceMs);
}

void TestEndToEnd::deliveriesFollowThePausesOnTheLine_data() {
    QTest::addColumn<QStringList>("simulatorOptions");
    QTest::addColumn<QList<int>>("dumpSizes");

    QTest::newRow("one answer") << QStringList{} << QList<int>{8};
    QTest::newRow("pause inside, two deliveries")
        << QStringList{"--split", "1"} << QList<int>{4, 4};
    QTest::newRow("back to back, one delivery") << QStringList{"--merged", "1"} << QList<int>{16};
}

void TestEndToEnd::deliveriesFollowThePausesOnTheLine() {
    QFETCH(QStringList, simulatorOptions);
    QFETCH(QList<int>, dumpSizes);
    // Bytes that one request brings back, however they are cut up: 8 for the first row, 4 + 4 = 8
    // for the split one, 16 for the merged one.
    const int answerBytes = std::accumulate(dumpSizes.begin(), dumpSizes.end(), 0);
    MonitorBench bench(simulatorOptions);
    QVERIFY(bench.IsReady());
    // Polling has to stop before the ticks are counted, or a later tick would add an answer that
    // the count misses.
    bench.form->mode->setChecked(false);
    // Each tick so far sent a request; their answers may still be on their way.
    const int requestsPolled = bench.ticks.count;
    // After three ticks in the 16-byte row this waits for 48 bytes. Clearing the log any earlier
    // would let a late answer add its dump to those of the click.
    QVERIFY(orvale::WaitUntil(
        [&] { return bench.deliveries.bytes >= qint64(requestsPolled) * answerBytes; }));
    bench.form->txt1->clear();

    const qint64 bytesBefore = bench.deliveries.bytes;
    bench.form->Button1->click();
    // Waiting for bytes rather than for a delivery lets both halves of a split answer arrive.
    QVERIFY(orvale::WaitUntil([&] { return bench.deliveries.bytes >= bytesBefore + answerBytes; }));
    const QStringList lines = LogLines(bench);
    QCOMPARE(DumpSizes(lines), dumpSizes);
    QCOMPARE(lines.filter(QRegularExpression("^DATA \\[4\\.\\.")).size(), dumpSizes.size());
    // The wait above also accepts a surplus; this compare does not.
    QCOMPARE(bench.deliveries.bytes, bytesBefore + answerBytes);
}

void TestEndToEnd::droppedLineShowsNotConnected() {
    MonitorBench bench({"--drop-after", "1500"});
    QVERIFY(bench.IsReady());
    // Seeing the connected state first proves that the later text comes from the drop and not from
    // the start.
    QTRY_COMPARE_WITH_TIMEOUT(bench.Panel(0), "connected!", PatienceMs);
    QTRY_VERIFY_WITH_TIMEOUT(!bench.form->IsConnected, PatienceMs);
    QTRY_COMPARE_WITH_TIMEOUT(bench.Panel(0), "not connected...", PatienceMs);
}

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
