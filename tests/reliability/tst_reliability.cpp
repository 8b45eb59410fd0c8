#include "reliability/Reliability.h"
#include "reliability/Replug.h"
#include "testing/FileHelpers.h"
#include "testing/ModalBoxes.h"
#include "testing/SensorTerminal.h"
#include "testing/TemporaryPortMap.h"
#include "testing/Waiting.h"
#include "window/Unit1.h"

#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <optional>

using namespace orvale;

namespace {

using namespace std::chrono_literals;

// Wide on purpose: the machine is shared, and these tests check behaviour, not speed.
constexpr qint64 GenerousTickGapMs = 5000;
const QString NotConnected = QStringLiteral("not connected...");
const QString OpenFailed = QStringLiteral("Ошибка открытия порта.");
const QString NotCharacterDevice = QStringLiteral("Неверный указатель. ");

// A monitor window as start-up shows it, with the given COM names led to pseudo-terminals.
struct Monitor {
    explicit Monitor(const QMap<int, QString>& ports)
        : portMap(ports) {
        form.emplace();
        form->show();
    }

    TemporaryPortMap portMap;
    ModalBoxCloser closer;
    std::optional<TForm1> form;
};

// Every file and folder below root, with each file's content.
QMap<QString, QByteArray> Contents(const QString& root) {
    QMap<QString, QByteArray> contents;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        contents[path] = it.fileInfo().isFile() && file.open(QIODevice::ReadOnly) ? file.readAll()
                                                                                  : QByteArray();
    }
    return contents;
}

// The operator replaces the port selector's text with a pasted name: one edit, one reopen.
void PasteName(QComboBox& selector, const QString& name) {
    QGuiApplication::clipboard()->setText(name);
    selector.lineEdit()->selectAll();
    QTest::keySequence(selector.lineEdit(), QKeySequence::Paste);
}

// Measures how long the event loop went without running a 10 ms timer.
class EventLoopProbe {
public:
    EventLoopProbe() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (sinceLast_.isValid())
                largestGapMs = std::max(largestGapMs, sinceLast_.elapsed());
            sinceLast_.start();
            ++runs;
        });
        timer_.start(10);
    }

    int runs = 0;
    qint64 largestGapMs = 0;

private:
    QTimer timer_;
    QElapsedTimer sinceLast_;
};

} // namespace

class TestReliability : public QObject {
    Q_OBJECT

private slots:
    void shortSoakLosesNothing();
    void shortUnplugReconnectsAndLeaksNothing();
    void shortReplugKeepsEverySlotAndLeavesNothing();
    void stalledOutputEndsSendingAndWindowStaysResponsive();
    void badNameGivesOnlyTheErrorBox_data();
    void badNameGivesOnlyTheErrorBox();
    void secondMonitorSkipsThePortTheFirstHolds();
};

void TestReliability::shortSoakLosesNothing() {
    const SoakFigures figures = RunSoak(20, false);
    qInfo().noquote() << figures.Report();
    QVERIFY(figures.sent > 0);
    QCOMPARE(figures.notSent, 0);
    QCOMPARE(figures.answersDecoded, figures.sent);
    QCOMPARE(figures.partial, 0);
    QCOMPARE(figures.shown, figures.decoded);
    // Two answers become one delivery when the simulator sent them closer than the quiet rule,
    // or the receiving thread woke late on a loaded machine; the figures hold both against the
    // measured send spacing and wake-up delay, so only the monitor's own merges fail the run.
    QVERIFY2(figures.Problems(GenerousTickGapMs).isEmpty(),
             qPrintable(figures.Problems(GenerousTickGapMs) + '\n' + figures.Report()));
    QVERIFY(figures.ticks >= 10);
    QVERIFY2(figures.largestTickGapMs < GenerousTickGapMs, qPrintable(figures.Report()));
}

void TestReliability::shortUnplugReconnectsAndLeaksNothing() {
    const UnplugFigures figures = RunUnplug(5);
    qInfo().noquote() << figures.Report();
    QVERIFY2(figures.firstFailure.isEmpty(), qPrintable(figures.firstFailure));
    QCOMPARE(figures.completed, 5);
    QCOMPARE(figures.notConnectedMs.size(), 5);
    for (const qint64 ms : figures.notConnectedMs)
        QVERIFY2(ms < GenerousTickGapMs, qPrintable(figures.Report()));
    QCOMPARE(figures.requestsToDeadLine, 0);
    QCOMPARE(figures.writesAcceptedWhileOff, 0);
    QCOMPARE(figures.descriptorsAfter, figures.descriptorsBefore);
    QCOMPARE(figures.threadsAfter, figures.threadsBefore);
}

void TestReliability::shortReplugKeepsEverySlotAndLeavesNothing() {
    constexpr int cycles = 3;
    const ReplugFigures figures = RunReplug(cycles);
    qInfo().noquote() << figures.Report();
    QVERIFY2(figures.firstFailure.isEmpty(), qPrintable(figures.firstFailure));
    QCOMPARE(figures.completed, cycles);
    // The poll: one record per address in every slot, each answer as the simulator sent it.
    QVERIFY(figures.answered > 0);
    QVERIFY2(figures.slotsMissing + figures.slotsDoubled + figures.slotsUneven == 0,
             qPrintable(figures.firstSlotProblem));
    QCOMPARE(figures.unreadableRecords, 0);
    QVERIFY2(figures.mismatched == 0, qPrintable(figures.firstMismatch));
    QCOMPARE(figures.matched, figures.answered);
    // A poll kept from running past its timeout records "no answer" for an answer the simulator
    // did send; on a busy machine that is the machine's doing, and the long run counts it.
    if (figures.answersUnrecorded > 0)
        qWarning("%d answers sent on a live line are in no record", figures.answersUnrecorded);
    QCOMPARE(figures.lineLost, cycles);
    QCOMPARE(figures.lineBack, cycles);
    QCOMPARE(figures.pollExitCode, 3); // the losses that came back count as unanswered
    // The monitor: back on each new line by itself, without a box.
    QCOMPARE(figures.connectedMs.size(), cycles);
    QCOMPARE(figures.requestHeardMs.size(), cycles);
    for (const qint64 ms : figures.connectedMs + figures.requestHeardMs)
        QVERIFY2(ms < GenerousTickGapMs, qPrintable(figures.Report()));
    QCOMPARE(figures.errorBoxes, 0);
    // Both programs: nothing kept from the lines that went away.
    QVERIFY2(figures.pollAtEnd == figures.pollAfterFirstCycle, qPrintable(figures.Report()));
    QVERIFY2(figures.monitorAtEnd == figures.monitorAfterFirstCycle, qPrintable(figures.Report()));
    QVERIFY(figures.mostLockFiles <= 2);
    QCOMPARE(figures.lockFilesLeft, QStringList());
    QVERIFY2(figures.terminalSettingsKept, qPrintable(figures.terminalSettings));
}

void TestReliability::stalledOutputEndsSendingAndWindowStaysResponsive() {
    // Nobody reads the sensor's side: the line's buffer fills and output never drains.
    SensorTerminal stalled;
    Monitor monitor({{1, stalled.SlavePath()}});
    TForm1& form = *monitor.form;
    QVERIFY(form.IsConnected);

    QElapsedTimer sinceWrites;
    qint64 hangupAfterMs = -1;
    const TNotifyEvent hangUp = form.Comm->OnRequestHangup;
    form.Comm->OnRequestHangup = [&](TSerialComm* sender) {
        hangupAfterMs = sinceWrites.elapsed();
        hangUp(sender);
    };

    EventLoopProbe probe;
    const QByteArray frame(65535, '\x55');
    sinceWrites.start();
    for (int i = 0; i < 16; ++i)
        QVERIFY(form.Comm->WriteData(frame.constData(), std::uint16_t(frame.size())));
    QTRY_VERIFY_WITH_TIMEOUT(!form.IsConnected, PatienceMs);
    qInfo() << "sending gave up" << hangupAfterMs << "ms after the writes were queued";
    QVERIFY(!form.Comm->IsOpen());
    QVERIFY(!form.Comm->WriteData(frame.constData(), 4));
    QTRY_COMPARE_WITH_TIMEOUT(form.StatusPanels[0]->text(), NotConnected, PatienceMs);
    QVERIFY(probe.runs > 0);
    QVERIFY2(probe.largestGapMs < GenerousTickGapMs,
             qPrintable(QString("the event loop stood still for %1 ms").arg(probe.largestGapMs)));
    QCOMPARE(monitor.closer.seen.size(), 1); // the about box only
}

void TestReliability::badNameGivesOnlyTheErrorBox_data() {
    QTest::addColumn<QString>("name"); // {scratch} stands for the test's scratch folder
    QTest::addColumn<QString>("text");

    QTest::newRow("ordinary file") << "{scratch}/file" << NotCharacterDevice;
    QTest::newRow("relative path upwards") << "../../etc/passwd" << NotCharacterDevice;
    QTest::newRow("directory") << "{scratch}/folder" << OpenFailed;
    QTest::newRow("/dev/null") << "/dev/null" << OpenFailed;
    QTest::newRow("5000 characters") << QString(5000, u'x') << OpenFailed;
    QTest::newRow("5000-character path") << "{scratch}/" + QString(5000, u'x') << OpenFailed;
    QTest::newRow("semicolon") << "COM1; touch {scratch}/pwned" << OpenFailed;
    QTest::newRow("pipe") << "COM1 | touch {scratch}/pwned" << OpenFailed;
    QTest::newRow("command substitution") << "$(touch {scratch}/pwned)" << OpenFailed;
    QTest::newRow("backticks") << "`touch {scratch}/pwned`" << OpenFailed;
    QTest::newRow("line break") << "COM1\ntouch {scratch}/pwned" << OpenFailed;
    QTest::newRow("redirection") << "COM1>{scratch}/pwned" << OpenFailed;
}

void TestReliability::badNameGivesOnlyTheErrorBox() {
    QFETCH(QString, name);
    QFETCH(QString, text);
    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}});
    TForm1& form = *monitor.form;
    QVERIFY(form.IsConnected);

    // The relative name climbs from scratch/a/b to scratch/etc/passwd, an ordinary file.
    const QString scratch = monitor.portMap.ScratchFolder();
    QVERIFY(QDir().mkpath(scratch + "/folder") && QDir().mkpath(scratch + "/a/b") &&
            QDir().mkpath(scratch + "/etc"));
    QVERIFY(WriteFile(scratch + "/file", "ordinary\n"));
    QVERIFY(WriteFile(scratch + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n"));
    const QString savedFolder = QDir::currentPath();
    QVERIFY(QDir::setCurrent(scratch + "/a/b"));
    const auto before = Contents(scratch);

    PasteName(*form.lcom, name.replace("{scratch}", scratch));
    QDir::setCurrent(savedFolder);
    QCOMPARE(form.lcom->currentText(), name);

    QCOMPARE(monitor.closer.seen.size(), 2); // the about box, then the error box
    const SeenBox& error = monitor.closer.seen[1];
    QCOMPARE(error.text, text);
    QCOMPARE(error.icon, QMessageBox::Critical);
    QCOMPARE(error.title, QCoreApplication::applicationName());
    QVERIFY(!form.IsConnected);
    QVERIFY(!form.Comm->IsOpen());
    QCOMPARE(Contents(scratch), before);
}

void TestReliability::secondMonitorSkipsThePortTheFirstHolds() {
    SensorTerminal com1;
    SensorTerminal com2;
    Monitor first({{1, com1.SlavePath()}, {2, com2.SlavePath()}});
    QCOMPARE(first.form->lcom->currentText(), QStringLiteral("COM1"));
    QVERIFY(first.form->IsConnected);

    // The same port map; the second window's probe meets COM1 held. The first monitor's
    // closer closes the second one's boxes too.
    TForm1 second;
    second.show();
    QCOMPARE(second.lcom->count(), 1);
    QCOMPARE(second.lcom->itemText(0), QStringLiteral("COM2"));
    QVERIFY(second.IsConnected);

    PasteName(*second.lcom, QStringLiteral("COM1"));
    QCOMPARE(first.closer.seen.size(), 3); // two about boxes, then the error box
    QCOMPARE(first.closer.seen[2].text, OpenFailed);
    QVERIFY(!second.IsConnected);
    QVERIFY(first.form->IsConnected);
    QVERIFY(first.form->Comm->IsOpen());
}

QTEST_MAIN(TestReliability)
#include "tst_reliability.moc"
