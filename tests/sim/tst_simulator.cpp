/*
 * Checks a Simulator without waiting for real time: the tests hand it each time point, and a fake
 * line keeps what it would have sent. Make builds a simulator at Start and brings its line up,
 * Receive feeds it requests, and RunUntil moves the clock from one due time to the next. The tests
 * then compare the writes and the log, both stamped in milliseconds since Start, and where the
 * link leads. The clock, line_.now, is shared by RunUntil, the line and the log, so it has to be
 * set before the simulator is called, or the stamps are wrong.
 */
#include "sim/Simulator.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

namespace fs = std::filesystem;
using namespace orvale;
using Clock = Simulator::Clock;

namespace {

const Clock::time_point Start = Clock::time_point{} + std::chrono::hours(1);

// Gives upper-case pairs split by single spaces, the form the log uses, so writes and log lines
// can be compared with the same text: the bytes B5 01 become "B5 01".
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
        // Counted before use, so the first made-up device is number 1 and the one after a return
        // is number 2. The tests tell the two openings apart by it.
        ++opened;
        if (devices.empty())
            return "/nonexistent/pts/" + std::to_string(opened);
        // With files 1, 2 and 3 there, the loop stops at 4. A number freed by Close can be given
        // out again at the next Open.
        int number = 1;
        while (fs::exists(devices / std::to_string(number)))
            ++number;
        device = devices / std::to_string(number);
        // Creating the file is what takes the number. The QFile is a temporary, closed at the end
        // of the statement, and the empty file stays until Close.
        QFile(QString::fromStdString(device.string())).open(QIODevice::WriteOnly);
        return device;
    }
    void Close() override {
        open = false;
        // Empty for a made-up path and after an earlier Close, so a second Close removes nothing.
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
        // Write gets no time, so the stamp comes from now. A write is taken whole or, when full is
        // set, refused; a partial one is not imitated.
        writes << QString("%1: %2").arg(Ms(now)).arg(QString::fromLatin1(Hex(bytes)));
        return ssize_t(bytes.size());
    }

    // Clears the devices folder too: otherwise the next test would look for its devices in a
    // folder that init has already replaced.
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

// Qt Test calls init before each test function and each data row, so no row sees what an earlier
// one logged or wrote.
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
    QString Link() const { return QFile::symLinkTarget(QString::fromStdString(link_.string())); }

    std::unique_ptr<QTemporaryDir> folder_;
    fs::path link_;
    SimOptions options_;
    RecordingLine line_;
    QStringList announced_;
    QStringList logged_;
    // Declared last and therefore destroyed first: its destructor puts a replaced link back in
    // folder_, and its report writes to logged_ and announced_, so these have to outlive it.
    std::unique_ptr<Simulator> simulator_;
};

void TestSimulator::init() {
    // The old simulator goes before the folder its link is in, since its destructor may still
    // change that link.
    simulator_.reset();
    folder_ = std::make_unique<QTemporaryDir>();
    link_ = fs::path(folder_->path().toStdString()) / "com3";
    line_.Reset();
    announced_.clear();
    logged_.clear();
}

// Can be called again within a test for a fresh simulator on a clock set back to Start. The writes
// are cleared, but logged_ and announced_ go on from before, so a test that reads the log after a
// second call has to clear it itself.
void TestSimulator::Make(const QStringList& arguments) {
    simulator_.reset();
    line_.now = Start;
    line_.writes.clear();
    // The fixed seed makes the random faults the same in each simulator built with the same
    // arguments, which everySensorDrawsItsOwnFaults needs to compare two of them.
    options_ =
        ParseOptions(QStringList{"--as", "COM3", "--seed", "1", "--no-line-pace"} + arguments);
    SimReport report{
        [this](const std::string& text) { announced_ << QString::fromStdString(text); },
        [this](const std::string& text) {
            logged_ << QString("%1: %2")
                           .arg(RecordingLine::Ms(line_.now))
                           .arg(QString::fromStdString(text));
        }};
    simulator_ = std::make_unique<Simulator>(options_, link_, line_, report, Start);
    simulator_->BringUp(Start);
}

void TestSimulator::RunUntil(Clock::time_point until) {
    // Ends when nothing is due or the next due time is after until. A due time equal to until is
    // still handled: with a drop at 300, until 299 leaves the line up and until 300 drops it.
    while (const auto due = simulator_->NextDue(line_.now)) {
        if (*due > until)
            break;
        // The clock does not go back if something is overdue. It is set before DoWhatIsDue, since
        // the line and the log take their stamps from it.
        line_.now = std::max(line_.now, *due);
        simulator_->DoWhatIsDue(line_.now);
    }
    line_.now = until;
}

void TestSimulator::dropsAndReturnsOnItsSchedule() {
    Make({"--drop-after", "300", "--return-after", "200"});
    QCOMPARE(announced_, QStringList{"COM3 is /nonexistent/pts/1 (link " +
                                     QString::fromStdString(link_.string()) + ")"});
    QCOMPARE(RecordingLine::Ms(*simulator_->NextDue(Start)), 300);
    RunUntil(Start + milliseconds(299));
    QVERIFY(line_.open);
    // Passes the drop at 300 and stops one millisecond before the return at 300 + 200 = 500.
    RunUntil(Start + milliseconds(499));
    QVERIFY(!line_.open);
    QVERIFY(fs::is_symlink(link_) && !fs::exists(link_)); // leads nowhere, not to the host
    QCOMPARE(logged_, QStringList{"300: line dropped, back in 200 ms"});
    RunUntil(Start + milliseconds(500));
    QVERIFY(line_.open);
    QCOMPARE(announced_.size(), 2);
    QVERIFY(announced_.last().startsWith("COM3 is /nonexistent/pts/2 "));
    QCOMPARE(Link(), "/nonexistent/pts/2");
    // The next drop counts from the return.
    QCOMPARE(RecordingLine::Ms(*simulator_->NextDue(line_.now)), 800);
}

void TestSimulator::signalTogglesTheLine() {
    Make({});
    QVERIFY(!simulator_->NextDue(Start));
    simulator_->ToggleLine(Start);
    QVERIFY(!line_.open);
    QCOMPARE(logged_, QStringList{"0: line dropped, back on SIGUSR1"});
    QVERIFY(!simulator_->NextDue(Start));
    simulator_->ToggleLine(Start);
    QVERIFY(line_.open);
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
    line_.devices = fs::path(folder_->path().toStdString()) / "pts";
    fs::create_directory(line_.devices);
    const auto hold = [&](const QStringList& numbers) {
        for (const QString& number : numbers)
            QFile(QString::fromStdString((line_.devices / number.toStdString()).string()))
                .open(QIODevice::WriteOnly);
    };
    const fs::path deadTarget = line_.devices / deadLinkTarget.toStdString();
    hold(heldAtStart);
    fs::create_symlink(deadTarget, link_);

    Make({});
    QVERIFY(line_.open);
    QCOMPARE(fs::read_symlink(link_), line_.device);
    simulator_->ToggleLine(Start);
    // A name beside the link at which nothing exists. The old link is not put back at the drop but
    // when the simulator is destroyed, below.
    QCOMPARE(fs::read_symlink(link_), fs::path("com3.unplugged"));
    hold(takenWhileDown);
    simulator_->ToggleLine(Start);
    QVERIFY(line_.open);
    QCOMPARE(fs::read_symlink(link_), line_.devices / deviceAfterReturn.toStdString());
    simulator_.reset();
    QCOMPARE(fs::read_symlink(link_), deadTarget); // the link it stood in for is back
}

void TestSimulator::answersWhenDueAndSkipsAQuietPartialRequest() {
    Make({});
    const Frame request = Bytes("B5010025");
    // Two of the four bytes of a request. When no more arrive they are held for 100 ms and then
    // dropped, so the full request below is read from its own first byte and not as the rest of
    // this one.
    simulator_->Receive(std::span(request).first(2), Start);
    RunUntil(Start + milliseconds(99));
    QVERIFY(logged_.isEmpty());
    RunUntil(Start + milliseconds(100));
    QCOMPARE(logged_, QStringList{"100: <- B5 01 (incomplete, skipped)"});

    logged_.clear();
    simulator_->Receive(request, line_.now);
    QCOMPARE(RecordingLine::Ms(*simulator_->NextDue(line_.now)), 110);
    RunUntil(Start + milliseconds(200));
    QCOMPARE(line_.writes, QStringList{"110: B5 01 03 A5 32 01 F4 F7"});
    QCOMPARE(logged_, (QStringList{"100: <- B5 01 00 25", "110: -> B5 01 03 A5 32 01 F4 F7"}));

    // The clock is now at 200, so the answer is tried at 210, 10 ms after the request. The refused
    // write is logged with -x and the text of errno.
    line_.full = true;
    simulator_->Receive(request, line_.now);
    RunUntil(Start + milliseconds(300));
    QVERIFY(logged_.last().startsWith("210: -x B5 01 03 A5 "));
    QVERIFY(logged_.last().endsWith(" (not sent: " + QString(std::strerror(EAGAIN)) + ")"));
}

void TestSimulator::sendsNoiseAtTheLineRate() {
    Make({"--noise"});
    QCOMPARE(logged_, QStringList{"0: noise: random bytes at 1920 bytes/s"});
    QCOMPARE(simulator_->NextDue(Start), Start + Simulator::NoiseStep);
    RunUntil(Start + milliseconds(1000));
    qsizetype sent = 0;
    // Counts bytes from the recorded text: after the colon each byte takes three characters, a
    // space and two digits. For "10: B5 01" that is (9 - 2 - 1) / 3 = 2.
    for (const QString& write : line_.writes)
        sent += (write.size() - write.indexOf(": ") - 1) / 3;
    // The steps have to add up to the rate exactly over one second, with nothing lost by rounding
    // the bytes of a step.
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
    simulator_->Receive(Bytes(request), Start);
    RunUntil(Start + std::chrono::seconds(1));
    QCOMPARE(line_.writes, writes);
    QCOMPARE(logged_.first(), log);
}

void TestSimulator::everySensorAnswersAddressZeroInTurn() {
    // Split answers too: each sensor's second part comes before the next sensor's first.
    Make({"--address", "3,1", "--split", "1"});
    // Address 0 is answered by each sensor in the order given to --address, so 3 comes before 1.
    // The values go with the place in that list: 32 01 is sent by sensor 3 here and by sensor 1
    // below.
    simulator_->Receive(Bytes("B5000025"), Start);
    RunUntil(Start + std::chrono::seconds(1));
    // Each second part follows 60 ms after its first. Sensor 1 starts at 70, when sensor 3 has
    // finished, so the parts of two answers do not mix on the line.
    QCOMPARE(line_.writes, (QStringList{"10: B5 03 03 A5", "70: 32 01 F4 F7", "70: B5 01 03 A5",
                                        "130: 50 03 24 77"}));

    Make({"--address", "1,3"});
    simulator_->Receive(Bytes("B5000025"), Start);
    RunUntil(Start + std::chrono::seconds(1));
    QCOMPARE(line_.writes,
             (QStringList{"10: B5 01 03 A5 32 01 F4 F7", "10: B5 03 03 A5 50 03 24 77"}));
}

void TestSimulator::everySensorDrawsItsOwnFaults() {
    Make({"--address", "1,3", "--silence", "0.5"});
    QString silent[2];
    for (int i = 0; i < 40; ++i) {
        // Cleared each round so that first() is the line for this request. Its faults are logged
        // during Receive, before an answer is due.
        logged_.clear();
        simulator_->Receive(Bytes("B5000025"), line_.now);
        for (int sensor = 0; sensor < 2; ++sensor)
            silent[sensor] +=
                logged_.first().contains(QString("sensor %1: silence").arg(sensor * 2 + 1)) ? 's'
                                                                                            : 'a';
        RunUntil(line_.now + std::chrono::seconds(1));
    }
    QVERIFY2(silent[0] != silent[1], qPrintable(silent[0]));
    QVERIFY(silent[0].count('s') > 5 && silent[1].count('s') > 5);

    // The first sensor draws as a single one does.
    Make({"--silence", "0.5"});
    QString single;
    for (int i = 0; i < 40; ++i) {
        logged_.clear();
        simulator_->Receive(Bytes("B5010025"), line_.now);
        single += logged_.first().contains("silence") ? 's' : 'a';
        RunUntil(line_.now + std::chrono::seconds(1));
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
    const QString recording = folder_->filePath("run.jsonl");
    QFile file(recording);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(ReplayedRun) == ReplayedRun.size());
    file.close();
    Make(QStringList{"--replay", recording} + speed);
    QVERIFY(options_.replaySkipped.isEmpty());
    RunUntil(Start + std::chrono::seconds(5));
    // A wake-up with nothing due must not start the replay.
    simulator_->DoWhatIsDue(line_.now); // woken for something else
    QVERIFY(line_.writes.isEmpty());

    const int first = 5000;
    // The first request sets the replay's zero at 5000. The one 100 ms later is logged, but it is
    // not answered and does not start the replay again.
    simulator_->Receive(Bytes("B5010025"), line_.now);
    RunUntil(line_.now + milliseconds(100));
    simulator_->Receive(Bytes("B5030025"), line_.now);
    RunUntil(Start + std::chrono::seconds(30));
    QStringList expected;
    for (qsizetype i = 0; i < offsets.size(); ++i)
        expected << QString("%1: %2").arg(first + offsets[i]).arg(ReplayedAnswers[i]);
    QCOMPARE(line_.writes, expected);
    QCOMPARE(logged_.first(), "5000: replay: 4 answers from now");
    QVERIFY(logged_.contains("5100: <- B5 03 00 25 (replaying, not answered)"));
    QVERIFY(logged_.contains(QString("%1: -> B5 03 03 A5 32 00 1A 00 (recorded 09:30:01.500, "
                                     "address 3, check error)")
                                 .arg(first + offsets[1])));
    QVERIFY(!simulator_->NextDue(line_.now));
}

void TestSimulator::replayLosesWhatFallsDueWhileTheLineIsDown() {
    const QString recording = folder_->filePath("run.jsonl");
    QFile file(recording);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(ReplayedRun) == ReplayedRun.size());
    file.close();
    Make({"--replay", recording});
    simulator_->Receive(Bytes("B5010025"), Start);
    RunUntil(Start + milliseconds(1000));
    // The line is down from 1000 to 2500. The answers due at 1500 and 2000 are logged with -x and
    // not sent late; the one at 4000 keeps its time.
    simulator_->ToggleLine(line_.now);
    RunUntil(Start + milliseconds(2500));
    simulator_->ToggleLine(line_.now);
    RunUntil(Start + std::chrono::seconds(10));
    QCOMPARE(line_.writes,
             (QStringList{"0: B5 01 03 A5 32 01 0A 3B", "4000: B5 01 03 A5 FE 00 1A FE"}));
    QVERIFY(logged_.contains("1500: -x B5 03 03 A5 32 00 1A 00 (recorded 09:30:01.500, address 3, "
                             "check error, not sent: the line is down)"));
    QVERIFY(logged_.contains("2000: -x B5 01 03 A5 33 01 0A 3B (recorded 09:30:01.900, address 1, "
                             "not sent: the line is down)"));
}

// Runs on a QCoreApplication, with no window system. The moc file is included because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
