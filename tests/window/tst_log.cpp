// The monitor's log: the lines each delivery adds, its two bounds, its scrolling and its reset.
#include "testing/ModalBoxes.h"
#include "testing/TemporaryPortMap.h"
#include "window/MonitorLog.h"
#include "window/Unit1.h"

#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <optional>

using namespace orvale;

namespace {

using orvale::MonitorLog;

// A started monitor whose every COM name leads nowhere, every modal box closed at once.
struct Monitor {
    Monitor() { form.emplace(); }

    TemporaryPortMap portMap;
    ModalBoxCloser closer;
    std::optional<TForm1> form;
};

MonitorLog& Log(TForm1& form) {
    return *form.txt1->findChild<MonitorLog*>();
}

// The log as lines: the last one is the empty line where the next entry goes.
QStringList LogLines(const TForm1& form) {
    return form.txt1->toPlainText().split(QLatin1Char('\n'));
}

void Deliver(TForm1& form, const QByteArray& bytes) {
    form.CommReceiveData(nullptr, reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                         std::uint16_t(bytes.size()));
}

// The hex dump of a noisy line's 2048-byte delivery: a 6 KB line. The first bytes number it.
QString NoisyDump(int number) {
    QByteArray bytes(2048, '\0');
    QRandomGenerator random(quint32(number) + 1);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    bytes[0] = char(number >> 8);
    bytes[1] = char(number);
    return QString::fromLatin1(bytes.toHex(' ').toUpper()) + QLatin1Char(' ');
}

// Numbered lines first to last, as one entry.
QString NumberedLines(int first, int last) {
    QStringList lines;
    for (int i = first; i <= last; ++i)
        lines << QString::number(i);
    return lines.join(QLatin1String("\r\n"));
}

// The end of the newest entry and the empty line after it are in sight.
bool LastLineIsShown(const QPlainTextEdit& log) {
    QTextCursor end(log.document());
    end.movePosition(QTextCursor::End);
    QTextCursor newest = end;
    newest.movePosition(QTextCursor::PreviousCharacter);
    const QRect shown = log.viewport()->rect();
    return shown.contains(log.cursorRect(end)) && shown.contains(log.cursorRect(newest));
}

} // namespace

class TestLog : public QObject {
    Q_OBJECT

private slots:
    void deliveryShowsTodaysLines_data();
    void deliveryShowsTodaysLines();
    void entriesShowAsLines_data();
    void entriesShowAsLines();
    void keepsNewestHundredThousandLines();
    void keepsNewestSevenMebibytesOfNoisyDumps();
    void staysScrolledToTheEnd();
    void foldsWhatScrolledOutOfSight();
    void reopenEmptiesTheLogAndItsCount();
};

void TestLog::deliveryShowsTodaysLines_data() {
    QTest::addColumn<QByteArray>("delivery");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("filling answer") << QByteArray::fromHex("B50103A532001A3A")
                                    << QStringList{"B5 01 03 A5 32 00 1A 3A ",
                                                   "Рабочий режим",
                                                   "Резервный бит в лог.0",
                                                   "Направление передачи: от уровнемера",
                                                   "DATA [4..3]: 32 00 1A ",
                                                   "",
                                                   ""};
    QTest::newRow("two parameter groups") << QByteArray::fromHex("B501080F0100123402000005FF")
                                          << QStringList{"B5 01 08 0F 01 00 12 34 02 00 00 05 FF ",
                                                         "Спящий режим",
                                                         "Резервный бит в лог.0",
                                                         "Направление передачи: к уровнемеру",
                                                         "DATA [4..8]: 01 00 12 34 02 00 00 05 ",
                                                         "Параметр 1 = 001234",
                                                         "Параметр 2 = 000005",
                                                         "",
                                                         ""};
}

// One append per delivery, and the same lines as one line per entry gave.
void TestLog::deliveryShowsTodaysLines() {
    QFETCH(QByteArray, delivery);
    QFETCH(QStringList, lines);
    Monitor monitor;
    TForm1& form = *monitor.form;
    Deliver(form, delivery);
    QCOMPARE(LogLines(form), lines);
    Deliver(form, delivery);
    QCOMPARE(LogLines(form), lines.mid(0, lines.size() - 1) + lines);
    QCOMPARE(Log(form).Lines(), 2 * (lines.size() - 1));
}

void TestLog::entriesShowAsLines_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("lines");
    QTest::newRow("empty entries") << QStringList{"", "", "x", ""} << ""
                                   << "\n\nx\n\n"
                                   << 4;
    QTest::newRow("CR LF, CR and LF inside an entry")
        << QStringList{"a\r\nb\rc\nd\r\n", "next"} << ""
        << "a\nb\nc\nd\n\nnext\n"
        << 6;
    QTest::newRow("after the operator's typing") << QStringList{"entry"} << "typed"
                                                 << "typed\nentry\n"
                                                 << 2;
    QTest::newRow("after the operator's own lines") << QStringList{"entry"} << "one\ntwo\n"
                                                    << "one\ntwo\nentry\n"
                                                    << 3;
}

void TestLog::entriesShowAsLines() {
    QFETCH(QStringList, entries);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(int, lines);
    Monitor monitor;
    TForm1& form = *monitor.form;
    form.txt1->setPlainText(typed);
    for (const QString& entry : entries)
        form.AppendLogEntry(entry);
    QCOMPARE(form.txt1->toPlainText(), shown);
    QCOMPARE(Log(form).Lines(), lines);
}

void TestLog::keepsNewestHundredThousandLines() {
    Monitor monitor;
    TForm1& form = *monitor.form;
    const int chunk = 997; // lines of one append, so that appends end off the slice's bounds
    int last = 0;
    while (last < 2 * MonitorLog::LineLimit) {
        form.AppendLogEntry(NumberedLines(last + 1, last + chunk));
        last += chunk;
        QVERIFY(Log(form).Lines() <= MonitorLog::LineLimit);
    }
    QVERIFY(Log(form).IsFull());
    const QStringList lines = LogLines(form);
    const qsizetype kept = lines.size() - 1;
    QCOMPARE(Log(form).Lines(), kept);
    QVERIFY2(kept > MonitorLog::LineLimit - MonitorLog::LineSlice - chunk,
             qPrintable(QString::number(kept)));
    // Whole lines, newest last, none missing in between.
    for (qsizetype i = 0; i < kept; ++i)
        QCOMPARE(lines[i], QString::number(last - kept + 1 + i));
}

void TestLog::keepsNewestSevenMebibytesOfNoisyDumps() {
    Monitor monitor;
    TForm1& form = *monitor.form;
    const int dumps = int(MonitorLog::TextLimit / NoisyDump(0).size()) + 100;
    for (int i = 0; i < dumps; ++i)
        form.AppendLogEntry(NoisyDump(i));
    const QString text = form.txt1->toPlainText();
    QVERIFY2(text.size() <= MonitorLog::TextLimit, qPrintable(QString::number(text.size())));
    QVERIFY2(text.size() > MonitorLog::TextLimit - MonitorLog::TextSlice - NoisyDump(0).size(),
             qPrintable(QString::number(text.size())));
    const QStringList lines = text.split(QLatin1Char('\n'));
    const qsizetype kept = lines.size() - 1;
    for (qsizetype i = 0; i < kept; ++i)
        QCOMPARE(lines[i], NoisyDump(int(dumps - kept + i)));
}

void TestLog::staysScrolledToTheEnd() {
    Monitor monitor;
    TForm1& form = *monitor.form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QScrollBar* scrollBar = form.txt1->verticalScrollBar();
    const QByteArray parameters = QByteArray::fromHex("B501080F0100123402000005FF");
    for (int i = 0; i < 30; ++i) {
        Deliver(form, parameters);
        QVERIFY(LastLineIsShown(*form.txt1));
    }
    form.AppendLogEntry(NoisyDump(1)); // a line far taller than the log
    QVERIFY(LastLineIsShown(*form.txt1));
    scrollBar->setValue(0); // the operator scrolled up to read
    QVERIFY(!LastLineIsShown(*form.txt1));
    Deliver(form, parameters);
    QVERIFY(LastLineIsShown(*form.txt1));
    // The scroll does not move the view's pixels; a view left without updates would stay frozen
    // on a display, where nothing else repaints it.
    QVERIFY(form.txt1->viewport()->updatesEnabled());
}

// A block per delivery would keep a layout per delivery. Folding the blocks above the view into
// larger ones leaves the text, the operator's selection and the view's end as they were.
void TestLog::foldsWhatScrolledOutOfSight() {
    Monitor monitor;
    TForm1& form = *monitor.form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.txt1->setPlainText(QStringLiteral("typed\n"));
    QTextCursor selection(form.txt1->document());
    selection.setPosition(1);
    selection.setPosition(4, QTextCursor::KeepAnchor);
    form.txt1->setTextCursor(selection);

    const QByteArray parameters = QByteArray::fromHex("B501080F0100123402000005FF");
    Deliver(form, parameters);
    const QStringList oneDelivery = LogLines(form).mid(1, 8);
    const int deliveries = 2000;
    for (int i = 1; i < deliveries; ++i) {
        Deliver(form, parameters);
        QCoreApplication::processEvents();
    }

    QStringList expected{"typed"};
    for (int i = 0; i < deliveries; ++i)
        expected << oneDelivery;
    expected << "";
    QCOMPARE(LogLines(form), expected);
    QCOMPARE(Log(form).Lines(), expected.size() - 1);
    QVERIFY2(form.txt1->document()->blockCount() < deliveries / 4,
             qPrintable(QString::number(form.txt1->document()->blockCount())));
    QCOMPARE(form.txt1->textCursor().selectedText(), QStringLiteral("ype"));
    QVERIFY(LastLineIsShown(*form.txt1));
}

void TestLog::reopenEmptiesTheLogAndItsCount() {
    Monitor monitor;
    TForm1& form = *monitor.form;
    form.AppendLogEntry(NumberedLines(1, int(MonitorLog::LineLimit)));
    form.AppendLogEntry("one more");
    QVERIFY(Log(form).IsFull());
    // Every COM name leads nowhere: the port is closed, the log emptied, and the open fails.
    QVERIFY_THROWS_EXCEPTION(ESerialError, form.lcomChange(nullptr));
    QCOMPARE(form.txt1->toPlainText(), QString());
    QVERIFY(!Log(form).IsFull());
    QCOMPARE(Log(form).Lines(), 0);
    form.AppendLogEntry("first");
    QCOMPARE(LogLines(form), (QStringList{"first", ""}));
}

QTEST_MAIN(TestLog)
#include "tst_log.moc"
