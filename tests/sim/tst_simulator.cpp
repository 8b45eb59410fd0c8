#include "Simulator.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

namespace fs = std::filesystem;
using namespace orvale;
using Clock = Simulator::Clock;

namespace {

const Clock::time_point Start = Clock::time_point{} + std::chrono::hours(1);

QByteArray Hex(std::span<const std::uint8_t> bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
        .toHex(' ')
        .toUpper();
}

Frame Bytes(const QByteArray& hex) {
    const QByteArray raw = QByteArray::fromHex(hex);
    return Frame(raw.begin(), raw.end());
}

// A line whose devices are made-up paths and whose writes are kept with the time the test
// has set. With a devices folder, a device is a file there while the line is open, numbered
// as the kernel numbers pseudo-terminals: the lowest number free.
class RecordingLine : public SimLine {
public:
    fs::path Open() override {
        open = true;
        ++opened;
        if (devices.empty())
            return "/nonexistent/pts/" + std::to_string(opened);
        int number = 1;
        while (fs::exists(devices / std::to_string(number)))
            ++number;
        device = devices / std::to_string(number);
        QFile(QString::fromStdString(device.string())).open(QIODevice::WriteOnly);
        return device;
    }
    void Close() override {
        open = false;
        if (!device.empty())
            fs::remove(device);
        device.clear();
    }
    bool IsOpen() const override { return open; }
    ssize_t Write(std::span<const std::uint8_t> bytes) override {
        if (full) {
            errno = EAGAIN;
            return -1;
        }
        writes << QString("%1: %2").arg(Ms(now)).arg(QString::fromLatin1(Hex(bytes)));
        return ssize_t(bytes.size());
    }

    void Reset() {
        now = Start;
        open = full = false;
        opened = 0;
        devices.clear();
        device.clear();
        writes.clear();
    }

    static qint64 Ms(Clock::time_point time) {
        return std::chrono::duration_cast<milliseconds>(time - Start).count();
    }

    Clock::time_point now = Start;
    bool open = false;
    bool full = false;
    int opened = 0;
    fs::path devices;
    fs::path device;
    QStringList writes;
};

} // namespace

class TestSimulator : public QObject {
    Q_OBJECT

private slots:
    void init();

    void dropsAndReturnsOnItsSchedule();
    void signalTogglesTheLine();
    void aDeadLinkNeverBlocksTheLine_data();
    void aDeadLinkNeverBlocksTheLine();
    void answersWhenDueAndSkipsAQuietPartialRequest();
    void sendsNoiseAtTheLineRate();
    void severalSensorsAnswerTheirOwnAddress_data();
    void severalSensorsAnswerTheirOwnAddress();
    void everySensorAnswersAddressZeroInTurn();
    void everySensorDrawsItsOwnFaults();
    void replaysTheRecordedAnswersAtTheirOffsets_data();
    void replaysTheRecordedAnswersAtTheirOffsets();
    void replayLosesWhatFallsDueWhileTheLineIsDown();

private:
    // Runs the simulator's clock from `now` to `until`, waking whenever it asks to.
    void RunUntil(Clock::time_point until);
    void Make(const QStringList& arguments);
    QString Link() const { return QFile::symLinkTarget(QString::fromStdString(link.string())); }

    std::unique_ptr<QTemporaryDir> folder;
    fs::path link;
    SimOptions options;
    RecordingLine line;
    QStringList announced;
    QStringList logged;
    std::unique_ptr<Simulator> simulator;
};

void TestSimulator::init() {
    simulator.reset();
    folder = std::make_unique<QTemporaryDir>();
    link = fs::path(folder->path().toStdString()) / "com3";
    line.Reset();
    announced.clear();
    logged.clear();
}

void TestSimulator::Make(const QStringList& arguments) {
    simulator.reset();
    line.now = Start;
    line.writes.clear();
    options =
        ParseOptions(QStringList{"--as", "COM3", "--seed", "1", "--no-line-pace"} + arguments);
    SimReport report{[this](const std::string& text) { announced << QString::fromStdString(text); },
                     [this](const std::string& text) {
                         logged << QString("%1: %2")
                                       .arg(RecordingLine::Ms(line.now))
                                       .arg(QString::fromStdString(text));
                     }};
    simulator = std::make_unique<Simulator>(options, link, line, report, Start);
    simulator->BringUp(Start);
}

void TestSimulator::RunUntil(Clock::time_point until) {
    while (const auto due = simulator->NextDue(line.now)) {
        if (*due > until)
            break;
        line.now = std::max(line.now, *due);
        simulator->DoWhatIsDue(line.now);
    }
    line.now = until;
}

void TestSimulator::dropsAndReturnsOnItsSchedule() {
    Make({"--drop-after", "300", "--return-after", "200"});
    QCOMPARE(announced, QStringList{"COM3 is /nonexistent/pts/1 (link " +
                                    QString::fromStdString(link.string()) + ")"});
    QCOMPARE(RecordingLine::Ms(*simulator->NextDue(Start)), 300);
    RunUntil(Start + milliseconds(299));
    QVERIFY(line.open);
    RunUntil(Start + milliseconds(499));
    QVERIFY(!line.open);
    QVERIFY(fs::is_symlink(link) && !fs::exists(link)); // leads nowhere, not to the host
    QCOMPARE(logged, QStringList{"300: line dropped, back in 200 ms"});
    RunUntil(Start + milliseconds(500));
    QVERIFY(line.open);
    QCOMPARE(announced.size(), 2);
    QVERIFY(announced.last().startsWith("COM3 is /nonexistent/pts/2 "));
    QCOMPARE(Link(), "/nonexistent/pts/2");
    // The next drop counts from the return.
    QCOMPARE(RecordingLine::Ms(*simulator->NextDue(line.now)), 800);
}

void TestSimulator::signalTogglesTheLine() {
    Make({});
    QVERIFY(!simulator->NextDue(Start));
    simulator->ToggleLine(Start);
    QVERIFY(!line.open);
    QCOMPARE(logged, QStringList{"0: line dropped, back on SIGUSR1"});
    QVERIFY(!simulator->NextDue(Start));
    simulator->ToggleLine(Start);
    QVERIFY(line.open);
    QCOMPARE(Link(), "/nonexistent/pts/2");
}

void TestSimulator::aDeadLinkNeverBlocksTheLine_data() {
    QTest::addColumn<QStringList>("heldAtStart");
    QTest::addColumn<QString>("deadLinkTarget");
    QTest::addColumn<QStringList>("takenWhileDown");
    QTest::addColumn<QString>("deviceAfterReturn");
    // The dead link names the very number the line's device gets.
    QTest::newRow("same number at the start") << QStringList{"1"} << "2" << QStringList{} << "2";
    // Put back at the drop, the dead link would lead to someone else's device at the return.
    QTest::newRow("its number taken while down")
        << QStringList{"1"} << "3" << QStringList{"2", "3"} << "4";
}

void TestSimulator::aDeadLinkNeverBlocksTheLine() {
    QFETCH(QStringList, heldAtStart);
    QFETCH(QString, deadLinkTarget);
    QFETCH(QStringList, takenWhileDown);
    QFETCH(QString, deviceAfterReturn);
    line.devices = fs::path(folder->path().toStdString()) / "pts";
    fs::create_directory(line.devices);
    const auto hold = [&](const QStringList& numbers) {
        for (const QString& number : numbers)
            QFile(QString::fromStdString((line.devices / number.toStdString()).string()))
                .open(QIODevice::WriteOnly);
    };
    const fs::path deadTarget = line.devices / deadLinkTarget.toStdString();
    hold(heldAtStart);
    fs::create_symlink(deadTarget, link);

    Make({});
    QVERIFY(line.open);
    QCOMPARE(fs::read_symlink(link), line.device);
    simulator->ToggleLine(Start);
    QCOMPARE(fs::read_symlink(link), fs::path("com3.unplugged"));
    hold(takenWhileDown);
    simulator->ToggleLine(Start);
    QVERIFY(line.open);
    QCOMPARE(fs::read_symlink(link), line.devices / deviceAfterReturn.toStdString());
    simulator.reset();
    QCOMPARE(fs::read_symlink(link), deadTarget); // the link it stood in for is back
}

void TestSimulator::answersWhenDueAndSkipsAQuietPartialRequest() {
    Make({});
    const Frame request = Bytes("B5010025");
    simulator->Receive(std::span(request).first(2), Start);
    RunUntil(Start + milliseconds(99));
    QVERIFY(logged.isEmpty());
    RunUntil(Start + milliseconds(100));
    QCOMPARE(logged, QStringList{"100: <- B5 01 (incomplete, skipped)"});

    logged.clear();
    simulator->Receive(request, line.now);
    QCOMPARE(RecordingLine::Ms(*simulator->NextDue(line.now)), 110);
    RunUntil(Start + milliseconds(200));
    QCOMPARE(line.writes, QStringList{"110: B5 01 03 A5 32 01 F4 F7"});
    QCOMPARE(logged, (QStringList{"100: <- B5 01 00 25", "110: -> B5 01 03 A5 32 01 F4 F7"}));

    line.full = true;
    simulator->Receive(request, line.now);
    RunUntil(Start + milliseconds(300));
    QVERIFY(logged.last().startsWith("210: -x B5 01 03 A5 "));
    QVERIFY(logged.last().endsWith(" (not sent: " + QString(std::strerror(EAGAIN)) + ")"));
}

void TestSimulator::sendsNoiseAtTheLineRate() {
    Make({"--noise"});
    QCOMPARE(logged, QStringList{"0: noise: random bytes at 1920 bytes/s"});
    QCOMPARE(simulator->NextDue(Start), Start + Simulator::NoiseStep);
    RunUntil(Start + milliseconds(1000));
    qsizetype sent = 0;
    for (const QString& write : line.writes)
        sent += (write.size() - write.indexOf(": ") - 1) / 3;
    QCOMPARE(sent, Simulator::LineBytesPerSecond);
}

void TestSimulator::severalSensorsAnswerTheirOwnAddress_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<QString>("log");

    QTest::newRow("the first") << QByteArray("B5010025")
                               << QStringList{"10: B5 01 03 A5 32 01 F4 F7"} << "0: <- B5 01 00 25";
    QTest::newRow("the last, with its own level")
        << QByteArray("B5090025") << QStringList{"10: B5 09 03 A5 05 00 34 35"}
        << "0: <- B5 09 00 25";
    QTest::newRow("none of them") << QByteArray("B5050025") << QStringList{}
                                  << "0: <- B5 05 00 25 (for address 5, none of these sensors)";
}

void TestSimulator::severalSensorsAnswerTheirOwnAddress() {
    QFETCH(QByteArray, request);
    QFETCH(QStringList, writes);
    QFETCH(QString, log);
    Make({"--address", "1,3,9"});
    simulator->Receive(Bytes(request), Start);
    RunUntil(Start + std::chrono::seconds(1));
    QCOMPARE(line.writes, writes);
    QCOMPARE(logged.first(), log);
}

void TestSimulator::everySensorAnswersAddressZeroInTurn() {
    // Split answers too: each sensor's second part comes before the next sensor's first.
    Make({"--address", "3,1", "--split", "1"});
    simulator->Receive(Bytes("B5000025"), Start);
    RunUntil(Start + std::chrono::seconds(1));
    QCOMPARE(line.writes, (QStringList{"10: B5 03 03 A5", "70: 32 01 F4 F7", "70: B5 01 03 A5",
                                       "130: 50 03 24 77"}));

    Make({"--address", "1,3"});
    simulator->Receive(Bytes("B5000025"), Start);
    RunUntil(Start + std::chrono::seconds(1));
    QCOMPARE(line.writes,
             (QStringList{"10: B5 01 03 A5 32 01 F4 F7", "10: B5 03 03 A5 50 03 24 77"}));
}

void TestSimulator::everySensorDrawsItsOwnFaults() {
    Make({"--address", "1,3", "--silence", "0.5"});
    QString silent[2];
    for (int i = 0; i < 40; ++i) {
        logged.clear();
        simulator->Receive(Bytes("B5000025"), line.now);
        for (int sensor = 0; sensor < 2; ++sensor)
            silent[sensor] +=
                logged.first().contains(QString("sensor %1: silence").arg(sensor * 2 + 1)) ? 's'
                                                                                           : 'a';
        RunUntil(line.now + std::chrono::seconds(1));
    }
    QVERIFY2(silent[0] != silent[1], qPrintable(silent[0]));
    QVERIFY(silent[0].count('s') > 5 && silent[1].count('s') > 5);

    // The first sensor draws as a single one does.
    Make({"--silence", "0.5"});
    QString single;
    for (int i = 0; i < 40; ++i) {
        logged.clear();
        simulator->Receive(Bytes("B5010025"), line.now);
        single += logged.first().contains("silence") ? 's' : 'a';
        RunUntil(line.now + std::chrono::seconds(1));
    }
    QCOMPARE(single, silent[0]);
}

namespace {

// Two sensors polled by turns, with what poll records besides answers, and a clock set back
// after the line came back.
const QByteArray ReplayedRun =
    R"({"time":"2026-12-15T09:30:00.000+01:00","address":1,"result":"ok","answer":"B5 01 03 A5 32 01 0A 3B"}
{"time":"2026-12-15T09:30:01.000+01:00","address":3,"result":"no answer","answer":""}
{"time":"2026-12-15T09:30:01.500+01:00","address":3,"result":"check error","answer":"B5 03 03 A5 32 00 1A 00"}
{"time":"2026-12-15T09:30:02.000+01:00","address":null,"result":"line lost","answer":""}
{"time":"2026-12-15T09:30:01.900+01:00","address":1,"result":"ok","answer":"B5 01 03 A5 33 01 0A 3B"}
{"time":"2026-12-15T09:30:04.000+01:00","address":1,"result":"sensor fault","answer":"B5 01 03 A5 FE 00 1A FE"}
)";

const QStringList ReplayedAnswers{"B5 01 03 A5 32 01 0A 3B", "B5 03 03 A5 32 00 1A 00",
                                  "B5 01 03 A5 33 01 0A 3B", "B5 01 03 A5 FE 00 1A FE"};

} // namespace

void TestSimulator::replaysTheRecordedAnswersAtTheirOffsets_data() {
    QTest::addColumn<QStringList>("speed");
    QTest::addColumn<QList<int>>("offsets"); // of the answers, from the first request
    QTest::newRow("as recorded") << QStringList{} << QList<int>{0, 1500, 2000, 4000};
    QTest::newRow("ten times as fast")
        << QStringList{"--speed", "10"} << QList<int>{0, 150, 200, 400};
    QTest::newRow("half as fast") << QStringList{"--speed", "0.5"}
                                  << QList<int>{0, 3000, 4000, 8000};
}

// Nothing goes out before a client asks: a pseudo-terminal's first reader flushes what is
// waiting. Then the answers go out at their times, whatever is asked meanwhile.
void TestSimulator::replaysTheRecordedAnswersAtTheirOffsets() {
    QFETCH(QStringList, speed);
    QFETCH(QList<int>, offsets);
    const QString recording = folder->filePath("run.jsonl");
    QFile file(recording);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(ReplayedRun) == ReplayedRun.size());
    file.close();
    Make(QStringList{"--replay", recording} + speed);
    QVERIFY(options.replaySkipped.isEmpty());
    RunUntil(Start + std::chrono::seconds(5));
    simulator->DoWhatIsDue(line.now); // woken for something else
    QVERIFY(line.writes.isEmpty());

    const int first = 5000;
    simulator->Receive(Bytes("B5010025"), line.now);
    RunUntil(line.now + milliseconds(100));
    simulator->Receive(Bytes("B5030025"), line.now);
    RunUntil(Start + std::chrono::seconds(30));
    QStringList expected;
    for (qsizetype i = 0; i < offsets.size(); ++i)
        expected << QString("%1: %2").arg(first + offsets[i]).arg(ReplayedAnswers[i]);
    QCOMPARE(line.writes, expected);
    QCOMPARE(logged.first(), "5000: replay: 4 answers from now");
    QVERIFY(logged.contains("5100: <- B5 03 00 25 (replaying, not answered)"));
    QVERIFY(logged.contains(QString("%1: -> B5 03 03 A5 32 00 1A 00 (recorded 09:30:01.500, "
                                    "address 3, check error)")
                                .arg(first + offsets[1])));
    QVERIFY(!simulator->NextDue(line.now));
}

void TestSimulator::replayLosesWhatFallsDueWhileTheLineIsDown() {
    const QString recording = folder->filePath("run.jsonl");
    QFile file(recording);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(ReplayedRun) == ReplayedRun.size());
    file.close();
    Make({"--replay", recording});
    simulator->Receive(Bytes("B5010025"), Start);
    RunUntil(Start + milliseconds(1000));
    simulator->ToggleLine(line.now);
    RunUntil(Start + milliseconds(2500));
    simulator->ToggleLine(line.now);
    RunUntil(Start + std::chrono::seconds(10));
    QCOMPARE(line.writes,
             (QStringList{"0: B5 01 03 A5 32 01 0A 3B", "4000: B5 01 03 A5 FE 00 1A FE"}));
    QVERIFY(logged.contains("1500: -x B5 03 03 A5 32 00 1A 00 (recorded 09:30:01.500, address 3, "
                            "check error, not sent: the line is down)"));
    QVERIFY(logged.contains("2000: -x B5 01 03 A5 33 01 0A 3B (recorded 09:30:01.900, address 1, "
                            "not sent: the line is down)"));
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
