#include "ModalBoxes.h"
#include "ResponseDecoder.h"
#include "TemporaryPortMap.h"
#include "Unit1.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>

#include <optional>

namespace {

// Wide on purpose: the machine is shared and the monitor polls once a second.
constexpr int PatienceMs = 15000;

// The monitor with COM1 led to a simulated sensor, every other COM name to nothing, and every
// modal box closed as an operator would.
class Bench {
public:
    explicit Bench(const QStringList& simulatorOptions) {
        // The port map has set XDG_CONFIG_HOME, which the simulator inherits; it replaces the
        // map's dangling com1 with its own device.
        simulator.start(SIMULATOR_PATH, QStringList{"--as", "COM1"} + simulatorOptions);
        if (!WaitForAnnouncement())
            return;
        form.emplace();
    }

    ~Bench() {
        form.reset();
        simulator.terminate();
        simulator.waitForFinished(PatienceMs);
    }

    bool IsReady() const { return portMap.IsValid() && form && form->IsConnected; }

    QString Cell(int row) const { return form->list->item(row, 1)->text(); }
    QString Panel(int panel) const { return form->StatusPanels[panel]->text(); }
    QStringList LogLines() const { return form->txt1->toPlainText().split(QLatin1Char('\n')); }

    TemporaryPortMap portMap;
    QProcess simulator;
    ModalBoxCloser closer;
    std::optional<TForm1> form;

private:
    bool WaitForAnnouncement() {
        QByteArray output;
        QDeadlineTimer deadline(PatienceMs);
        while (!output.contains("COM1 is /dev/pts/") && !deadline.hasExpired()) {
            simulator.waitForReadyRead(100);
            output += simulator.readAllStandardOutput();
        }
        return output.contains("COM1 is /dev/pts/");
    }
};

// The number of bytes in each hex dump of the log, one dump per delivery.
QList<int> DumpSizes(const QStringList& lines) {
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
    Bench bench({});
    QVERIFY(bench.IsReady());
    QTRY_COMPARE_WITH_TIMEOUT(bench.Cell(CommandRow), "5 (5)", PatienceMs);
    QCOMPARE(bench.Cell(StartByteRow), "B5 (181)");
    QCOMPARE(bench.Cell(AddressRow), "1 (1)");
    QCOMPARE(bench.Cell(DataCountRow), "3 (3)");
    QCOMPARE(bench.Panel(0), "connected!");

    const int percent = ValueOf(bench.Cell(FillingPercentRow));
    const int litres = ValueOf(bench.Cell(FillingLitresRow));
    QVERIFY2(percent >= 5 && percent <= 95, qPrintable(bench.Cell(FillingPercentRow)));
    // The simulated tank holds 1000 l: ten litres to the percent, give or take rounding.
    QVERIFY2(std::abs(litres - 10 * percent) <= 5, qPrintable(bench.Cell(FillingLitresRow)));

    const QStringList lines = bench.LogLines();
    QVERIFY(lines.contains("Рабочий режим"));
    QVERIFY(lines.contains("Направление передачи: от уровнемера"));
    QVERIFY(DumpSizes(lines).contains(8));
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
    Bench bench(simulatorOptions);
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
    Bench bench(simulatorOptions);
    QVERIFY(bench.IsReady());
    bench.form->mode->setChecked(false);
    QTest::qWait(300); // an answer to a request of the first tick may still be on its way
    bench.form->txt1->clear();

    bench.form->Button1->click();
    QTRY_COMPARE_WITH_TIMEOUT(DumpSizes(bench.LogLines()).size(), dumpSizes.size(), PatienceMs);
    QTest::qWait(300);
    const QStringList lines = bench.LogLines();
    QCOMPARE(DumpSizes(lines), dumpSizes);
    QCOMPARE(lines.filter(QRegularExpression("^DATA \\[4\\.\\.")).size(), dumpSizes.size());
}

void TestEndToEnd::droppedLineShowsNotConnected() {
    Bench bench({"--drop-after", "1500"});
    QVERIFY(bench.IsReady());
    QTRY_COMPARE_WITH_TIMEOUT(bench.Panel(0), "connected!", PatienceMs);
    QTRY_VERIFY_WITH_TIMEOUT(!bench.form->IsConnected, PatienceMs);
    QTRY_COMPARE_WITH_TIMEOUT(bench.Panel(0), "not connected...", PatienceMs);
}

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
