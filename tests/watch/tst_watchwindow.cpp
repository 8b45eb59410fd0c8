// The live view's window offscreen: its panels, its recording, its remembered settings and its
// keyboard path, fed with records as poll's loop hands them over.

#include "cli/Program.h"
#include "session/PollLoop.h"
#include "testing/FileHelpers.h"
#include "testing/SensorTerminal.h"
#include "testing/TemporaryPortMap.h"
#include "testing/Waiting.h"
#include "watch/PortPicker.h"
#include "watch/Watch.h"
#include "watch/WatchReplay.h"
#include "watch/WatchWindow.h"

#include <QApplication>
#include <QAreaSeries>
#include <QChartView>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QScatterSeries>
#include <QScopeGuard>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

using namespace orvale;

namespace {

// One moment, taken when the program starts, from which the record times count in whole seconds,
// so that tests can work out ages, axis ends and chart points exactly.
const QDateTime Start = QDateTime::currentDateTime();

// A filling answer of `address` at `second` after the start, or no answer.
Exchange Record(int address, int second, std::optional<int> percent) {
    // What is not set below keeps its default; a test that needs a line event sets `event` on the
    // result itself.
    Exchange exchange;
    exchange.sentAt = Start.addSecs(second);
    exchange.port = QStringLiteral("COM1");
    exchange.device = QStringLiteral("/dev/pts/9");
    exchange.address = address;
    exchange.command = QStringLiteral("filling");
    exchange.request = Frame{0xB5, std::uint8_t(address), 0x00, 0x25};
    if (percent) {
        const std::uint8_t value = std::uint8_t(*percent);
        // The last byte is the OR of the three before it: for 57 (0x39) that is 0x39 | 0x01 | 0x0A
        // = 0x3B. The bytes 0x01 and 0x0A are the litres, high byte first: 0x010A = 266. A
        // `percent` of 0xFE goes in the same place and makes the answer a sensor fault, not a
        // filling.
        const std::vector<std::uint8_t> frame{0xB5,  std::uint8_t(address),
                                              0x03,  0xA5,
                                              value, 0x01,
                                              0x0A,  std::uint8_t(value | 0x01 | 0x0A)};
        // Answer and latency are set together; without a percent both stay unset, and that is what
        // makes the record a missed answer.
        exchange.answer = DecodeAnswer(frame);
        exchange.latencyMs = 12.5;
    }
    return exchange;
}

// A live setup with no file to record to and no replay; tests that need `out`, `replay` or `every`
// set them before they build the window.
WatchSetup Setup(QList<int> addresses) {
    WatchSetup setup;
    setup.source = QStringLiteral("COM1");
    setup.addresses = std::move(addresses);
    return setup;
}

// A file that cannot be opened gives the same empty result as an empty one, so compare it only
// with content that is known not to be empty.
QByteArray Contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in `_data` fills the table
// for its namesake, which then runs once per row. `initTestCase` runs once before them all and
// `init` again before each test and each row. The tests share `scratch_` and one settings file, so
// a new test needs file names of its own there.
class TestWatchWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void onePanelPerAddress();
    void panelShowsStateInWords();
    void aGrowingTextIsShownWhole_data();
    void aGrowingTextIsShownWhole();
    void aFreshReadingIsCurrentInAnyTimeZone();
    void recordingHoldsExactlyTheRecordsShown_data();
    void recordingHoldsExactlyTheRecordsShown();
    void aFileThatCannotBeWrittenIsSaidSo();
    void aStuckFileLeavesTheWindowAnswering();
    void spanAndFolderAreRemembered();
    void everyControlHasAKeyboardPath();
    void replayEndsWithTheRecordedCounters_data();
    void replayEndsWithTheRecordedCounters();
    void followsTheDesktopLanguage_data();
    void followsTheDesktopLanguage();
    void trendFitsItsDataAndMarksTheirAddress_data();
    void trendFitsItsDataAndMarksTheirAddress();
    void outagesAreShadedAndCounted();
    void fitsASmallScreen_data();
    void fitsASmallScreen();
    void pickerListsThePortsAndTakesOnlyWhatCanBeWatched_data();
    void pickerListsThePortsAndTakesOnlyWhatCanBeWatched();
    void firstStartWatchesThePortPickedAndRemembersIt();

private:
    // Lives as long as the test object and takes its contents with it when it goes: recordings,
    // the FIFO and the settings.
    QTemporaryDir scratch_;
};

void TestWatchWindow::initTestCase() {
    QVERIFY(scratch_.isValid());
    // Must come before the first window, since a changed path does not reach QSettings objects
    // that already exist.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       scratch_.filePath(QStringLiteral("settings")));
    // watch's own settings file is found through XDG_CONFIG_HOME: the same file, never the
    // user's.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch_.filePath(QStringLiteral("settings"))));
}

void TestWatchWindow::init() {
    // What one test or row makes the window remember must not reach the next: the trend test, for
    // one, counts on the span starting at 10 min. Within a single test the settings last, which
    // `spanAndFolderAreRemembered` needs.
    QSettings(QStringLiteral("orvale-monitor"), QStringLiteral("watch")).clear();
}

void TestWatchWindow::onePanelPerAddress() {
    // The addresses have gaps, so a panel looked up by its position instead of its address would
    // be found out.
    WatchWindow window(Setup({1, 3, 9}));
    QCOMPARE(window.panels.size(), std::size_t(3));
    QCOMPARE(window.findChildren<SensorPanel*>().size(), 3);
    for (const int address : {1, 3, 9}) {
        QVERIFY(window.panels.count(address));
        QCOMPARE(window.panels.at(address)->title(), QStringLiteral("Address %1").arg(address));
    }
    window.Take(Record(3, 0, 57));
    window.Take(Record(9, 0, std::nullopt));
    // Take hands a record over and Refresh brings the panels up to date, so the tests call Refresh
    // before they read a panel.
    window.Refresh();
    QCOMPARE(window.panels.at(3)->percent->text(), QStringLiteral("57 %"));
    // 266 is 0x010A, the two litre bytes that `Record` puts into its answers.
    QCOMPARE(window.panels.at(3)->litres->text(), QStringLiteral("266 l"));
    QCOMPARE(window.panels.at(3)->answers->text(), QStringLiteral("1"));
    // Address 1 got no record: the answer of address 3 must not be counted for it.
    QCOMPARE(window.panels.at(1)->answers->text(), QStringLiteral("0"));
    QCOMPARE(window.panels.at(9)->noAnswer->text(), QStringLiteral("1"));
}

// Colour alone tells nothing to some: the state is said in words, and a screen reader reads
// what is shown.
void TestWatchWindow::panelShowsStateInWords() {
    WatchWindow window(Setup({1}));
    SensorPanel* panel = window.panels.at(1);
    window.Refresh();
    QCOMPARE(panel->state->text(), QStringLiteral("waiting for the first answer"));
    window.Take(Record(1, 0, 40));
    window.Refresh();
    QCOMPARE(panel->state->text(), QStringLiteral("current"));
    // Kept to compare with later: the colour has to change along with the words, though which
    // colours they are is left open.
    const QColor current = panel->state->palette().color(QPalette::Window);
    window.Take(Record(1, 1, std::nullopt));
    window.Refresh();
    QCOMPARE(panel->state->text(), QStringLiteral("NO ANSWER to the last request"));
    QVERIFY(panel->state->palette().color(QPalette::Window) != current);
    // A missed answer changes the state but leaves the last known filling in place.
    QCOMPARE(panel->percent->text(), QStringLiteral("40 %"));
    // From here the window's time is fixed by the test. The reading at second 2 is then 60 - 2 =
    // 58 seconds old, which is the age expected below.
    window.SetClock([] { return Start.addSecs(60); });
    window.Take(Record(1, 2, 41)); // an answer, but a minute ago by the clock
    window.Refresh();
    QCOMPARE(panel->state->text(), QStringLiteral("STALE: no new reading"));
    QCOMPARE(panel->age->text(), QStringLiteral("58 s ago"));
    // Built by hand, not through `Record`: losing the line concerns no single sensor, so no
    // address is set.
    Observation lost;
    lost.time = Start.addSecs(60);
    lost.kind = RecordKind::LineLost;
    window.Take(lost); // and nothing after it, as without --reconnect
    // Ten more seconds for each of StaleSlots slots make the last reading older still, yet the
    // lost line has to win over the stale reading in what the state says.
    window.SetClock([] { return Start.addSecs(60 + 10 * StaleSlots); });
    window.Refresh();
    QCOMPARE(panel->state->text(), QStringLiteral("NO LINE: not asked"));
    for (QLabel* label : {panel->percent, panel->litres, panel->age, panel->state, panel->answers})
        QCOMPARE(label->accessibleName(), label->text());
}

// The texts that change every second keep a size of their own, so that they do not lay out the
// window each time; one that has grown must still be shown whole, inside its panel.
void TestWatchWindow::aGrowingTextIsShownWhole_data() {
    QTest::addColumn<QList<int>>("percents"); // one record a second; -1: no answer
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("shown");
    // The label is first laid out for "5 %" and then has to hold "100 %", two digits more.
    QTest::newRow("filling from one digit to three") << QList<int>{5, 100} << "percent"
                                                     << "100 %";
    // The round brackets matter: QList<int>(12, -1) is twelve entries of -1, so twelve missed
    // answers, while braces would make a list of just 12 and -1.
    QTest::newRow("a counter from one digit to two") << QList<int>(12, -1) << "noAnswer"
                                                     << "12";
}

void TestWatchWindow::aGrowingTextIsShownWhole() {
    QFETCH(QList<int>, percents);
    QFETCH(QString, label);
    QFETCH(QString, shown);
    WatchWindow window(Setup({1}));
    window.show();
    // Sizes mean something only once the window is shown and its layouts have run.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    SensorPanel* panel = window.panels.at(1);
    // Test data cannot name a widget of a window that does not exist yet, so the rows carry a key
    // that is looked up here.
    const std::map<QString, QLabel*> labels{{"percent", panel->percent},
                                            {"noAnswer", panel->noAnswer}};
    QLabel* grown = labels.at(label);
    for (int second = 0; second < percents.size(); ++second) {
        const int percent = percents[second];
        // Refreshing after each record lets the label be sized for the short text before the long
        // one comes.
        window.Take(Record(1, second, percent < 0 ? std::nullopt : std::optional<int>(percent)));
        window.Refresh();
    }
    QCOMPARE(grown->text(), shown);
    QApplication::processEvents(); // the panel's layout makes room
    // A label narrower than its size hint would cut its text; on failure the message gives both
    // widths.
    QVERIFY2(
        grown->width() >= grown->sizeHint().width(),
        qPrintable(
            QStringLiteral("%1 of %2 pixels").arg(grown->width()).arg(grown->sizeHint().width())));
    QVERIFY(panel->contentsRect().contains(grown->geometry()));
}

// Records keep local time and the window ages them by a UTC clock; this machine's zone may well
// be UTC, where mixing the two up shows nothing. West of UTC it would make a fresh reading hours
// old.
void TestWatchWindow::aFreshReadingIsCurrentInAnyTimeZone() {
    // A null result means that TZ was not set at all, which differs from set but empty; the guard
    // below puts back whichever it was.
    const QByteArray zone = qgetenv("TZ");
    // A failing QVERIFY or QCOMPARE returns from the function at once, so the zone is restored by
    // a guard; otherwise the later tests would run in the wrong one.
    const auto restore = qScopeGuard([&] {
        if (zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
    });
    qputenv("TZ", "America/Los_Angeles");
    WatchWindow window(Setup({1}));
    Exchange fresh = Record(1, 0, 40);
    // Replaces the time that `Record` derives from `Start`, which was taken before the zone
    // changed.
    fresh.sentAt = QDateTime::currentDateTime();
    window.Take(fresh);
    window.Refresh();
    SensorPanel* panel = window.panels.at(1);
    QCOMPARE(panel->state->text(), QStringLiteral("current"));
    // Only the unit is checked: this test runs by the real clock, so the number of seconds may
    // vary.
    QVERIFY2(panel->age->text().endsWith(QStringLiteral(" s ago")), qPrintable(panel->age->text()));
}

void TestWatchWindow::recordingHoldsExactlyTheRecordsShown_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<RecordFormat>("form");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("jsonl") << "records.jsonl" << RecordFormat::JsonLines << QByteArray();
    QTest::newRow("csv") << "records.csv" << RecordFormat::Csv << CsvHeader();
    QTest::newRow("text") << "records.txt" << RecordFormat::Text << QByteArray();
}

void TestWatchWindow::recordingHoldsExactlyTheRecordsShown() {
    QFETCH(QString, name);
    QFETCH(RecordFormat, form);
    QFETCH(QByteArray, header);
    const QString path = scratch_.filePath(name);
    // Clears away what an earlier run of the same row may have left, since the whole file is
    // compared.
    QFile::remove(path);
    WatchWindow window(Setup({1, 3}));
    // These two come before recording starts: they count in the panels but must not get into the
    // file.
    window.Take(Record(1, 0, 10));
    window.Take(Record(3, 0, 11));

    window.recordPath->setText(path);
    QTest::mouseClick(window.recordButton, Qt::LeftButton);
    QCOMPARE(window.recordStatus->text(), QStringLiteral("Recording to %1: 0 records").arg(name));
    const QList<Exchange> shown{Record(1, 1, 12), Record(3, 1, std::nullopt), Record(1, 2, 13)};
    // Built up beside the window from the same records, in the same order, so that the file can be
    // compared byte for byte, header included.
    QByteArray expected = header;
    for (const Exchange& exchange : shown) {
        window.Take(exchange);
        expected += FormatRecord(form, exchange);
    }
    // A missed answer is a record too: two answers and one miss make three. The status is right
    // after Take, with no Refresh before it.
    QCOMPARE(window.recordStatus->text(), QStringLiteral("Recording to %1: 3 records").arg(name));
    QTest::mouseClick(window.recordButton, Qt::LeftButton);
    // Comes after the second click has stopped recording, so the file must not hold it.
    window.Take(Record(3, 2, 14));

    QCOMPARE(Contents(path), expected);
    QCOMPARE(window.recordStatus->text(), QStringLiteral("Recorded 3 records to %1").arg(name));
    QCOMPARE(window.recordStatus->accessibleName(), window.recordStatus->text());
    window.Refresh();
    // Three answers of address 1, at seconds 0, 1 and 2: the one before recording began counts
    // here although the file lacks it.
    QCOMPARE(window.panels.at(1)->answers->text(), QStringLiteral("3"));
}

void TestWatchWindow::aFileThatCannotBeWrittenIsSaidSo() {
    WatchWindow window(Setup({1}));
    // The folder does not exist, so the file cannot be opened, and the window is not to create the
    // folder either.
    const QString path = scratch_.filePath(QStringLiteral("missing-folder/records.jsonl"));
    window.recordPath->setText(path);
    QTest::mouseClick(window.recordButton, Qt::LeftButton);
    // The file picked in the window is named as such, not as an option of the command line.
    QVERIFY2(window.recordStatus->text().startsWith(
                 QStringLiteral("Not recording: %1 cannot be written: ").arg(path)),
             qPrintable(window.recordStatus->text()));
    // The button still offers to start, as the attempt has left nothing running.
    QCOMPARE(window.recordButton->text(), QStringLiteral("&Record"));
    // A record after the refusal is taken as usual and must not bring the file into being.
    window.Take(Record(1, 0, 10));
    QVERIFY(!QFile::exists(path));
}

// --out to a FIFO whose reader stopped reading: records keep coming, the window says recording
// is stuck, and its close button still closes it.
void TestWatchWindow::aStuckFileLeavesTheWindowAnswering() {
    const QString fifo = scratch_.filePath(QStringLiteral("stuck.jsonl"));
    QFile::remove(fifo);
    // Held open to the end of the test: the FIFO needs a reader for writing to go on, and what did
    // get through is read from this end last.
    const UniqueFd reader = StuckFifoReader(fifo);
    QVERIFY(reader.get() >= 0 && OnePagePipe(reader.get()));
    WatchSetup setup = Setup({1});
    // Set before the window is built, so recording begins with no click on the button.
    setup.out = fifo;
    WatchWindow window(setup);
    window.show();
    // About ten times what the pipe takes, so writing is certain to get stuck with records still
    // waiting.
    constexpr int Records = 100; // a page holds about ten
    // Nothing reads the FIFO during this loop, so it would hang here if Take waited for the file.
    for (int second = 0; second < Records; ++second)
        window.Take(Record(1, second, 50));
    QVERIFY2(WaitUntil([&] { return window.recordStatus->text().contains(u"STUCK"); }),
             qPrintable(window.recordStatus->text()));
    // The spy must be in place before `close()`, or it would miss the signal.
    QSignalSpy closing(&window, &WatchWindow::closing);
    QVERIFY(window.close());
    QCOMPARE(closing.size(), 1);
    // False says that not everything was written; the status then tells of the records left
    // waiting.
    QVERIFY(!window.FinishRecording());
    QVERIFY2(window.recordStatus->text().contains(u"records waiting for it are not written"),
             qPrintable(window.recordStatus->text()));
    window.Refresh();
    // All 100 records count in the panel, whatever became of the file.
    QCOMPARE(window.panels.at(1)->answers->text(), QString::number(Records));
    // Once read again, the file gets whole records and is let go.
    const QByteArray written = ReadToEnd(reader.get());
    // A newline at the end means that no record was cut off in the middle; fewer than 100 lines
    // mean that the waiting ones were dropped.
    QVERIFY(written.endsWith('\n'));
    QVERIFY(written.count('\n') < Records);
}

void TestWatchWindow::spanAndFolderAreRemembered() {
    const QString folder = scratch_.filePath(QStringLiteral("records"));
    QVERIFY(QDir().mkpath(folder));
    {
        // In a block of its own, so that this window is closed and destroyed before the second one
        // reads the settings.
        WatchWindow window(Setup({1}));
        window.spanSelector->setCurrentIndex(2);
        window.recordPath->setText(folder + QStringLiteral("/first.jsonl"));
        // The first click starts recording and the second stops it, so that the folder has really
        // been used.
        QTest::mouseClick(window.recordButton, Qt::LeftButton);
        QTest::mouseClick(window.recordButton, Qt::LeftButton);
        window.close();
    }
    WatchWindow window(Setup({1}));
    // Index 2 of the selector, chosen in the first window, is the entry "8 h".
    QCOMPARE(window.spanSelector->currentText(), QStringLiteral("8 h"));
    // Only the folder has to come back; the file name proposed in it is left open.
    QCOMPARE(QFileInfo(window.recordPath->text()).absolutePath(), folder);
}

void TestWatchWindow::everyControlHasAKeyboardPath() {
    WatchWindow window(Setup({1}));
    window.show();
    QApplication::setActiveWindow(&window);
    // Key presses and mnemonics work only in the active window, so the test cannot go on without
    // this.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.spanSelector->setFocus();
    // A mnemonic clicks its button a moment later, as a visible press.
    QTest::keyClick(window.spanSelector, Qt::Key_P, Qt::AltModifier);
    QTRY_VERIFY(window.Paused());
    // The mnemonic moves with the text: Alt+P pauses and Alt+U resumes, which is why the next key
    // is U.
    QCOMPARE(window.pauseButton->text(), QStringLiteral("Res&ume"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_U, Qt::AltModifier);
    QTRY_VERIFY(!window.Paused());
    window.recordPath->setText(scratch_.filePath(QStringLiteral("keyboard.jsonl")));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::AltModifier);
    QTRY_COMPARE(window.recordButton->text(), QStringLiteral("Stop &recording"));
    // Unlike the buttons' mnemonics, Alt+S and Alt+T only move the focus, which has happened by
    // the next line, so a plain compare will do.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), window.spanSelector);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_T, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), window.recordPath);
    // From the path, Tab reaches the span and back-tab the record button.
    QTest::keyClick(window.recordPath, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), window.spanSelector);
    for (QWidget* control : std::initializer_list<QWidget*>{
             window.pauseButton, window.recordButton, window.recordPath, window.spanSelector}) {
        // A mnemonic alone is not enough: each control must also be reached with Tab and have a
        // name for a screen reader.
        QVERIFY(control->focusPolicy() & Qt::TabFocus);
        QVERIFY(!control->accessibleName().isEmpty());
    }
    // Recording is still on, so the name follows the button's present text, without the mnemonic's
    // ampersand.
    QCOMPARE(window.recordButton->accessibleName(), QStringLiteral("Stop recording"));
}

void TestWatchWindow::replayEndsWithTheRecordedCounters_data() {
    QTest::addColumn<RecordFormat>("form");
    QTest::addColumn<QString>("name");
    QTest::newRow("jsonl") << RecordFormat::JsonLines << "replayed.jsonl";
    QTest::newRow("csv") << RecordFormat::Csv << "replayed.csv";
    QTest::newRow("text") << RecordFormat::Text << "replayed.txt";
}

// A recording as poll or watch writes it, replayed as fast as it goes.
void TestWatchWindow::replayEndsWithTheRecordedCounters() {
    QFETCH(RecordFormat, form);
    QFETCH(QString, name);
    Exchange checkError = Record(5, 1, 30);
    // The last byte should be 30 | 1 | 10 = 31; with 0 in its place the frame arrives but fails
    // its check.
    checkError.answer = DecodeAnswer(std::vector<std::uint8_t>{0xB5, 5, 3, 0xA5, 30, 1, 10, 0});
    // Makes a line event. Address 0 stands for the line itself, as in LineLost and LineBack;
    // NoLine names the sensor that could not be asked.
    const auto line = [](Exchange::Event event, int address, int second) {
        Exchange exchange = Record(address, second, std::nullopt);
        exchange.event = event;
        exchange.reason = QStringLiteral("/dev/ttyUSB0 is gone");
        return exchange;
    };
    // Two sensors, a check error, a fault, a missed answer, and a lost line that came back.
    const QList<Exchange> records{Record(5, 0, 20),
                                  Record(7, 0, 33),
                                  checkError,
                                  Record(7, 1, std::nullopt),
                                  line(Exchange::Event::LineLost, 0, 2),
                                  line(Exchange::Event::NoLine, 5, 2),
                                  line(Exchange::Event::NoLine, 7, 2),
                                  line(Exchange::Event::LineBack, 0, 3),
                                  Record(5, 3, 0xFE),
                                  Record(7, 3, 35),
                                  Record(5, 4, 44),
                                  Record(7, 4, 36)};
    // Only CSV starts with a header; the records then follow in the order they were made, as in a
    // real recording.
    QByteArray content = form == RecordFormat::Csv ? CsvHeader() : QByteArray();
    for (const Exchange& record : records)
        content += FormatRecord(form, record);
    const QString path = scratch_.filePath(name);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
    // Closed before it is read back, so that nothing is left in the buffer.
    file.close();

    std::vector<Observation> observations;
    for (const Reading& reading : ReadRecording(path).readings)
        observations.push_back(ObservationOf(reading));
    // Addresses and slot are worked out before the observations are moved into the replay below;
    // after that move the vector is no longer theirs to read.
    WatchSetup setup = Setup(AddressesOf(observations));
    setup.replay = true;
    setup.every = SlotOf(observations);
    // Each sensor has a record for every second from 0 to 4, which gives a slot of 1000 ms.
    QCOMPARE(setup.every, std::chrono::milliseconds(1000));
    WatchWindow window(setup);
    WatchReplay replay(name, std::move(observations), std::nullopt, window);
    QSignalSpy finished(&replay, &WatchReplay::finished);
    replay.Start();
    // A replay this fast may finish inside Start; waiting then would run into the timeout, since
    // the signal has already been sent, so the count is looked at first.
    QVERIFY(finished.count() == 1 || finished.wait(PatienceMs));
    QCOMPARE(replay.Shown(), std::size_t(records.size()));

    // Address 0 of the line events is not taken for a third sensor.
    QCOMPARE(setup.addresses, (QList<int>{5, 7}));
    QCOMPARE(window.panels.size(), std::size_t(2));
    // Address 5 has four answers: 20, the check error, the fault and 44. Check error and fault
    // count once more on their own, no answer was missed, and the lost line and the slot not asked
    // count once each.
    QCOMPARE(window.Model().Sensor(5).counters, (SensorCounters{4, 1, 1, 0, 1, 1}));
    // Address 7 answered 33, 35 and 36 and missed one. The line was lost for both sensors, so each
    // of them counts it.
    QCOMPARE(window.Model().Sensor(7).counters, (SensorCounters{3, 0, 0, 1, 1, 1}));
    QVERIFY(!window.Model().LineDown());
    QCOMPARE(window.panels.at(5)->percent->text(), QStringLiteral("44 %"));
    QCOMPARE(window.panels.at(7)->percent->text(), QStringLiteral("36 %"));
    // The last reading is at second 4, where the recording ends, so at the end of the replay it is
    // zero seconds old.
    QCOMPARE(window.panels.at(5)->age->text(), QStringLiteral("0 s ago"));
    QCOMPARE(window.panels.at(7)->lineLost->text(), QStringLiteral("1"));
    QCOMPARE(window.lineState->text(),
             QStringLiteral("Replay of %1: all %2 records shown").arg(name).arg(records.size()));
    // A replay shows what is already recorded, so it offers no recording of its own.
    QVERIFY(!window.recordButton->isEnabled());
}

void TestWatchWindow::followsTheDesktopLanguage_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("pause");
    QTest::addColumn<QString>("recorded");
    QTest::newRow("Russian") << "ru_RU"
                             << "&Пауза"
                             << "Записана 1 запись в one.jsonl";
    // English has a translation as well, because only that gives "1 record" its singular; compare
    // the untranslated row below.
    QTest::newRow("English") << "en_GB"
                             << "&Pause"
                             << "Recorded 1 record to one.jsonl";
    // With no translation the source text appears as it stands, with its fixed plural: "1
    // records".
    QTest::newRow("no translation: the source texts") << "de_DE"
                                                      << "&Pause"
                                                      << "Recorded 1 records to one.jsonl";
}

void TestWatchWindow::followsTheDesktopLanguage() {
    QFETCH(QString, locale);
    QFETCH(QString, pause);
    QFETCH(QString, recorded);
    // Installed before the window is built, as the buttons get their texts then. The pointer
    // removes the translator at the end of the row, so the next language starts without it.
    const std::unique_ptr<QTranslator> translator(InstallTranslations(QLocale(locale)));
    WatchWindow window(Setup({1}));
    QCOMPARE(window.pauseButton->text(), pause);
    // The accessible name is the translated label without its ampersand.
    QCOMPARE(window.pauseButton->accessibleName(), QString(pause).remove(u'&'));
    window.recordPath->setText(scratch_.filePath(QStringLiteral("one.jsonl")));
    QTest::mouseClick(window.recordButton, Qt::LeftButton);
    window.Take(Record(1, 0, 10));
    QTest::mouseClick(window.recordButton, Qt::LeftButton);
    QCOMPARE(window.recordStatus->text(), recorded);
}

// Finds a chart series by its shown name. The result is null both when no series has the name and
// when the first one that has it is of another type, so callers check before use.
template <typename Series> Series* SeriesNamed(const WatchWindow& window, const QString& name) {
    for (QAbstractSeries* series : window.chartView->chart()->series()) {
        if (series->name() == name)
            return qobject_cast<Series*>(series);
    }
    return nullptr;
}

void TestWatchWindow::trendFitsItsDataAndMarksTheirAddress_data() {
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("level");    // of the address's latest reading, the fault's none
    QTest::addColumn<int>("markByte"); // byte 4 of the answer; -1: no answer
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("shape");
    QTest::newRow("no answer") << 1 << 40 << -1 << "no answer"
                               << int(QScatterSeries::MarkerShapeTriangle);
    // The mark byte 0xFE is no level, so the mark is expected at 70, the sensor's reading before
    // the fault.
    QTest::newRow("sensor fault") << 3 << 70 << 0xFE << "sensor fault"
                                  << int(QScatterSeries::MarkerShapeRectangle);
}

// Two sensors for three seconds: the span shows those three seconds, not ten minutes, and a
// sensor's mark is seen on its own line in its own colour.
void TestWatchWindow::trendFitsItsDataAndMarksTheirAddress() {
    QFETCH(int, address);
    QFETCH(int, level);
    QFETCH(int, markByte);
    QFETCH(QString, kind);
    QFETCH(int, shape);
    WatchWindow window(Setup({1, 3}));
    QCOMPARE(window.spanSelector->currentText(), QStringLiteral("10 min"));
    window.Take(Record(1, 0, 40));
    window.Take(Record(3, 0, 70));
    // The one record at second 1 is what gets marked; the readings at seconds 0 and 3 around it
    // come from both sensors.
    window.Take(Record(address, 1, markByte < 0 ? std::nullopt : std::optional<int>(markByte)));
    window.Take(Record(1, 3, 41));
    window.Take(Record(3, 3, 71));
    window.Refresh();
    const auto* axis =
        qobject_cast<QDateTimeAxis*>(window.chartView->chart()->axes(Qt::Horizontal).constFirst());
    QCOMPARE(axis->min(), Start);
    QCOMPARE(axis->max(), Start.addSecs(3));

    const auto* line = SeriesNamed<QLineSeries>(window, QStringLiteral("address %1").arg(address));
    // 4 - address is the other of the two sensors: 3 for 1, and 1 for 3.
    const auto* other =
        SeriesNamed<QLineSeries>(window, QStringLiteral("address %1").arg(4 - address));
    const auto* marks = SeriesNamed<QScatterSeries>(
        window, QStringLiteral("address %1: %2").arg(address).arg(kind));
    QVERIFY(line && other && marks);
    QVERIFY(line->color() != other->color());
    QCOMPARE(marks->color(), line->color());
    QCOMPARE(int(marks->markerShape()), shape);
    // Exactly one mark, at second 1 in milliseconds since the epoch, and as high as the reading
    // before it: 40 for address 1, not the 41 that follows at second 3.
    QCOMPARE(marks->points(),
             (QList<QPointF>{{double(Start.addSecs(1).toMSecsSinceEpoch()), double(level)}}));
}

// Down from second 2 to 4 (lost, no line, back) and a slot not sent at second 6: two spans, each
// shaded over the whole height, and counted.
void TestWatchWindow::outagesAreShadedAndCounted() {
    WatchWindow window(Setup({1}));
    const auto event = [](Exchange::Event what, int address, int second) {
        Exchange exchange = Record(address, second, std::nullopt);
        exchange.event = what;
        return exchange;
    };
    for (const Exchange& record :
         {Record(1, 0, 40), event(Exchange::Event::LineLost, 0, 2),
          event(Exchange::Event::NoLine, 1, 2), event(Exchange::Event::NoLine, 1, 3),
          event(Exchange::Event::LineBack, 0, 4), Record(1, 4, 42),
          event(Exchange::Event::NotSent, 1, 6), Record(1, 7, 43)})
        window.Take(record);
    window.Refresh();
    QAreaSeries* shaded = nullptr;
    // Keeps the first area series and passes over the lines and marks, for which the cast gives
    // null.
    for (QAbstractSeries* series : window.chartView->chart()->series())
        shaded = shaded ? shaded : qobject_cast<QAreaSeries*>(series);
    QVERIFY(shaded);
    const auto at = [](int second) {
        return double(Start.addSecs(second).toMSecsSinceEpoch());
    };
    // Each outage is four points, up and down again between 0 and 100. The outline returns to 0
    // between the two, so seconds 4 to 6 stay unshaded. The slot not sent at second 6 lasts until
    // the next record, at second 7.
    QCOMPARE(shaded->upperSeries()->points(), (QList<QPointF>{{at(2), 0},
                                                              {at(2), 100},
                                                              {at(4), 100},
                                                              {at(4), 0},
                                                              {at(6), 0},
                                                              {at(6), 100},
                                                              {at(7), 100},
                                                              {at(7), 0}}));
    QCOMPARE(shaded->name(), QStringLiteral("line down or not asked: 2 times"));
    // Nothing new has come since the last Refresh, so another one must not count anything twice.
    window.Refresh();
    QCOMPARE(window.panels.at(1)->lineLost->text(), QStringLiteral("1"));
    // Slots not asked are the two without a line, at seconds 2 and 3, and the one not sent at
    // second 6. Only the first outage was a lost line, hence the 1 above.
    QCOMPARE(window.panels.at(1)->notAsked->text(), QStringLiteral("3"));
}

void TestWatchWindow::fitsASmallScreen_data() {
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<int>("sensors");
    for (const QSize screen : {QSize(1024, 768), QSize(1280, 720)}) {
        for (const int sensors : {1, 3, 16})
            QTest::addRow("%dx%d, %d sensors", screen.width(), screen.height(), sensors)
                << screen << sensors;
    }
}

// Every panel is within reach and the trend is shown whole, in a window no larger than the
// screen.
void TestWatchWindow::fitsASmallScreen() {
    QFETCH(QSize, screen);
    QFETCH(int, sensors);
    QList<int> addresses;
    for (int address = 1; address <= sensors; ++address)
        addresses << address;
    WatchWindow window(Setup(addresses));
    // A window's size leaves out its title bar, so the height for it is taken off the screen
    // first.
    const QSize room = screen - QSize(0, TitleBarRoom);
    // `expandedTo` takes the larger width and the larger height, so the result equals `room` only
    // if the minimum fits both ways. A minimum of 900 x 800 in a room of 1024 x 700 would give
    // 1024 x 800 and fail.
    QVERIFY2(room.expandedTo(window.minimumSizeHint()) == room,
             qPrintable(QStringLiteral("at least %1 x %2")
                            .arg(window.minimumSizeHint().width())
                            .arg(window.minimumSizeHint().height())));
    window.resize(room);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
    // The layout could have pushed the window beyond the size asked for; it must not have.
    QCOMPARE(window.size(), room);
    QVERIFY(window.rect().contains(window.chartView->geometry()));
    QVERIFY(window.chartView->height() >= window.chartView->minimumHeight());
    QWidget* holder = window.panelArea->widget();
    QVERIFY(holder->width() <= window.panelArea->viewport()->width()); // no sideways scrolling
    SensorPanel* first = window.panels.at(1);
    // The panel's place is relative to the scrolled holder; adding the holder's position turns it
    // into viewport coordinates. The first panel must be whole in view with no scrolling.
    QVERIFY(
        window.panelArea->viewport()->rect().contains(first->geometry().translated(holder->pos())));
    for (const auto& [address, panel] : window.panels) {
        // The other panels may lie below the visible part, but inside the holder, where scrolling
        // reaches them, and not squeezed below their minimum width.
        QVERIFY(holder->rect().contains(panel->geometry()));
        QVERIFY(panel->width() >= panel->minimumSizeHint().width());
    }
}

void TestWatchWindow::pickerListsThePortsAndTakesOnlyWhatCanBeWatched_data() {
    QTest::addColumn<QString>("addresses");
    QTest::addColumn<QString>("refusal"); // empty: taken
    QTest::newRow("three sensors") << "1,3,9"
                                   << "";
    QTest::newRow("not an address") << "1,x"
                                    << "--address";
    // Five sensors at 250 ms each need 1250 ms, more than the slot of one second; the three of the
    // first row need 750 ms.
    QTest::newRow("more than the slot holds") << "1-5"
                                              << "too short for 5 addresses";
}

void TestWatchWindow::pickerListsThePortsAndTakesOnlyWhatCanBeWatched() {
    QFETCH(QString, addresses);
    QFETCH(QString, refusal);
    SensorTerminal sensor;
    QVERIFY(sensor.IsValid());
    // Maps COM3 alone to a terminal that exists. Rows count from 0, so COM3 is row 2 in the checks
    // below.
    TemporaryPortMap map({{3, sensor.SlavePath()}});
    QVERIFY(map.IsValid());
    // The picker is given this check from outside and applies it to the addresses typed in; here
    // it is fixed at 250 ms per sensor in a slot of one second.
    PortPicker picker(QStringLiteral("0"), [](const QList<int>& list) {
        CheckSlotFits(list, std::chrono::milliseconds(250), std::chrono::seconds(1));
    });
    QCOMPARE(picker.ports->rowCount(), 14);
    QCOMPARE(picker.ports->item(0, 0)->text(), QStringLiteral("COM1"));
    QVERIFY(picker.ports->item(0, 2)->text().startsWith(QStringLiteral("missing: ")));
    QCOMPARE(picker.ports->item(2, 1)->text(), sensor.SlavePath());
    QCOMPARE(picker.ports->item(2, 2)->text(), QStringLiteral("free"));
    // The choice starts on the port that can be used, not on the first row, whose port is missing.
    QCOMPARE(picker.ports->currentRow(), 2); // the free one
    QCOMPARE(picker.addressList->text(), QStringLiteral("0"));
    picker.addressList->setText(addresses);
    QSignalSpy accepted(&picker, &QDialog::accepted);
    picker.accept();
    // A refused list leaves the dialog open: no `accepted` signal, and the reason goes into
    // `problem`.
    QCOMPARE(accepted.size(), refusal.isEmpty() ? 1 : 0);
    QVERIFY2(picker.problem->text().contains(refusal), qPrintable(picker.problem->text()));
    if (refusal.isEmpty()) {
        QCOMPARE(picker.Port(), QStringLiteral("COM3"));
        QCOMPARE(picker.Addresses(), (QList<int>{1, 3, 9}));
    }
}

// As the desktop entry starts it on a fresh install: nothing remembered, no port named.
void TestWatchWindow::firstStartWatchesThePortPickedAndRemembersIt() {
    SensorTerminal sensor;
    QVERIFY(sensor.IsValid());
    TemporaryPortMap map({{3, sensor.SlavePath()}});
    QVERIFY(map.IsValid());
    bool picked = false;
    QString watched;
    // RunCommand returns only when the watch has ended, so the user's part is played from this
    // timer, by the event loops running inside it. The timer is declared after `picked` and
    // `watched`, which its handler writes to, so it is destroyed before them.
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        for (QWidget* shown : QApplication::topLevelWidgets()) {
            if (!shown->isVisible())
                continue;
            // `picked` keeps a dialog that is still visible at a later tick from being filled in
            // and accepted again.
            if (auto* picker = qobject_cast<PortPicker*>(shown); picker && !picked) {
                picked = true;
                picker->ports->selectRow(2);
                picker->addressList->setText(QStringLiteral("1,3,9"));
                picker->accept();
            } else if (auto* window = qobject_cast<WatchWindow*>(shown)) {
                // The title is read before closing; it shows which port the picker handed on.
                // Closing the window is what lets RunCommand return.
                watched = window->windowTitle();
                window->close();
            }
        }
    });
    user.start(20);
    const int exitCode = RunCommand(RunWatch, {QStringLiteral("orvale"), QStringLiteral("watch")});
    QVERIFY(picked);
    QCOMPARE(watched, QStringLiteral("orvale watch: COM3"));
    // Only a usage error or a port that could not be opened would mean that the picked values were
    // not usable; other exit codes are accepted.
    QVERIFY2(exitCode != ExitUsage && exitCode != ExitPort, qPrintable(QString::number(exitCode)));
    // Beside the port map, which the map's XDG_CONFIG_HOME holds while it lasts.
    const QSettings settings(map.Folder() + QStringLiteral("/../watch.conf"), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("port")).toString(), QStringLiteral("COM3"));
    QCOMPARE(settings.value(QStringLiteral("addresses")).toString(), QStringLiteral("1,3,9"));
    // No --every given: the slot is made to hold three sensors' default timeouts.
    QCOMPARE(settings.value(QStringLiteral("every")).toString(), DurationText(3 * DefaultTimeout));
}

// Supplies `main` with the application object the widgets need, and runs the slots. The moc output
// is included below because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestWatchWindow)
#include "tst_watchwindow.moc"
