#include "link/PortMap.h"
#include "sim/OutgoingLine.h"
#include "sim/RequestReader.h"
#include "sim/SimOptions.h"
#include "sim/SimulatedSensor.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace fs = std::filesystem;
using namespace orvale;

Q_DECLARE_METATYPE(FaultRates)
Q_DECLARE_METATYPE(std::vector<Transmission>)

namespace {

bool WriteText(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

Frame Bytes(const QByteArray& hex) {
    const QByteArray raw = QByteArray::fromHex(hex);
    return Frame(raw.begin(), raw.end());
}

QByteArray Hex(const Frame& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
        .toHex(' ')
        .toUpper();
}

// Pieces as "R:<hex>" for a request and "S:<hex>" for skipped bytes, joined by " | ".
QByteArray Shown(const std::vector<RequestReader::Piece>& pieces) {
    QByteArrayList shown;
    for (const auto& piece : pieces)
        shown << (piece.kind == RequestReader::Piece::Kind::Request ? "R:" : "S:") +
                     Hex(piece.bytes);
    return shown.join(" | ");
}

// Writes as "<ms>: <hex>", joined by " | ".
QByteArray Shown(const Response& response) {
    QByteArrayList shown;
    for (const auto& transmission : response.transmissions)
        shown << QByteArray::number(qint64(transmission.after.count())) + ": " +
                     Hex(transmission.bytes);
    return shown.join(" | ");
}

SensorConfig Config(FaultRates faults = {}, int address = 1, int capacity = 1000) {
    SensorConfig config;
    config.address = address;
    config.capacityLitres = capacity;
    config.faults = faults;
    config.seed = 7;
    return config;
}

using LineClock = OutgoingLine::Clock;
const LineClock::time_point RequestTime = LineClock::time_point{} + std::chrono::hours(1);

qint64 Microseconds(LineClock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time - RequestTime).count();
}

QString Shown(const OutgoingLine::Piece& piece, LineClock::time_point now) {
    return QString("%1:%2%3")
        .arg(Microseconds(now))
        .arg(piece.bytes.size())
        .arg(piece.completes ? "." : "");
}

// The writes of answers all asked at RequestTime, as "<µs after it>:<bytes>", a point ending a
// transmission; the loop wakes exactly when the line says.
QString Writes(bool paced, const QList<std::vector<Transmission>>& answers) {
    OutgoingLine line(paced);
    for (const auto& answer : answers)
        line.Add(RequestTime, answer);
    QStringList writes;
    while (const auto due = line.NextDue()) {
        while (const auto piece = line.Take(*due))
            writes << Shown(*piece, *due);
    }
    return writes.join(' ');
}

Transmission Part(int afterMs, int size) {
    return {milliseconds(afterMs), Frame(std::size_t(size), 0xB5), ""};
}

constexpr QByteArrayView FillingAnswerAtStart = "B5 01 03 A5 32 01 F4 F7";

} // namespace

class TestSensorSim : public QObject {
    Q_OBJECT

private slots:
    void readsRequests_data();
    void readsRequests();
    void readsRequestsByteByByte();
    void quietLineSkipsFalseStartAndFindsHiddenRequest();

    void answers_data();
    void answers();
    void levelDrifts_data();
    void levelDrifts();
    void ignoresOtherAddress();

    void injectsFault_data();
    void injectsFault();
    void garbageComesApartBeforeAnswer();
    void faultRateIsDrawnFromSeed();

    void pacesTheLine_data();
    void pacesTheLine();
    void lateWakeUpCatchesUpAndFailedWriteDropsAnswer();

    void linkName_data();
    void linkName();
    void portMapFolderFollowsEnvironment();
    void registersAndReplacesOnlyDeadLinks();
    void unregistersOnlyItsOwnLink();

    void parsesOptions();
    void helpNamesOnlyRealOptions();
    void readsAddresses_data();
    void readsAddresses();
    void eachSensorHasItsOwnLevel();
    void heldOrMovingLevel_data();
    void heldOrMovingLevel();
    void readsRate_data();
    void readsRate();
    void refusesOption_data();
    void refusesOption();
    void readsTheRecordingToReplay();
};

void TestSensorSim::readsRequests_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("pieces");

    QTest::newRow("filling") << QByteArray("B5010025") << QByteArray("R:B5 01 00 25");
    QTest::newRow("measurement, settings")
        << QByteArray("B5000021B5FE0022") << QByteArray("R:B5 00 00 21 | R:B5 FE 00 22");
    QTest::newRow("parameter list")
        << QByteArray("B501032F01030A0B") << QByteArray("R:B5 01 03 2F 01 03 0A 0B");
    QTest::newRow("empty parameter list")
        << QByteArray("B501002F00") << QByteArray("R:B5 01 00 2F 00");
    QTest::newRow("garbage, then resync")
        << QByteArray("0011FFB5010025") << QByteArray("S:00 11 FF | R:B5 01 00 25");
    QTest::newRow("start byte twice")
        << QByteArray("B5B5010025") << QByteArray("S:B5 | R:B5 01 00 25");
    QTest::newRow("answer of another sensor")
        << QByteArray("B50103A5320000321122B5010021")
        << QByteArray("S:B5 01 03 A5 32 00 00 32 11 22 | R:B5 01 00 21");
    QTest::newRow("parameter list, wrong check")
        << QByteArray("B501012F0100B5010025") << QByteArray("S:B5 01 01 2F 01 00 | R:B5 01 00 25");
    QTest::newRow("filling with a data count")
        << QByteArray("B5010125B5010025") << QByteArray("S:B5 01 01 25 | R:B5 01 00 25");
    QTest::newRow("command never sent")
        << QByteArray("B501002AB5010025") << QByteArray("S:B5 01 00 2A | R:B5 01 00 25");
    QTest::newRow("more parameters than there are")
        << QByteArray("B5011A2FB5010025") << QByteArray("S:B5 01 1A 2F | R:B5 01 00 25");
    QTest::newRow("incomplete, waits") << QByteArray("00B501032F0103") << QByteArray("S:00");
}

void TestSensorSim::readsRequests() {
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, pieces);
    RequestReader reader;
    QCOMPARE(Shown(reader.Feed(Bytes(line))), pieces);
}

void TestSensorSim::readsRequestsByteByByte() {
    RequestReader reader;
    std::vector<RequestReader::Piece> pieces;
    for (const std::uint8_t byte : Bytes("77B501032F01030A0BB5010025")) {
        for (auto& piece : reader.Feed({&byte, 1}))
            pieces.push_back(piece);
    }
    QCOMPARE(Shown(pieces), "S:77 | R:B5 01 03 2F 01 03 0A 0B | R:B5 01 00 25");
    QVERIFY(!reader.HasPending());
}

void TestSensorSim::quietLineSkipsFalseStartAndFindsHiddenRequest() {
    RequestReader reader;
    // A false start byte announces 16 data bytes, so the real request behind it waits.
    QCOMPARE(Shown(reader.Feed(Bytes("B500102FB5010025"))), "");
    QVERIFY(reader.HasPending());
    QCOMPARE(Shown(reader.DropPending()), "S:B5 00 10 2F | R:B5 01 00 25");
    QVERIFY(!reader.HasPending());
}

void TestSensorSim::answers_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("filling") << QByteArray("B5010025") << FillingAnswerAtStart.toByteArray();
    QTest::newRow("filling, any address")
        << QByteArray("B5000025") << FillingAnswerAtStart.toByteArray();
    QTest::newRow("measurement data")
        << QByteArray("B5010021")
        << QByteArray("B5 01 10 A1 01 00 04 E2 02 00 13 88 03 00 00 D7 04 00 20 9E FF");
    QTest::newRow("settings")
        << QByteArray("B5010022")
        << QByteArray("B5 01 10 A2 0A 00 00 01 0B 00 03 E8 0C 00 09 C4 0E 00 2E E0 EF");
    QTest::newRow("parameter list, request order, unknown number")
        << QByteArray("B501032F0A01191B")
        << QByteArray("B5 01 0C AF 0A 00 00 01 01 00 04 E2 19 00 00 00 FF");
    QTest::newRow("empty parameter list")
        << QByteArray("B501002F00") << QByteArray("B5 01 00 AF 00");
}

void TestSensorSim::answers() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    SimulatedSensor sensor(Config());
    const Response response = sensor.Respond(Bytes(request), milliseconds(0));
    QCOMPARE(Shown(response), "10: " + answer);
    QCOMPARE(response.requestNote, "");
    QCOMPARE(response.transmissions.front().note, "");
}

void TestSensorSim::levelDrifts_data() {
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("highest") << 150 << 1000 << QByteArray("B5 01 03 A5 5F 03 B6 FF");
    QTest::newRow("lowest") << 450 << 1000 << QByteArray("B5 01 03 A5 05 00 32 37");
    QTest::newRow("largest tank") << 150 << 65535 << QByteArray("B5 01 03 A5 5F F3 32 FF");
}

void TestSensorSim::levelDrifts() {
    QFETCH(int, seconds);
    QFETCH(int, capacity);
    QFETCH(QByteArray, answer);
    const SimulatedSensor sensor(Config({}, 1, capacity));
    QCOMPARE(Hex(sensor.FillingAnswer(std::chrono::seconds(seconds))), answer);
    // Slowly: a second later the filling has moved by one percent at most.
    const Frame now = sensor.FillingAnswer(milliseconds(60'000));
    const Frame later = sensor.FillingAnswer(milliseconds(61'000));
    QVERIFY(std::abs(int(now[4]) - int(later[4])) <= 1);
}

void TestSensorSim::ignoresOtherAddress() {
    SimulatedSensor sensor(Config({}, 7));
    const Response ignored = sensor.Respond(Bytes("B5010025"), milliseconds(0));
    QVERIFY(ignored.transmissions.empty());
    QCOMPARE(ignored.requestNote, "for address 1, not this sensor");
    QCOMPARE(Shown(sensor.Respond(Bytes("B5070025"), milliseconds(0))),
             "10: B5 07 03 A5 32 01 F4 F7");
}

void TestSensorSim::injectsFault_data() {
    QTest::addColumn<FaultRates>("faults");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("writes");
    QTest::addColumn<QString>("notes");

    const QByteArray filling = "B5010025";
    const QByteArray measurement = "B5010021";
    QTest::newRow("wrong check") << FaultRates{.wrongCheck = 1} << filling
                                 << QByteArray("10: B5 01 03 A5 32 01 F4 08") << "wrong check byte";
    QTest::newRow("line break") << FaultRates{.lineBreak = 1} << filling
                                << QByteArray("10: B5 01 03 A5 FF 00 00 FF") << "fault code FF";
    QTest::newRow("sensor fault") << FaultRates{.sensorFault = 1} << filling
                                  << QByteArray("10: B5 01 03 A5 FE 00 00 FE") << "fault code FE";
    QTest::newRow("fault codes only in filling answers")
        << FaultRates{.lineBreak = 1, .sensorFault = 1} << QByteArray("B501002F00")
        << QByteArray("10: B5 01 00 AF 00") << "";
    QTest::newRow("split") << FaultRates{.split = 1} << filling
                           << QByteArray("10: B5 01 03 A5 | 60: 32 01 F4 F7")
                           << "split 1/2 | split 2/2";
    QTest::newRow("merged") << FaultRates{.merged = 1} << filling
                            << QByteArray("10: B5 01 03 A5 32 01 F4 F7 B5 01 03 A5 32 01 F4 F7")
                            << "two answers back to back";
    QTest::newRow("wrong check, merged and split")
        << FaultRates{.wrongCheck = 1, .split = 1, .merged = 1} << QByteArray("B501012F0101")
        << QByteArray("10: B5 01 04 AF 01 00 04 E2 18 | 60: B5 01 04 AF 01 00 04 E2 18")
        << "wrong check byte, two answers back to back, split 1/2 | "
           "wrong check byte, two answers back to back, split 2/2";
    QTest::newRow("silence") << FaultRates{.silence = 1} << measurement << QByteArray() << "";
    QTest::newRow("no fault") << FaultRates{} << measurement
                              << QByteArray("10: B5 01 10 A1 01 00 04 E2 02 00 13 88 03 00 00 "
                                            "D7 04 00 20 9E FF")
                              << "";
}

void TestSensorSim::injectsFault() {
    QFETCH(FaultRates, faults);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, writes);
    QFETCH(QString, notes);
    SimulatedSensor sensor(Config(faults));
    const Response response = sensor.Respond(Bytes(request), milliseconds(0));
    QCOMPARE(Shown(response), writes);
    QStringList shownNotes;
    for (const auto& transmission : response.transmissions)
        shownNotes << QString::fromStdString(transmission.note);
    QCOMPARE(shownNotes.join(" | "), notes);
    QCOMPARE(response.requestNote.empty(), faults.silence == 0);
}

void TestSensorSim::garbageComesApartBeforeAnswer() {
    SimulatedSensor sensor(Config({.garbage = 1}));
    const Response response = sensor.Respond(Bytes("B5010025"), milliseconds(0));
    QCOMPARE(response.transmissions.size(), 2u);
    const Transmission& burst = response.transmissions[0];
    QCOMPARE(burst.after, milliseconds(10));
    QVERIFY(burst.bytes.size() >= 8 && burst.bytes.size() <= 32);
    QCOMPARE(burst.note, "garbage");
    QCOMPARE(response.transmissions[1].after, SplitPause);
    QCOMPARE(Hex(response.transmissions[1].bytes), FillingAnswerAtStart);
}

void TestSensorSim::faultRateIsDrawnFromSeed() {
    auto silences = [](std::uint32_t seed) {
        SensorConfig config = Config({.silence = 0.5});
        config.seed = seed;
        SimulatedSensor sensor(config);
        QString pattern;
        for (int i = 0; i < 200; ++i)
            pattern += sensor.Respond(Bytes("B5010025"), milliseconds(0)).transmissions.empty()
                           ? 's'
                           : 'a';
        return pattern;
    };
    const QString pattern = silences(11);
    QCOMPARE(silences(11), pattern);
    QVERIFY(silences(12) != pattern);
    QVERIFY(pattern.count('s') > 50 && pattern.count('a') > 50);
}

void TestSensorSim::pacesTheLine_data() {
    QTest::addColumn<bool>("paced");
    QTest::addColumn<QList<std::vector<Transmission>>>("answers");
    QTest::addColumn<QString>("writes");

    QTest::newRow("paced") << true << QList{std::vector{Part(10, 3)}} << "10000:1 10520:1 11041:1.";
    QTest::newRow("unpaced") << false << QList{std::vector{Part(10, 3)}} << "10000:3.";
    QTest::newRow("paced split: the pause follows the last byte")
        << true << QList{std::vector{Part(10, 2), Part(60, 2)}}
        << "10000:1 10520:1. 71041:1 71562:1.";
    QTest::newRow("unpaced split")
        << false << QList{std::vector{Part(10, 2), Part(60, 2)}} << "10000:2. 70000:2.";
    QTest::newRow("paced, two answers due together: one after the other")
        << true << QList{std::vector{Part(10, 3)}, std::vector{Part(10, 2)}}
        << "10000:1 10520:1 11041:1. 11562:1 12083:1.";
    QTest::newRow("unpaced, two answers due together")
        << false << QList{std::vector{Part(10, 3)}, std::vector{Part(10, 2)}}
        << "10000:3. 10000:2.";
    QTest::newRow("paced split: a later answer waits for the second part")
        << true << QList{std::vector{Part(10, 2), Part(60, 2)}, std::vector{Part(20, 2)}}
        << "10000:1 10520:1. 71041:1 71562:1. 72083:1 72604:1.";
    QTest::newRow("unpaced split: a later answer waits for the second part")
        << false << QList{std::vector{Part(10, 2), Part(60, 2)}, std::vector{Part(20, 2)}}
        << "10000:2. 70000:2. 70000:2.";
    QTest::newRow("paced, the later request first")
        << true << QList{std::vector{Part(20, 1)}, std::vector{Part(10, 1)}} << "10000:1. 20000:1.";
}

void TestSensorSim::pacesTheLine() {
    QFETCH(bool, paced);
    QFETCH(QList<std::vector<Transmission>>, answers);
    QFETCH(QString, writes);
    QCOMPARE(Writes(paced, answers), writes);
}

void TestSensorSim::lateWakeUpCatchesUpAndFailedWriteDropsAnswer() {
    OutgoingLine line(true);
    line.Add(RequestTime, {Part(10, 8), Part(60, 2)});
    QVERIFY(!line.Take(RequestTime + milliseconds(9)));
    // Two milliseconds late: the four bytes owed by then leave at once.
    const auto late = RequestTime + milliseconds(12);
    QCOMPARE(Shown(*line.Take(late), late), "12000:4");
    QVERIFY(!line.Take(late));
    QCOMPARE(Microseconds(*line.NextDue()), 12083);

    line.DropAnswer();
    QVERIFY(!line.NextDue());
    QVERIFY(!line.Take(RequestTime + std::chrono::seconds(1)));
}

void TestSensorSim::linkName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("link");

    QTest::newRow("COM1") << "COM1"
                          << "com1";
    QTest::newRow("mixed case") << "cOm14"
                                << "com14";
    QTest::newRow("beyond the probe") << "COM20"
                                      << "com20";
    QTest::newRow("zero") << "COM0"
                          << "";
    QTest::newRow("leading zero") << "COM01"
                                  << "";
    QTest::newRow("no number") << "COM"
                               << "";
    QTest::newRow("trailing text") << "COM1x"
                                   << "";
    QTest::newRow("device name") << "ttyUSB0"
                                 << "";
}

void TestSensorSim::linkName() {
    QFETCH(QString, name);
    QFETCH(QString, link);
    const auto linkName = PortLinkName(name.toStdString());
    QCOMPARE(QString::fromStdString(linkName.value_or("")), link);
}

void TestSensorSim::portMapFolderFollowsEnvironment() {
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", "/home/tester");
    qputenv("XDG_CONFIG_HOME", "/tmp/config");
    QCOMPARE(PortMapFolder(), fs::path("/tmp/config/orvale-monitor/ports"));
    qputenv("XDG_CONFIG_HOME", "relative");
    QCOMPARE(PortMapFolder(), fs::path("/home/tester/.config/orvale-monitor/ports"));
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(PortMapFolder(), fs::path("/home/tester/.config/orvale-monitor/ports"));
    qputenv("HOME", savedHome);
    if (!savedConfig.isNull())
        qputenv("XDG_CONFIG_HOME", savedConfig);
}

void TestSensorSim::registersAndReplacesOnlyDeadLinks() {
    QTemporaryDir temporary;
    const fs::path folder = fs::path(temporary.path().toStdString()) / "orvale-monitor" / "ports";
    const fs::path link = folder / "com1";
    // Nothing is opened: /dev/null stands for a live device, /dev/pts/0 is only a link target.
    const fs::path device = "/dev/pts/0";

    RegisterPort(link, device);
    QCOMPARE(fs::read_symlink(link), device);

    fs::remove(link);
    fs::create_symlink("/dev/no-such-adapter", link);
    RegisterPort(link, device);
    QCOMPARE(fs::read_symlink(link), device);

    fs::remove(link);
    fs::create_symlink("/dev/null", link);
    QVERIFY_THROWS_EXCEPTION(PortMapError, RegisterPort(link, device));
    QCOMPARE(fs::read_symlink(link), fs::path("/dev/null"));

    fs::remove(link);
    fs::create_directory(link);
    QVERIFY_THROWS_EXCEPTION(PortMapError, RegisterPort(link, device));
    QVERIFY(fs::is_directory(link));
    QCOMPARE(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

void TestSensorSim::unregistersOnlyItsOwnLink() {
    QTemporaryDir temporary;
    const fs::path link = fs::path(temporary.path().toStdString()) / "com2";
    fs::create_symlink("/dev/pts/98", link);
    QVERIFY(!UnregisterPort(link, "/dev/pts/99"));
    QVERIFY(fs::is_symlink(fs::symlink_status(link)));
    QVERIFY(UnregisterPort(link, "/dev/pts/98"));
    QVERIFY(!fs::exists(fs::symlink_status(link)));
    QVERIFY(!UnregisterPort(link, "/dev/pts/98"));
}

void TestSensorSim::parsesOptions() {
    const SimOptions defaults = ParseOptions({});
    QCOMPARE(defaults.comName, "COM1");
    QCOMPARE(defaults.addresses, std::vector{1});
    QCOMPARE(defaults.sensor.replyDelay, milliseconds(10));
    QVERIFY(defaults.linePace);
    QVERIFY(!defaults.help && !defaults.version);

    const SimOptions options =
        ParseOptions({"--as=com3", "--address", "7", "--split", "0.25", "--seed", "5",
                      "--unsolicited", "30", "--noise", "--no-line-pace", "--version"});
    QCOMPARE(options.comName, "com3");
    QCOMPARE(options.addresses, std::vector{7});
    QCOMPARE(options.sensor.faults.split, 0.25);
    QCOMPARE(options.sensor.seed, 5u);
    QCOMPARE(options.unsolicitedEvery, std::optional(milliseconds(30)));
    QVERIFY(options.noise);
    QVERIFY(!options.linePace);
    QVERIFY(options.version);

    const SimOptions timed =
        ParseOptions({"--reply-delay", "0", "--drop-after", "2m", "--return-after", "1500"});
    QCOMPARE(timed.sensor.replyDelay, milliseconds(0));
    QCOMPARE(timed.dropAfter, std::optional(milliseconds(120'000)));
    QCOMPARE(timed.returnAfter, std::optional(milliseconds(1500)));
}

void TestSensorSim::helpNamesOnlyRealOptions() {
    QTemporaryDir folder;
    const QString recording = folder.filePath("run.csv");
    QVERIFY(WriteText(recording, "time,address,result,answer\r\n"
                                 "2026-12-15T09:30:00.000Z,1,ok,B5 01 03 A5 32 01 0A 3B\r\n"));
    const QString help = HelpText();
    const QRegularExpression optionAndValue("^  (--[a-z-]+)( <[A-Za-z]+>)?",
                                            QRegularExpression::MultilineOption);
    int options = 0;
    for (const auto& match : optionAndValue.globalMatch(help)) {
        QStringList arguments{match.captured(1)};
        if (match.captured(1) == "--replay")
            arguments << recording;
        else if (match.captured(1) == "--speed")
            arguments << "1"
                      << "--replay" << recording;
        else if (match.captured(1) == "--level-rate")
            arguments << "1"
                      << "--level"
                      << "50";
        else if (!match.captured(2).isEmpty())
            arguments << (match.captured(1) == "--as" ? "COM2" : "1");
        try {
            (void)ParseOptions(arguments);
        } catch (const UsageError& error) {
            QFAIL(error.what());
        }
        ++options;
    }
    QCOMPARE(options, 23);
}

void TestSensorSim::readsAddresses_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("addresses");
    QTest::addColumn<QString>("message"); // of a refusal

    QTest::newRow("one") << "254" << QList{254} << "";
    QTest::newRow("list, in its order") << "9,1,3" << QList{9, 1, 3} << "";
    QTest::newRow("range") << "1-4" << QList{1, 2, 3, 4} << "";
    QTest::newRow("list and range") << "7,2-3" << QList{7, 2, 3} << "";
    QTest::newRow("range of one") << "5-5" << QList{5} << "";
    const QString list = "--address wants an address from 1 to 254, or a list such as 1,3,9 or "
                         "1-5, not ";
    QTest::newRow("empty item") << "1,,3" << QList<int>{} << list + "'1,,3'";
    QTest::newRow("trailing comma") << "1," << QList<int>{} << list + "'1,'";
    QTest::newRow("open range") << "3-" << QList<int>{} << list + "'3-'";
    QTest::newRow("negative") << "-3" << QList<int>{} << list + "'-3'";
    QTest::newRow("falling range")
        << "1,5-2" << QList<int>{} << "--address: the range 5-2 runs backwards; write 2-5";
    QTest::newRow("address 0 in a list") << "1,0" << QList<int>{} << list + "'1,0'";
    QTest::newRow("address 0 in a range") << "0-2" << QList<int>{} << list + "'0-2'";
    QTest::newRow("beyond 254 in a range") << "250-255" << QList<int>{} << list + "'250-255'";
    QTest::newRow("blanks") << "1, 3 - 4" << QList{1, 3, 4} << "";
    QTest::newRow("twice") << "1-3,2" << QList<int>{} << "--address names 2 twice";
}

void TestSensorSim::readsAddresses() {
    QFETCH(QString, text);
    QFETCH(QList<int>, addresses);
    QFETCH(QString, message);
    try {
        const SimOptions options = ParseOptions({"--address", text});
        QCOMPARE(QList<int>(options.addresses.begin(), options.addresses.end()), addresses);
        QVERIFY2(message.isEmpty(), "accepted");
    } catch (const UsageError& error) {
        QCOMPARE(error.Message(), message);
    }
}

void TestSensorSim::eachSensorHasItsOwnLevel() {
    SimOptions options = ParseOptions({"--seed", "5"});
    const SensorConfig single = SensorConfigs(options).front();
    QCOMPARE(single.seed, 5u);
    QCOMPARE(single.levelPhase, 0.0);

    options.addresses = {4, 2, 8};
    const auto several = SensorConfigs(options);
    QCOMPARE(several.size(), 3u);
    QStringList answers;
    for (const SensorConfig& config : several)
        answers << Hex(SimulatedSensor(config).FillingAnswer(milliseconds(0)));
    // 50 %, 80 % and 5 % of 1000 litres.
    QCOMPARE(answers, (QStringList{"B5 04 03 A5 32 01 F4 F7", "B5 02 03 A5 50 03 24 77",
                                   "B5 08 03 A5 05 00 34 35"}));
}

void TestSensorSim::heldOrMovingLevel_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QList<int>>("percent"); // of each sensor

    QTest::newRow("held") << QStringList{"--level", "42.4"} << 0 << QList<int>{42};
    QTest::newRow("held later") << QStringList{"--level", "42.4"} << 600 << QList<int>{42};
    QTest::newRow("rising") << QStringList{"--level", "50", "--level-rate", "2"} << 90
                            << QList<int>{53};
    QTest::newRow("falling") << QStringList{"--level", "50", "--level-rate", "-0.5"} << 240
                             << QList<int>{48};
    QTest::newRow("stops at empty")
        << QStringList{"--level", "1", "--level-rate", "-1"} << 600 << QList<int>{0};
    QTest::newRow("stops at full")
        << QStringList{"--level", "99", "--level-rate", "+30"} << 600 << QList<int>{100};
    QTest::newRow("one for all") << QStringList{"--address", "1,2", "--level", "70"} << 0
                                 << QList<int>{70, 70};
    QTest::newRow("one for each") << QStringList{"--address", "1,2", "--level", "20,80"} << 0
                                  << QList<int>{20, 80};
}

void TestSensorSim::heldOrMovingLevel() {
    QFETCH(QStringList, arguments);
    QFETCH(int, seconds);
    QFETCH(QList<int>, percent);
    QList<int> answered;
    for (const SensorConfig& config : SensorConfigs(ParseOptions(arguments)))
        answered << SimulatedSensor(config).FillingAnswer(std::chrono::seconds(seconds))[4];
    QCOMPARE(answered, percent);
}

void TestSensorSim::readsRate_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("rate"); // -1: refused

    QTest::newRow("zero") << "0" << 0.0;
    QTest::newRow("one") << "1" << 1.0;
    QTest::newRow("quarter") << "0.25" << 0.25;
    QTest::newRow("one with zeros") << "1.000" << 1.0;
    QTest::newRow("leading zeros") << "00.5" << 0.5;
    QTest::newRow("hex") << "0x1" << -1.0;
    QTest::newRow("hex float") << "0x0.8p0" << -1.0;
    QTest::newRow("leading blank") << " 0.5" << -1.0;
    QTest::newRow("trailing blank") << "0.5 " << -1.0;
    QTest::newRow("exponent") << "1e0" << -1.0;
    QTest::newRow("small exponent") << "5e-1" << -1.0;
    QTest::newRow("nan") << "nan" << -1.0;
    QTest::newRow("infinity") << "inf" << -1.0;
    QTest::newRow("minus zero") << "-0" << -1.0;
    QTest::newRow("plus sign") << "+0.5" << -1.0;
    QTest::newRow("no leading digit") << ".5" << -1.0;
    QTest::newRow("no trailing digit") << "1." << -1.0;
    QTest::newRow("decimal comma") << "0,5" << -1.0;
    QTest::newRow("above one") << "1.5" << -1.0;
    QTest::newRow("just above one") << "1.0000001" << -1.0;
    QTest::newRow("two points") << "0.2.5" << -1.0;
    QTest::newRow("empty") << "" << -1.0;
    QTest::newRow("trailing text") << "0.5x" << -1.0;
}

void TestSensorSim::readsRate() {
    QFETCH(QString, text);
    QFETCH(double, rate);
    const QString expected = "--garbage wants a rate, a plain decimal from 0 to 1 such as 0.25, "
                             "not '" +
                             text + "'";
    try {
        const SimOptions options = ParseOptions({"--garbage=" + text});
        QCOMPARE(options.sensor.faults.garbage, rate);
    } catch (const UsageError& error) {
        QCOMPARE(rate, -1.0);
        QCOMPARE(QString::fromUtf8(error.what()), expected);
    }
}

void TestSensorSim::refusesOption_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown") << QStringList{"--fast"} << "'fast'";
    QTest::newRow("single dash") << QStringList{"-as", "COM2"} << "a, s";
    QTest::newRow("no value") << QStringList{"--address"} << "'--address'";
    QTest::newRow("value on a switch") << QStringList{"--noise=1"} << "'--noise'";
    QTest::newRow("argument") << QStringList{"COM2"} << "unexpected argument 'COM2'";
    QTest::newRow("after end of options")
        << QStringList{"--", "--noise"} << "unexpected argument '--noise'";
    QTest::newRow("address 0") << QStringList{"--address", "0"}
                               << "--address wants an address from 1 to 254, or a list such as "
                                  "1,3,9 or 1-5, not '0'";
    QTest::newRow("address with sign") << QStringList{"--address", "+7"}
                                       << "--address wants an address from 1 to 254, or a list "
                                          "such as 1,3,9 or 1-5, not '+7'";
    QTest::newRow("device name") << QStringList{"--as", "ttyS0"}
                                 << "--as wants a COM name such as COM1, not 'ttyS0'";
    QTest::newRow("interval 0") << QStringList{"--drop-after", "0"}
                                << "--drop-after wants a duration such as 300ms, 1s, 10m or 2h "
                                   "(a bare number is milliseconds), from 1ms to 24h, not '0'";
    QTest::newRow("interval beyond a day")
        << QStringList{"--return-after", "25h"} << "from 1ms to 24h, not '25h'";
    QTest::newRow("reply delay beyond 10 s") << QStringList{"--reply-delay", "11s"}
                                             << "--reply-delay wants a duration such as 300ms, "
                                                "1s, 10m or 2h (a bare number is milliseconds), "
                                                "from 0ms to 10s, not '11s'";
    QTest::newRow("level above full")
        << QStringList{"--level", "100.5"}
        << "--level wants a filling in percent from 0 to 100 such as 42.5, not '100.5'";
    QTest::newRow("levels not one for each")
        << QStringList{"--address", "1-3", "--level", "20,80"}
        << "--level gives 2 levels for 3 addresses; give one for all or one for each";
    QTest::newRow("level rate alone")
        << QStringList{"--level-rate", "2"} << "--level-rate goes only with --level";
    QTest::newRow("level rate not a number")
        << QStringList{"--level", "5", "--level-rate", "fast"}
        << "--level-rate wants percent per minute from -6000 to 6000 such as 2 or -0.5, not 'fast'";
    QTest::newRow("level with replay")
        << QStringList{"--replay", "x.csv", "--level", "5"} << "--level does not go with --replay";
    QTest::newRow("capacity 0") << QStringList{"--capacity", "0"}
                                << "--capacity wants a whole number from 1 to 65535, not '0'";
    QTest::newRow("speed without replay")
        << QStringList{"--speed", "10"} << "--speed goes only with --replay";
    const QString missing = "/nonexistent/run.jsonl";
    const QString speed = "--speed wants a plain decimal from 0.01 to 3600 such as 10, not ";
    QTest::newRow("speed 0") << QStringList{"--replay", missing, "--speed", "0"} << speed + "'0'";
    QTest::newRow("speed max") << QStringList{"--replay", missing, "--speed", "max"}
                               << speed + "'max'";
    QTest::newRow("speed beyond 3600")
        << QStringList{"--replay", missing, "--speed", "3600.5"} << speed + "'3600.5'";
    QTest::newRow("fault with replay")
        << QStringList{"--replay", missing, "--silence", "0.5"}
        << "--silence does not go with --replay, which sends only what was recorded";
    QTest::newRow("address with replay")
        << QStringList{"--address", "3", "--replay", missing} << "--address does not go with";
    QTest::newRow("missing recording")
        << QStringList{"--replay", missing} << "cannot read /nonexistent/run.jsonl";
    QTest::newRow("seed beyond 32 bits")
        << QStringList{"--seed", "4294967296"}
        << "--seed wants a whole number from 0 to 4294967295, not '4294967296'";
}

void TestSensorSim::refusesOption() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    try {
        (void)ParseOptions(arguments);
        QFAIL("no error");
    } catch (const UsageError& error) {
        QVERIFY2(error.Message().contains(message), error.what());
    }
}

// A recording's answers, with the lines that are no record named; one with nothing to send is
// refused.
void TestSensorSim::readsTheRecordingToReplay() {
    QTemporaryDir folder;
    const QString recording = folder.filePath("run.csv");
    QVERIFY(WriteText(recording, "time,address,result,answer\r\n"
                                 "2026-12-15T09:30:00.000Z,1,ok,B5 01 03 A5 32 01 0A 3B\r\n"
                                 "2026-12-15T09:30:00.500Z,1,no answer,\r\n"
                                 "broken\r\n"
                                 "2026-12-15T09:30:01.000Z,1,ok,B5 01 03 A5 33 01 0A 3B\r\n"));
    const SimOptions options = ParseOptions({"--replay", recording, "--speed", "4"});
    QCOMPARE(options.replay.size(), 2u);
    QCOMPARE(options.replay[1].offset, milliseconds(250));
    QCOMPARE(options.replay[1].bytes, (Frame{0xB5, 0x01, 0x03, 0xA5, 0x33, 0x01, 0x0A, 0x3B}));
    QCOMPARE(options.replaySkipped, QStringList{"line 4: 1 fields where the header has 4"});

    const QString silent = folder.filePath("silent.csv");
    QVERIFY(WriteText(silent, "time,address,result,answer\r\n"
                              "2026-12-15T09:30:00.500Z,1,no answer,\r\n"));
    try {
        (void)ParseOptions({"--replay", silent});
        QFAIL("no error");
    } catch (const UsageError& error) {
        QCOMPARE(error.Message(), Quoted(silent) + " holds no answer to replay");
    }
}

QTEST_GUILESS_MAIN(TestSensorSim)
#include "tst_sensorsim.moc"
