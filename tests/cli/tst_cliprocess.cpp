// orvale as its users run it: the real executable against the simulated sensor's process on a
// pseudo-terminal, in a temporary port map (no serial device of the host is ever opened).

#include "posix/UniqueFd.h"
#include "session/LineSession.h"
#include "testing/ChildSignals.h"
#include "testing/FileHelpers.h"
#include "testing/SensorTerminal.h"
#include "testing/SimulatorProcess.h"
#include "testing/TemporaryPortMap.h"
#include "testing/Waiting.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QTimeZone>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <numeric>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvale;

namespace {

constexpr int SensorAddress = 7;
// An answer comes within some 50 ms; the margin is for a busy machine.
const QString AnswerTimeout = QStringLiteral("1s");

struct Result {
    int exitCode = -1;
    QByteArray out;
    QString err;
};

// A disk that fills after `bytes`: writes beyond fail with EFBIG instead of a signal.
std::function<void()> FileSizeLimit(rlim_t bytes) {
    return [bytes] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
}

QList<QJsonObject> JsonRecords(const QByteArray& out) {
    QList<QJsonObject> records;
    for (const QByteArray& line : out.split('\n')) {
        if (!line.isEmpty())
            records << QJsonDocument::fromJson(line).object();
    }
    return records;
}

// Every line a whole JSON object, the last one too.
bool WholeJsonLines(const QByteArray& content) {
    if (content.isEmpty() || !content.endsWith('\n'))
        return false;
    for (const QByteArray& line : content.chopped(1).split('\n')) {
        if (!QJsonDocument::fromJson(line).isObject())
            return false;
    }
    return true;
}

QStringList Lines(const QByteArray& bytes) {
    QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Holds a device the way another serial program would: open and flock.
class Holder {
public:
    explicit Holder(const QString& device)
        : fd_(::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY)) {
        if (fd_.get() >= 0 && ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0)
            fd_.reset();
    }
    bool Holds() const { return fd_.get() >= 0; }

private:
    UniqueFd fd_;
};

// Sensors on a line under the test's own control: answers tank-filling requests for its
// addresses, logs each request, and can be unplugged and plugged in again under a new device.
class SensorLine {
public:
    explicit SensorLine(QList<int> answering)
        : answering_(std::move(answering))
        , terminal_(std::make_unique<SensorTerminal>())
        , spare_(std::make_unique<SensorTerminal>()) {
        serving_.setInterval(2);
        QObject::connect(&serving_, &QTimer::timeout, [this] { Serve(); });
        serving_.start();
    }

    [[nodiscard]] QString Device() const { return terminal_ ? terminal_->SlavePath() : QString(); }
    // The device the next Plug brings, already another one than the current.
    [[nodiscard]] QString NextDevice() const { return spare_->SlavePath(); }
    void Unplug() { terminal_.reset(); }
    void Plug() {
        terminal_ = std::exchange(spare_, std::make_unique<SensorTerminal>());
        pending_.clear();
    }
    [[nodiscard]] const QList<int>& Asked() const { return asked_; }
    // Unplugged within the quiet that ends the next answer, so that the answer and the hang-up
    // reach the program together.
    void UnplugAfterNextAnswer() { unplugAfterAnswer_ = true; }

private:
    void Serve() {
        if (!terminal_)
            return;
        pending_ += terminal_->ReceiveAvailable();
        while (pending_.size() >= 4) {
            if (std::uint8_t(pending_[0]) != 0xB5) {
                pending_.remove(0, 1);
                continue;
            }
            const auto address = std::uint8_t(pending_[1]);
            pending_.remove(0, 4);
            asked_ << address;
            QByteArray answer = QByteArray::fromHex("B50003A532010A3B"); // 50 %, 266 l
            answer[1] = char(address);
            if (!answering_.contains(address))
                continue;
            terminal_->Send(answer);
            if (std::exchange(unplugAfterAnswer_, false)) {
                QTimer::singleShot(5, [this] { Unplug(); });
                return;
            }
        }
    }

    QList<int> answering_;
    std::unique_ptr<SensorTerminal> terminal_;
    std::unique_ptr<SensorTerminal> spare_;
    QTimer serving_;
    QByteArray pending_;
    QList<int> asked_;
    bool unplugAfterAnswer_ = false;
};

QStringList Results(const QList<QJsonObject>& records) {
    QStringList results;
    for (const QJsonObject& record : records)
        results << record.value("result").toString();
    return results;
}

QDateTime Time(const QJsonObject& record) {
    return QDateTime::fromString(record.value("time").toString(), Qt::ISODateWithMs);
}

// What the tally at the end of a run says: the run's slots, each address's share of good
// answers and its counts by result (those not zero), and the line's (nothing: never lost).
struct Tally {
    int slotCount = -1;
    QMap<int, double> shares;
    QMap<int, QMap<QString, int>> counts;
    int lineLost = 0;
    double downSeconds = 0;
};

Tally TallyOf(const QString& err) {
    static const QRegularExpression run(
        QStringLiteral("^orvale: COM3: run \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d to "
                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d, (\\d+) slots$"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression address(
        QStringLiteral("^orvale: COM3: address (\\d+): (\\d+\\.\\d) % ok; (.*)$"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression count(QStringLiteral("^(\\d+) (.+)$"));
    static const QRegularExpression line(
        QStringLiteral("^orvale: COM3: line lost (\\d+) times?, down (\\d+\\.\\d) s$"),
        QRegularExpression::MultilineOption);
    Tally tally;
    if (const auto match = run.match(err); match.hasMatch())
        tally.slotCount = match.captured(1).toInt();
    for (auto match = address.globalMatch(err); match.hasNext();) {
        const auto each = match.next();
        tally.shares[each.captured(1).toInt()] = each.captured(2).toDouble();
        QMap<QString, int>& counts = tally.counts[each.captured(1).toInt()];
        for (const QString& part : each.captured(3).split(QStringLiteral(", "))) {
            const auto number = count.match(part);
            counts[number.captured(2)] = number.captured(1).toInt();
        }
    }
    if (const auto match = line.match(err); match.hasMatch()) {
        tally.lineLost = match.captured(1).toInt();
        tally.downSeconds = match.captured(2).toDouble();
    }
    return tally;
}

// The tally against the records of the run: every count of every address, the losses, and the
// time down where the records tell it (from each loss to the line's return).
void CheckTally(const QString& err, const QList<QJsonObject>& records, const QList<int>& addresses,
                bool downKnown = true) {
    const Tally tally = TallyOf(err);
    QCOMPARE(tally.counts.keys(), addresses);
    QMap<int, QMap<QString, int>> counted;
    int lost = 0;
    qint64 downMs = 0;
    QDateTime since;
    for (const QJsonObject& record : records) {
        const QString result = record.value("result").toString();
        if (result == u"line lost") {
            ++lost;
            since = Time(record);
        } else if (result == u"line back") {
            downMs += since.msecsTo(Time(record));
        } else {
            ++counted[record.value("address").toInt()][result];
        }
    }
    int slotCount = 0;
    for (const int address : addresses) {
        const QMap<QString, int>& said = tally.counts.value(address);
        const int records = std::accumulate(said.begin(), said.end(), 0);
        slotCount = std::max(slotCount, records);
        QCOMPARE(tally.shares.value(address), std::round(1000.0 * said.value("ok") / records) / 10);
        for (auto each = said.begin(); each != said.end(); ++each)
            QVERIFY2(counted.value(address).value(each.key()) == each.value(),
                     qPrintable(QStringLiteral("address %1, %2: %3\n%4")
                                    .arg(address)
                                    .arg(each.key())
                                    .arg(each.value())
                                    .arg(err)));
        // Only counts that are not zero, and nothing recorded that the tally leaves out.
        for (const int count : said)
            QVERIFY(count > 0);
        for (const QString& result : counted.value(address).keys())
            QVERIFY2(said.contains(result), qPrintable(result));
    }
    QCOMPARE(tally.slotCount, slotCount);
    QCOMPARE(tally.lineLost, lost);
    if (downKnown)
        QVERIFY2(std::abs(tally.downSeconds - double(downMs) / 1000) <= 0.05 + 1e-9,
                 qPrintable(QString::number(downMs) + u'\n' + err));
}

int ColourDistance(QRgb a, const QColor& b) {
    return std::abs(qRed(a) - b.red()) + std::abs(qGreen(a) - b.green()) +
           std::abs(qBlue(a) - b.blue());
}

// The rows of column x whose pixel has about the given colour.
QList<int> RowsOfColour(const QImage& image, int x, const QColor& colour) {
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        if (ColourDistance(image.pixel(x, y), colour) < 40)
            rows << y;
    }
    return rows;
}

} // namespace

class TestCliProcess : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sendsInEveryFormat_data();
    void sendsInEveryFormat();
    void sendsEveryCommand_data();
    void sendsEveryCommand();
    void simulatorFaultsShowInRecordsAndExitCode_data();
    void simulatorFaultsShowInRecordsAndExitCode();
    void lostLineKeepsTheRecordsSoFar();
    void badAnswerWinsOverMissingOne();
    void pollStopsAtCountAndDuration_data();
    void pollStopsAtCountAndDuration();
    void ctrlCStopsPollCleanly();
    void durationEndsAWaitingRequest();
    void reconnect_data();
    void reconnect();
    void reconnectKeepsToThePortMap_data();
    void reconnectKeepsToThePortMap();
    void hangUpWithAnAnswerEndsTheRun();
    void severalAddressesInTurn();
    void latencyIsTheSensorsNotTheQuietGap();
    void traceFileHoldsTheLinesBytes();
    void tallyAtTheEndMatchesTheRecords();
    void severalFramesInOneDelivery_data();
    void severalFramesInOneDelivery();
    void missedSlotsAreNotSentLate();
    void strayDeliveriesAreBounded();
    void outAppendsAndKeepsWhatWasShown();
    void outFormIsByNameScreenByFormat_data();
    void outFormIsByNameScreenByFormat();
    void outDashIsStandardOutput_data();
    void outDashIsStandardOutput();
    void fullOutputEndsTheRun_data();
    void fullOutputEndsTheRun();
    void closedStandardOutputEndsTheRunLikeCtrlC();
    void stuckOutputLeavesSigtermItsWay_data();
    void stuckOutputLeavesSigtermItsWay();
    void stalledOutputLeavesTheOtherEveryRecord_data();
    void stalledOutputLeavesTheOtherEveryRecord();
    void outThroughALinkIsLeftAloneWhenThePortFails();
    void scanFindsTheSensorAndNothingElse();
    void scanTellsWhatItFoundWhenStopped();
    void scanWithNobodyAnswering();
    void scanGivesTheAnsweringAddresses();
    void scanIgnoresTheRestOfASplitAnswer();
    void mapAndUnmap();
    void portsTellsEachNameItsDeviceAndState();
    void heldPortIsRefused();
    void badInput_data();
    void badInput();
    void plotDrawsTheLevelAndItsMarks();
    void plotWritesSvg();
    void plotOfAPollRecording();
    void plotRefusesWhatItCannotDraw_data();
    void plotRefusesWhatItCannotDraw();
    void plotReadsWhatPollWrites();
    void plotKeepsWhatExists();
    void plotSaysWhenItsProgramIsMissing();
    void windowProgramsOutsideADesktopSession();
    void plotSaysWhyItCannotWrite_data();
    void plotSaysWhyItCannotWrite();
    void plotTiesLitresToTheTank_data();
    void plotTiesLitresToTheTank();
    void plotTellsDatesAndASummary_data();
    void plotTellsDatesAndASummary();
    void plotDrawsALinePerAddress();
    void plotDrawsThePickedAddresses_data();
    void plotDrawsThePickedAddresses();
    void plotSumsUpEachSensorAndTheLine_data();
    void plotSumsUpEachSensorAndTheLine();
    void plotBreaksLinesAtOutagesAndGaps_data();
    void plotBreaksLinesAtOutagesAndGaps();
    void plotPutsRoundLitresOnTheTank_data();
    void plotPutsRoundLitresOnTheTank();
    void plotPutsMarksOnTheirSensorsLines();
    void plotDrawsEveryReadingAndNoLineAcrossAnOutage();
    void plotLeavesOutFarOffClocks();

private:
    void StartSensor(const QStringList& options, int address = SensorAddress);
    // Nothing of a run is left: no lock file, and the port opens again.
    void CheckPortReleased();
    Result Orvale(const QStringList& arguments, const std::function<void()>& inChild = {});
    void StartOrvale(QProcess& process, const QStringList& arguments,
                     const std::function<void()>& inChild = {});
    // Waits, serving the test's sensor lines, until the records so far satisfy done; false when
    // the program ended first or it took too long.
    bool WaitForRecords(QProcess& process, QByteArray& out,
                        const std::function<bool(const QList<QJsonObject>&)>& done);
    QString Scratch(const QString& name) const { return map_->ScratchFolder() + u'/' + name; }

    std::unique_ptr<TemporaryPortMap> map_;
    std::unique_ptr<QProcess> sensor_;
    QString sensorDevice_;
};

void TestCliProcess::init() {
    map_ = std::make_unique<TemporaryPortMap>();
    QVERIFY(map_->IsValid());
    const QString locks = Scratch(QStringLiteral("lock"));
    QVERIFY(QDir().mkpath(locks));
    qputenv("ORVALE_LOCK_DIR", locks.toLocal8Bit());
    qputenv("TZ", "UTC"); // a plot's labels are in local time: this makes them known
    sensor_.reset();
    sensorDevice_.clear();
}

void TestCliProcess::cleanup() {
    if (sensor_)
        StopSimulator(*sensor_);
    sensor_.reset();
    map_.reset();
}

// The simulated sensor as COM3, unpaced answers only where an option asks for them.
void TestCliProcess::StartSensor(const QStringList& options, int address) {
    QVERIFY(map_->Map(3, QString())); // a missing target: the simulator may replace the link
    QFile::remove(map_->Folder() + QStringLiteral("/com3"));
    sensor_ = std::make_unique<QProcess>();
    ResetSignalsInChild(*sensor_);
    QByteArray said;
    sensorDevice_ = StartSimulator(
        *sensor_,
        QStringList{"--as", "COM3", "--seed", "1", "--address", QString::number(address)} + options,
        said);
    QVERIFY2(!sensorDevice_.isEmpty(), sensor_->readAllStandardError().constData());
}

void TestCliProcess::StartOrvale(QProcess& process, const QStringList& arguments,
                                 const std::function<void()>& inChild) {
    ResetSignalsInChild(process, inChild);
    process.start(ORVALE_PATH, arguments);
    QVERIFY(process.waitForStarted(int(Patience.count())));
}

bool TestCliProcess::WaitForRecords(QProcess& process, QByteArray& out,
                                    const std::function<bool(const QList<QJsonObject>&)>& done) {
    bool satisfied = false;
    (void)orvale::WaitUntil([&] {
        out += process.readAllStandardOutput();
        satisfied = done(JsonRecords(out.left(out.lastIndexOf('\n') + 1)));
        return satisfied || process.state() == QProcess::NotRunning;
    });
    return satisfied;
}

Result TestCliProcess::Orvale(const QStringList& arguments, const std::function<void()>& inChild) {
    QProcess process;
    StartOrvale(process, arguments, inChild);
    Result result;
    if (!process.waitForFinished(int(std::chrono::milliseconds(std::chrono::minutes(3)).count()))) {
        process.kill(); // and read as killed, not as the exit code of a run that never ended
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

void TestCliProcess::sendsInEveryFormat_data() {
    QTest::addColumn<QString>("format");
    QTest::newRow("text") << "text";
    QTest::newRow("jsonl") << "jsonl";
    QTest::newRow("csv") << "csv";
}

void TestCliProcess::sendsInEveryFormat() {
    QFETCH(QString, format);
    StartSensor({});
    const Result result = Orvale({"send", "COM3", "--format", format, "--timeout", AnswerTimeout});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    if (format == u"text") {
        QCOMPARE(result.out.count('\n'), 1);
        static const QRegularExpression line(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) COM3 address "
            "0 "
            "filling: B5 07 03 A5( [0-9A-F]{2}){4} \\(\\d+\\.\\d ms\\) \\d+ % \\d+ l\n$");
        QVERIFY2(line.match(QString::fromUtf8(result.out)).hasMatch(), result.out.constData());
    } else if (format == u"jsonl") {
        const auto records = JsonRecords(result.out);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].value("result").toString(), QStringLiteral("ok"));
        QCOMPARE(records[0].value("request").toString(), QStringLiteral("B5 00 00 25"));
        QCOMPARE(records[0].value("answer_address").toInt(), SensorAddress);
        QCOMPARE(records[0].value("device").toString(), sensorDevice_);
    } else {
        const QStringList lines = Lines(result.out);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].startsWith("time,port,device,address,command,request,answer,result,"));
        const QStringList cells = lines[1].split(u',');
        QCOMPARE(cells.size(), lines[0].split(u',').size());
        QCOMPARE(cells[7], QStringLiteral("ok"));
        QCOMPARE(cells[23], QStringLiteral("right"));
    }
}

void TestCliProcess::sendsEveryCommand_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("commandCode");
    QTest::newRow("filling") << QStringList{"--command", "filling"} << "B5 07 00 25" << 5;
    QTest::newRow("measurements") << QStringList{"--command", "measurements"} << "B5 07 00 21" << 1;
    QTest::newRow("settings") << QStringList{"--command", "settings"} << "B5 07 00 22" << 2;
    QTest::newRow("parameters") << QStringList{"--command", "parameters", "--parameters", "10,1,3"}
                                << "B5 07 03 2F 01 03 0A 0B" << 15;
}

void TestCliProcess::sendsEveryCommand() {
    QFETCH(QStringList, options);
    QFETCH(QString, request);
    QFETCH(int, commandCode);
    StartSensor({});
    const Result result = Orvale(QStringList{"send", "COM3", "--address", "7", "--format", "jsonl",
                                             "--timeout", AnswerTimeout} +
                                 options);
    QCOMPARE(result.exitCode, 0);
    const auto records = JsonRecords(result.out);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].value("address").toInt(), SensorAddress);
    QCOMPARE(records[0].value("request").toString(), request);
    QCOMPARE(records[0].value("command_code").toInt(), commandCode);
    if (commandCode == 15) {
        static const QRegularExpression groups("^1=\\d+ 3=\\d+ 10=7$"); // 10: its own address
        QVERIFY2(groups.match(records[0].value("parameters").toString()).hasMatch(),
                 qPrintable(records[0].value("parameters").toString()));
    }
}

void TestCliProcess::simulatorFaultsShowInRecordsAndExitCode_data() {
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QVariantMap>("fields");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("none") << QStringList{} << "ok" << QVariantMap{{"check", "right"}} << 0;
    QTest::newRow("wrong check") << QStringList{"--wrong-check", "1"} << "check error"
                                 << QVariantMap{{"check", "wrong"}, {"fault", ""}} << 4;
    QTest::newRow("silence") << QStringList{"--silence", "1"} << "no answer"
                             << QVariantMap{{"answer", ""}, {"check", QVariant()}} << 3;
    QTest::newRow("sensor fault") << QStringList{"--sensor-fault", "1"} << "sensor fault"
                                  << QVariantMap{{"fault_code", 254},
                                                 {"fault", "Неисправность ДУЖ..."},
                                                 {"check", "right"}}
                                  << 4;
    QTest::newRow("line break") << QStringList{"--line-break", "1"} << "sensor fault"
                                << QVariantMap{{"fault_code", 255},
                                               {"fault", "Обрыв связи..."},
                                               {"check", "right"}}
                                << 4;
    // The first part is taken for the answer and fails its check; the rest answers nothing.
    QTest::newRow("split") << QStringList{"--split", "1"} << "check error"
                           << QVariantMap{{"check", "wrong"}} << 4;
}

void TestCliProcess::simulatorFaultsShowInRecordsAndExitCode() {
    QFETCH(QStringList, faults);
    QFETCH(QString, verdict);
    QFETCH(QVariantMap, fields);
    QFETCH(int, exitCode);
    StartSensor(faults);
    const Result result = Orvale({"poll", "COM3", "--count", "2", "--every", "1500ms", "--timeout",
                                  AnswerTimeout, "--format", "jsonl"});
    QCOMPARE(result.exitCode, exitCode);
    const auto records = JsonRecords(result.out);
    QCOMPARE(records.size(), 2);
    for (const QJsonObject& record : records) {
        QCOMPARE(record.value("result").toString(), verdict);
        for (auto field = fields.begin(); field != fields.end(); ++field)
            QCOMPARE(record.value(field.key()), QJsonValue::fromVariant(field.value()));
    }
    if (faults.contains("--split"))
        QVERIFY2(result.err.contains("bytes that answer no request"), qPrintable(result.err));
}

// Also the exit code's order: a lost line (2) wins over the bad answers before it (4).
void TestCliProcess::lostLineKeepsTheRecordsSoFar() {
    StartSensor({"--drop-after", "1200", "--wrong-check", "1"});
    // Standard output is no terminal: JSON Lines; the file is named .csv: CSV.
    const QString out = Scratch("lost.csv");
    const Result result =
        Orvale({"poll", "COM3", "--every", "200ms", "--timeout", "150ms", "--out", out});
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains("COM3 (" + sensorDevice_ + "): the line was lost"),
             qPrintable(result.err));
    const auto shown = JsonRecords(result.out);
    QVERIFY(shown.size() >= 2);
    QCOMPARE(shown.last().value("result").toString(), QStringLiteral("check error"));
    const QStringList kept = Lines(ReadAll(out));
    QCOMPARE(kept.size(), shown.size() + 1); // the header line
    QVERIFY(kept.last().contains(",check error,"));
}

void TestCliProcess::badAnswerWinsOverMissingOne() {
    StartSensor({"--silence", "0.5", "--wrong-check", "1"});
    const Result result = Orvale({"poll", "COM3", "--count", "8", "--every", "300ms", "--timeout",
                                  "250ms", "--format", "jsonl"});
    QStringList verdicts;
    for (const QJsonObject& record : JsonRecords(result.out))
        verdicts << record.value("result").toString();
    QVERIFY2(verdicts.contains("no answer") && verdicts.contains("check error"),
             qPrintable(verdicts.join(u',')));
    QCOMPARE(result.exitCode, 4);
}

void TestCliProcess::pollStopsAtCountAndDuration_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("least");
    QTest::addColumn<int>("most");
    QTest::newRow("count") << QStringList{"--count", "3", "--every", "100ms"} << 3 << 3;
    // Requests at 0, 0.4, 0.8 and 1.2 s; a busy machine may fit one fewer.
    QTest::newRow("duration") << QStringList{"--duration", "1500ms", "--every", "400"} << 3 << 4;
}

void TestCliProcess::pollStopsAtCountAndDuration() {
    QFETCH(QStringList, options);
    QFETCH(int, least);
    QFETCH(int, most);
    StartSensor({});
    const Result result =
        Orvale(QStringList{"poll", "COM3", "--format", "jsonl", "--timeout", "300ms"} + options);
    QCOMPARE(result.exitCode, 0);
    const auto records = JsonRecords(result.out);
    QVERIFY2(records.size() >= least && records.size() <= most,
             qPrintable(QString::number(records.size())));
}

void TestCliProcess::ctrlCStopsPollCleanly() {
    StartSensor({});
    QProcess poll;
    StartOrvale(poll, {"poll", "COM3", "--every", "100ms", "--format", "csv"});
    QByteArray out;
    QVERIFY(orvale::WaitUntil([&] {
        out += poll.readAllStandardOutput();
        return out.count('\n') >= 3;
    }));
    ::kill(pid_t(poll.processId()), SIGINT);
    QVERIFY(poll.waitForFinished(int(Patience.count())));
    out += poll.readAllStandardOutput();
    QCOMPARE(poll.exitStatus(), QProcess::NormalExit);
    QCOMPARE(poll.exitCode(), 0);
    QVERIFY(out.endsWith("\r\n"));
    for (const QString& line : Lines(out).mid(1))
        QVERIFY2(line.contains(",ok,"), qPrintable(line));
    // The port is free again: its lock and flock went with the program.
    QCOMPARE(Orvale({"send", "COM3", "--timeout", AnswerTimeout}).exitCode, 0);
}

// A request still waiting for its answer at the end of --duration gets none, as with Ctrl-C;
// with a 10-minute timeout the run would otherwise outlast the wait.
void TestCliProcess::durationEndsAWaitingRequest() {
    StartSensor({"--silence", "1"});
    QProcess poll;
    StartOrvale(poll,
                {"poll", "COM3", "--duration", "1s", "--timeout", "10m", "--format", "jsonl"});
    QVERIFY(orvale::WaitUntil([&] { return poll.state() == QProcess::NotRunning; }));
    QCOMPARE(poll.exitCode(), 0);
    QVERIFY(poll.readAllStandardOutput().isEmpty());
}

void TestCliProcess::reconnectKeepsToThePortMap_data() {
    QTest::addColumn<QString>("change"); // while the line is down
    QTest::addColumn<QString>("said");   // once, however often the port is tried
    QTest::newRow("link removed") << "remove"
                                  << "is gone; not /dev/ttyS2";
    QTest::newRow("link to a named pipe") << "fifo"
                                          << "not a character device (a named pipe)";
    // The pseudo-terminal's number taken by another terminal: the path stays, the device changes.
    QTest::newRow("another terminal behind the same link") << "reuse"
                                                           << "not opened again";
}

// While COM3 is down it is neither a serial device of the host nor whatever terminal a link left
// behind now leads to, and a refusal is told once; a link made anew brings the line back.
void TestCliProcess::reconnectKeepsToThePortMap() {
    QFETCH(QString, change);
    QFETCH(QString, said);
    SensorLine line({SensorAddress});
    const QString link = map_->Folder() + "/com3";
    const QString between = Scratch("terminal"); // a path a terminal is found under
    QVERIFY(QFile::link(line.Device(), between));
    QVERIFY(map_->Map(3, change == u"reuse" ? between : line.Device()));
    QProcess poll;
    StartOrvale(poll, {"poll", "COM3", "--address", "7", "--every", "200ms", "--timeout", "150ms",
                       "--format", "jsonl", "--reconnect"});
    QByteArray out;
    const auto atLeast = [](const QString& result, qsizetype count) {
        return [result, count](const QList<QJsonObject>& records) {
            return Results(records).count(result) >= count;
        };
    };
    QVERIFY(WaitForRecords(poll, out, atLeast("ok", 2)));
    line.Unplug();
    if (change == u"remove") {
        QVERIFY(QFile::remove(link));
    } else if (change == u"fifo") {
        QVERIFY(::mkfifo(QFile::encodeName(Scratch("fifo")).constData(), 0600) == 0);
        QVERIFY(map_->Map(3, Scratch("fifo")));
    } else {
        QVERIFY(QFile::remove(between));
        QVERIFY(QFile::link(line.NextDevice(), between));
        line.Plug();
    }
    // Three tries at least, a second apart.
    QVERIFY(WaitForRecords(poll, out, atLeast("no line", 4 * 1000 / 200)));
    QVERIFY(!Results(JsonRecords(out)).contains("line back"));
    if (change != u"reuse")
        line.Plug();
    QVERIFY(map_->Map(3, line.Device()));
    QVERIFY(WaitForRecords(poll, out, [](const QList<QJsonObject>& records) {
        const QStringList seen = Results(records);
        return seen.contains("line back") && seen.lastIndexOf("ok") > seen.indexOf("line back");
    }));
    ::kill(pid_t(poll.processId()), SIGINT);
    QVERIFY(poll.waitForFinished(int(Patience.count())));
    out += poll.readAllStandardOutput();
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(err.count(said) == 1, qPrintable(err));
    for (const QJsonObject& record : JsonRecords(out))
        QVERIFY2(!record.value("device").toString().startsWith("/dev/ttyS"), qPrintable(err));
}

void TestCliProcess::hangUpWithAnAnswerEndsTheRun() {
    SensorLine line({SensorAddress});
    QVERIFY(map_->Map(3, line.Device()));
    QProcess poll;
    StartOrvale(poll, {"poll", "COM3", "--address", "7", "--every", "300ms", "--format", "jsonl"});
    QByteArray out;
    QVERIFY(WaitForRecords(poll, out,
                           [](const QList<QJsonObject>& records) { return !records.isEmpty(); }));
    QVERIFY(map_->Map(3, QString()));
    line.UnplugAfterNextAnswer();
    QVERIFY2(orvale::WaitUntil([&] { return poll.state() == QProcess::NotRunning; }),
             "poll went on asking a lost line");
    QCOMPARE(poll.exitCode(), 2);
}

void TestCliProcess::reconnect_data() {
    QTest::addColumn<bool>("reconnect");
    QTest::addColumn<bool>("drop");
    QTest::addColumn<bool>("back");
    QTest::addColumn<QString>("results"); // the records' results, joined with |
    QTest::addColumn<int>("exitCode");
    QTest::newRow("no drop") << true << false << false << "^ok(\\|ok)+$" << 0;
    QTest::newRow("drop without --reconnect") << false << true << false << "^ok(\\|ok)+$" << 2;
    QTest::newRow("drop and back")
        << true << true << true << "^ok(\\|ok)+\\|line lost(\\|no line)+\\|line back(\\|ok)+$" << 3;
    QTest::newRow("down at the end")
        << true << true << false << "^ok(\\|ok)+\\|line lost(\\|no line)+$" << 2;
}

// The sensor's adapter is pulled out, and plugged in again under a new device; the run goes on
// with --reconnect and ends with Ctrl-C.
void TestCliProcess::reconnect() {
    QFETCH(bool, reconnect);
    QFETCH(bool, drop);
    QFETCH(bool, back);
    QFETCH(QString, results);
    QFETCH(int, exitCode);
    SensorLine line({SensorAddress});
    const QString before = line.Device();
    QVERIFY(map_->Map(3, before));
    QProcess poll;
    QStringList arguments{"poll",  "COM3",      "--address", "7",        "--every",
                          "200ms", "--timeout", "150ms",     "--format", "jsonl"};
    if (reconnect)
        arguments << "--reconnect";
    StartOrvale(poll, arguments);
    QByteArray out;
    const auto count = [](const QString& result) {
        return [result](const QList<QJsonObject>& records) {
            return Results(records).count(result) >= 2;
        };
    };
    QVERIFY(WaitForRecords(poll, out, count("ok")));
    if (drop) {
        QVERIFY(map_->Map(3, QString())); // gone from the port map while unplugged
        line.Unplug();
    }
    if (drop && reconnect)
        QVERIFY(WaitForRecords(poll, out, count("no line")));
    if (drop && !reconnect) // the loss ends the run
        QVERIFY(orvale::WaitUntil([&] { return poll.state() == QProcess::NotRunning; }));
    if (back) {
        QVERIFY(map_->Map(3, line.NextDevice()));
        line.Plug();
        QVERIFY(WaitForRecords(poll, out, [](const QList<QJsonObject>& records) {
            const QStringList seen = Results(records);
            return seen.lastIndexOf("ok") > seen.indexOf("line back") + 1 &&
                   seen.contains("line back");
        }));
    }
    if (!drop)
        QVERIFY(WaitForRecords(poll, out, count("ok")));
    if (poll.state() != QProcess::NotRunning) {
        ::kill(pid_t(poll.processId()), SIGINT);
        QVERIFY(poll.waitForFinished(int(Patience.count())));
    }
    out += poll.readAllStandardOutput();
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QCOMPARE(poll.exitStatus(), QProcess::NormalExit);
    QCOMPARE(poll.exitCode(), exitCode);
    const auto records = JsonRecords(out);
    const QString seen = Results(records).join(u'|');
    QVERIFY2(QRegularExpression(results).match(seen).hasMatch(), qPrintable(seen + "\n" + err));
    if (drop && !reconnect)
        QVERIFY2(err.contains("COM3 (" + before + "): the line was lost"), qPrintable(err));
    // A run that ends while the line is down counts the loss, but its end is in no record.
    CheckTally(err,
               records + (drop && !reconnect ? QList<QJsonObject>{{{"result", "line lost"}}}
                                             : QList<QJsonObject>()),
               {SensorAddress}, !drop || back);
    for (const QJsonObject& record : records) {
        const QString result = record.value("result").toString();
        const bool ofTheLine = result == u"line lost" || result == u"line back";
        QCOMPARE(record.value("address").isNull(), ofTheLine);
        QCOMPARE(record.value("fault").toString().isEmpty(), result != u"line lost");
        if (result != u"ok")
            QCOMPARE(record.value("request").toString(), QString());
        // The device that was lost, then the one found anew through the port map.
        const bool afterReturn = Results(records).indexOf("line back") >= 0 &&
                                 records.indexOf(record) >= Results(records).indexOf("line back");
        if (result == u"ok" || ofTheLine)
            QCOMPARE(record.value("device").toString(), afterReturn ? line.Device() : before);
    }
}

// Each slot asks every address in turn: the next as soon as an answer came, or after the
// timeout of a silent one; one record per address.
// A sensor that answers after a known delay: the records tell that delay, not the quiet that
// ends the answer on top of it. The sensor starts its wait once the whole request is in, so no
// latency can be shorter; the old measure, up to the end of the delivery, could never come under
// the delay plus the quiet, however idle the machine.
void TestCliProcess::latencyIsTheSensorsNotTheQuietGap() {
    constexpr int DelayMs = 60;
    StartSensor({"--reply-delay", QStringLiteral("%1ms").arg(DelayMs)});
    const Result result = Orvale({"poll", "COM3", "--count", "10", "--every", "200ms", "--timeout",
                                  AnswerTimeout, "--format", "jsonl"});
    QCOMPARE(result.exitCode, 0);
    QList<double> latencies;
    for (const QJsonObject& record : JsonRecords(result.out))
        latencies << record.value("latency_ms").toDouble();
    QCOMPARE(latencies.size(), 10);
    std::sort(latencies.begin(), latencies.end());
    QVERIFY2(latencies[latencies.size() / 2] >= DelayMs - 1,
             qPrintable(QString::number(latencies[5])));
    QVERIFY2(latencies.first() < DelayMs + TSerialComm::DefaultReadInterval,
             qPrintable(QString::number(latencies.first())));
}

// ORVALE_TRACE: what went over the line, for a report from the field. A FIFO in its place holds
// nothing up.
void TestCliProcess::traceFileHoldsTheLinesBytes() {
    StartSensor({});
    const QString trace = Scratch(QStringLiteral("trace.log"));
    const QString fifo = Scratch(QStringLiteral("trace.fifo"));
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString& file : {trace, fifo}) {
        qputenv("ORVALE_TRACE", QFile::encodeName(file));
        const Result result = Orvale({"send", "COM3", "--timeout", AnswerTimeout});
        qunsetenv("ORVALE_TRACE");
        QCOMPARE(result.exitCode, 0);
    }
    const QList<QByteArray> lines = ReadAll(trace).trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].contains("COM3 >> B5"), lines[0].constData());
    QVERIFY2(lines[1].contains("COM3 << B5"), lines[1].constData());
}

void TestCliProcess::severalAddressesInTurn() {
    SensorLine line({1, 9});
    QVERIFY(map_->Map(3, line.Device()));
    QProcess poll;
    StartOrvale(poll, {"poll", "COM3", "--address", "1,3,9", "--every", "3s", "--timeout", "1s",
                       "--count", "2", "--format", "jsonl"});
    // Serving the line until the run ends.
    QVERIFY(orvale::WaitUntil([&] { return poll.state() == QProcess::NotRunning; }));
    const QByteArray out = poll.readAllStandardOutput();
    QCOMPARE(poll.exitCode(), 3);
    const auto records = JsonRecords(out);
    QList<int> addresses;
    for (const QJsonObject& record : records)
        addresses << record.value("address").toInt();
    QCOMPARE(addresses, (QList<int>{1, 3, 9, 1, 3, 9}));
    QCOMPARE(line.Asked(), addresses);
    QCOMPARE(Results(records), (QStringList{"ok", "no answer", "ok", "ok", "no answer", "ok"}));
    for (const int slot : {0, 3}) {
        const QJsonObject& first = records[slot];
        const qint64 toSilent = Time(first).msecsTo(Time(records[slot + 1]));
        // Not before the answer came, and not after waiting the timeout as for a silent one.
        QVERIFY2(toSilent >= qint64(first.value("latency_ms").toDouble()) - 1 && toSilent < 1000,
                 qPrintable(QString::number(toSilent)));
        QVERIFY(Time(records[slot + 1]).msecsTo(Time(records[slot + 2])) >= 1000 - 1);
    }
    QVERIFY(Time(records[0]).msecsTo(Time(records[3])) >= 3000 - 1);
}

// Stopped by Ctrl-C in the middle of a run with faults of every kind, poll's tally on standard
// error counts what its records hold, for each address.
void TestCliProcess::tallyAtTheEndMatchesTheRecords() {
    StartSensor(
        {"--wrong-check", "0.2", "--line-break", "0.2", "--silence", "0.2", "--merged", "0.2"});
    QProcess poll;
    const QList<int> addresses{SensorAddress, SensorAddress + 1}; // the second one never answers
    StartOrvale(poll, {"poll", "COM3", "--address", "7,8", "--every", "400ms", "--timeout", "200ms",
                       "--format", "jsonl"});
    QByteArray out;
    QVERIFY(WaitForRecords(poll, out, [](const QList<QJsonObject>& records) {
        const QStringList seen = Results(records);
        for (const char* result : {"ok", "check error", "sensor fault", "several answers"}) {
            if (!seen.contains(result))
                return false;
        }
        return true;
    }));
    ::kill(pid_t(poll.processId()), SIGINT);
    QVERIFY(poll.waitForFinished(int(Patience.count())));
    out += poll.readAllStandardOutput();
    QCOMPARE(poll.exitStatus(), QProcess::NormalExit);
    QCOMPARE(poll.exitCode(), 4);
    CheckTally(QString::fromUtf8(poll.readAllStandardError()), JsonRecords(out), addresses);
}

// One delivery that holds more than one frame is recorded as such: several sensors answering
// address 0 back to back, or one answer sent twice.
void TestCliProcess::severalFramesInOneDelivery_data() {
    QTest::addColumn<QStringList>("sensor");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("frames");
    QTest::newRow("three sensors at address 0") << QStringList{"--address", "1,3,9"} << "0" << 3;
    QTest::newRow("an answer sent twice") << QStringList{"--merged", "1"} << "7" << 2;
}

void TestCliProcess::severalFramesInOneDelivery() {
    QFETCH(QStringList, sensor);
    QFETCH(QString, address);
    QFETCH(int, frames);
    StartSensor(sensor);
    const Result result = Orvale(
        {"send", "COM3", "--address", address, "--timeout", AnswerTimeout, "--format", "jsonl"});
    QCOMPARE(result.exitCode, 4);
    // watch records through poll's loop: its file says the same.
    QProcess watch;
    const QString recorded = Scratch("watched.jsonl");
    StartOrvale(watch, {"watch", "COM3", "--address", address, "--timeout", AnswerTimeout, "--out",
                        recorded});
    QVERIFY(orvale::WaitUntil(
        [&] { return ReadAll(recorded).contains('\n') || watch.state() == QProcess::NotRunning; }));
    ::kill(pid_t(watch.processId()), SIGINT);
    QVERIFY(watch.waitForFinished(int(Patience.count())));
    for (const auto& records : {JsonRecords(result.out), JsonRecords(ReadAll(recorded))}) {
        QVERIFY(!records.isEmpty());
        const QJsonObject& record = records.front();
        QCOMPARE(record.value("result").toString(), QStringLiteral("several answers"));
        QCOMPARE(record.value("frames").toInt(), frames);
        QVERIFY(record.value("answer").toString().count(QStringLiteral("B5")) >= frames);
        QCOMPARE(record.value("check").toString(), QStringLiteral("right"));
        QVERIFY(record.value("filling_percent").isDouble());
    }
}

// A program stopped for several slots does not send them all late when it goes on: each missed
// slot gets a "not sent" record at its own time.
void TestCliProcess::missedSlotsAreNotSentLate() {
    StartSensor({});
    QProcess poll;
    StartOrvale(poll,
                {"poll", "COM3", "--every", "200ms", "--timeout", "150ms", "--format", "jsonl"});
    QByteArray out;
    QVERIFY(WaitForRecords(poll, out, [](const auto& records) { return records.size() >= 2; }));
    ::kill(pid_t(poll.processId()), SIGSTOP);
    QTest::qWait(1200); // six slots
    ::kill(pid_t(poll.processId()), SIGCONT);
    QVERIFY(WaitForRecords(poll, out, [](const QList<QJsonObject>& records) {
        const QStringList seen = Results(records);
        return seen.contains("not sent") && seen.lastIndexOf("ok") > seen.lastIndexOf("not sent");
    }));
    ::kill(pid_t(poll.processId()), SIGINT);
    QVERIFY(poll.waitForFinished(int(Patience.count())));
    out += poll.readAllStandardOutput();
    QCOMPARE(poll.exitCode(), 3);
    const auto records = JsonRecords(out);
    const auto notSent = [&](qsizetype i) {
        return records[i].value("result").toString() == u"not sent";
    };
    QVERIFY2(Results(records).count("not sent") >= 2, qPrintable(Results(records).join(u',')));
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (!notSent(i))
            continue;
        QCOMPARE(records[i].value("request").toString(), QString());
        QCOMPARE(records[i].value("address").toInt(), 0);
        // A busy machine may make the program miss other slots too, in runs of their own.
        if (i > 0 && notSent(i - 1))
            QCOMPARE(Time(records[i - 1]).msecsTo(Time(records[i])), 200);
    }
}

// A line that babbles: what standard error says about it stays within a few lines a second.
void TestCliProcess::strayDeliveriesAreBounded() {
    SensorTerminal babbler;
    QVERIFY(map_->Map(3, babbler.SlavePath()));
    QProcess poll;
    StartOrvale(poll, {"poll", "COM3", "--every", "1s", "--timeout", "50ms", "--duration", "4s",
                       "--format", "jsonl"});
    QElapsedTimer running;
    running.start();
    int bursts = 0;
    QTimer babbling;
    QObject::connect(&babbling, &QTimer::timeout, [&] {
        // Pieces apart by more than the 25 ms of quiet: one delivery each.
        bursts += babbler.Send(QByteArray(100, '\x55'));
    });
    babbling.start(30);
    QVERIFY(orvale::WaitUntil([&] { return poll.state() == QProcess::NotRunning; }));
    babbling.stop();
    const qint64 seconds = running.elapsed() / 1000 + 1;
    const qint64 bound = (seconds + 1) * StrayLinesPerSecond;
    if (bursts <= 2 * bound)
        QSKIP("the machine was too busy to babble fast enough");
    const QStringList err = QString::fromUtf8(poll.readAllStandardError()).split(u'\n');
    const QStringList shown = err.filter("bytes that answer no request");
    QVERIFY2(shown.size() <= bound, qPrintable(QString::number(shown.size())));
    for (const QString& line : shown)
        QVERIFY2(line.size() < 300 && line.endsWith(" ..."), qPrintable(line));
    static const QRegularExpression summary(
        "^orvale: COM3: \\d+ more stray deliveries \\(\\d+ bytes\\) in the last second$");
    QVERIFY2(!err.filter(summary).isEmpty(), qPrintable(err.join(u'\n')));
}

// Two runs append to one file under one header; a killed run keeps every record it showed.
void TestCliProcess::outAppendsAndKeepsWhatWasShown() {
    StartSensor({});
    const QString csv = Scratch("level.csv");
    for (int run = 0; run < 2; ++run)
        QCOMPARE(
            Orvale({"poll", "COM3", "--count", "2", "--every", "100ms", "--out", csv}).exitCode, 0);
    const QStringList lines = Lines(ReadAll(csv));
    QCOMPARE(lines.size(), 5);
    QVERIFY(lines[0].startsWith("time,"));
    QCOMPARE(lines.filter(QRegularExpression("^time,")).size(), 1);

    const QString jsonl = Scratch("level.jsonl");
    QProcess poll;
    StartOrvale(poll, {"poll", "COM3", "--every", "50ms", "--format", "jsonl", "--out", jsonl});
    QByteArray shown;
    QVERIFY(orvale::WaitUntil([&] {
        shown += poll.readAllStandardOutput();
        return shown.count('\n') >= 3;
    }));
    poll.kill();
    QVERIFY(poll.waitForFinished(int(Patience.count())));
    shown += poll.readAllStandardOutput();
    const QByteArray kept = ReadAll(jsonl);
    QVERIFY(kept.startsWith(shown.left(shown.lastIndexOf('\n') + 1)));
    QVERIFY(kept.endsWith('\n'));
}

void TestCliProcess::CheckPortReleased() {
    QCOMPARE(QDir(Scratch("lock")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList());
    QCOMPARE(Orvale({"send", "COM3", "--timeout", AnswerTimeout}).exitCode, 0);
}

// --format decides the screen; the file's form comes from its name or --out-format.
void TestCliProcess::outFormIsByNameScreenByFormat_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("fileStart");
    QTest::addColumn<QString>("screenStart");
    const QString text = "^\\d{4}-\\d\\d-\\d\\dT.* COM3 address 0 filling: ";
    QTest::newRow("csv file, text screen")
        << QStringList{"--format", "text", "--out", "@/level.csv"} << "^time,port," << text;
    QTest::newRow("json lines file, csv screen")
        << QStringList{"--format", "csv", "--out", "@/level.jsonl"} << "^\\{\"time\":"
        << "^time,port,";
    QTest::newRow("text file, json lines screen")
        << QStringList{"--format", "jsonl", "--out", "@/level.txt"} << text << "^\\{\"time\":";
    QTest::newRow("--out-format over the name")
        << QStringList{"--format", "jsonl", "--out", "@/level.log", "--out-format", "csv"}
        << "^time,port,"
        << "^\\{\"time\":";
}

void TestCliProcess::outFormIsByNameScreenByFormat() {
    QFETCH(QStringList, options);
    QFETCH(QString, fileStart);
    QFETCH(QString, screenStart);
    StartSensor({});
    options.replaceInStrings(QRegularExpression("^@"), map_->ScratchFolder());
    const Result result = Orvale(QStringList{"send", "COM3", "--timeout", AnswerTimeout} + options);
    QCOMPARE(result.exitCode, 0);
    const QString file = QString::fromUtf8(ReadAll(options.at(options.indexOf("--out") + 1)));
    QVERIFY2(QRegularExpression(fileStart).match(file).hasMatch(), qPrintable(file));
    QVERIFY2(QRegularExpression(screenStart).match(QString::fromUtf8(result.out)).hasMatch(),
             result.out.constData());
}

// --out - is standard output: each record once, in the one form asked, and no file named "-".
void TestCliProcess::outDashIsStandardOutput_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // the whole of standard output
    const QString jsonl = "^\\{\"time\":[^\\n]*\\}\\n$";
    const QString csv = "^time,port,[^\\n]*\\r\\n\\d{4}-[^\\n]*\\r\\n$";
    QTest::newRow("alone") << QStringList{"--out", "-"} << 0 << jsonl;
    QTest::newRow("--format") << QStringList{"--out", "-", "--format", "csv"} << 0 << csv;
    QTest::newRow("--out-format") << QStringList{"--out", "-", "--out-format", "csv"} << 0 << csv;
    QTest::newRow("both alike") << QStringList{"--out",        "-",  "--format", "csv",
                                               "--out-format", "csv"}
                                << 0 << csv;
    QTest::newRow("two forms") << QStringList{"--out",        "-",    "--format", "csv",
                                              "--out-format", "jsonl"}
                               << 1 << "^$";
}

void TestCliProcess::outDashIsStandardOutput() {
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    StartSensor({});
    QProcess send;
    send.setWorkingDirectory(map_->ScratchFolder());
    StartOrvale(send, QStringList{"send", "COM3", "--timeout", AnswerTimeout} + options);
    QVERIFY(send.waitForFinished(int(Patience.count())));
    const QByteArray shown = send.readAllStandardOutput();
    QCOMPARE(send.exitCode(), exitCode);
    QVERIFY2(QRegularExpression(out).match(QString::fromUtf8(shown)).hasMatch(), shown.constData());
    QVERIFY(!QFileInfo::exists(Scratch("-")));
}

// The record that could not be written still reaches the screen; the file keeps whole records
// only; the run ends with 5 and releases the port.
void TestCliProcess::fullOutputEndsTheRun_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("screen"); // where standard output goes: "" for the test
    QTest::addColumn<int>("sizeLimit");  // of the files written, 0 for none
    QTest::addColumn<QString>("message");
    QTest::newRow("out on a full disk")
        << QStringList{"poll", "COM3", "--every", "50ms", "--out", "@/level.csv"} << "" << 1500
        << "cannot write to @/level.csv: " + qt_error_string(EFBIG);
    QTest::newRow("out on a full device")
        << QStringList{"send", "COM3", "--out", "/dev/full"} << "" << 0
        << "cannot write to /dev/full: " + qt_error_string(ENOSPC);
    QTest::newRow("standard output on a full device")
        << QStringList{"send", "COM3", "--out", "@/level.csv"} << "/dev/full" << 0
        << "cannot write the records to standard output: " + qt_error_string(ENOSPC);
}

void TestCliProcess::fullOutputEndsTheRun() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, screen);
    QFETCH(int, sizeLimit);
    QFETCH(QString, message);
    StartSensor({});
    arguments.replaceInStrings(QRegularExpression("^@"), map_->ScratchFolder());
    message.replace(u'@', map_->ScratchFolder());
    QProcess run;
    if (!screen.isEmpty())
        run.setStandardOutputFile(screen);
    StartOrvale(run, arguments + QStringList{"--timeout", AnswerTimeout, "--format", "jsonl"},
                sizeLimit > 0 ? FileSizeLimit(rlim_t(sizeLimit)) : std::function<void()>());
    QVERIFY(run.waitForFinished(int(Patience.count())));
    const QString err = QString::fromUtf8(run.readAllStandardError());
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 5);
    QVERIFY2(err.contains(message), qPrintable(err));
    const QString out = arguments.at(arguments.indexOf("--out") + 1);
    if (out.endsWith(".csv")) {
        const QByteArray kept = ReadAll(out);
        QVERIFY(kept.endsWith("\r\n"));
        // The header line stands for the record that did not fit; the screen, written on its
        // own, may have taken the next one too.
        if (screen.isEmpty())
            QVERIFY(JsonRecords(run.readAllStandardOutput()).size() >= Lines(kept).size());
        else
            QCOMPARE(Lines(kept).size(), 2);
    } else {
        QCOMPARE(JsonRecords(run.readAllStandardOutput()).size(), 1);
    }
    CheckPortReleased();
}

// `orvale poll ... | head -2`: no death by SIGPIPE with the lock left behind.
void TestCliProcess::closedStandardOutputEndsTheRunLikeCtrlC() {
    StartSensor({});
    // A pipe of the test's own, so that its reading end can be closed as head does.
    int screen[2];
    QVERIFY(::pipe2(screen, O_CLOEXEC) == 0);
    const QString csv = Scratch("level.csv");
    QProcess poll;
    StartOrvale(poll, {"poll", "COM3", "--every", "50ms", "--format", "jsonl", "--out", csv},
                [writer = screen[1]] { ::dup2(writer, STDOUT_FILENO); });
    ::close(screen[1]);
    char first = 0;
    QCOMPARE(::read(screen[0], &first, 1), ssize_t(1));
    ::close(screen[0]);
    QVERIFY(poll.waitForFinished(int(Patience.count())));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QCOMPARE(poll.exitStatus(), QProcess::NormalExit);
    QCOMPARE(poll.exitCode(), 5);
    QVERIFY2(err.contains("cannot write the records to standard output: " + qt_error_string(EPIPE)),
             qPrintable(err));
    QVERIFY(Lines(ReadAll(csv)).size() >= 2);
    CheckPortReleased();
}

namespace {

// An output that takes nothing: standard output into a one-page pipe whose writing end the child
// gets (`screen`), else a FIFO at `out` that nobody reads.
struct StalledOutput {
    UniqueFd reader;
    UniqueFd writer; // standard output's end, closed here once the child has it

    [[nodiscard]] std::function<void()> InChild() const {
        return [screen = writer.get()] {
            if (screen >= 0)
                ::dup2(screen, STDOUT_FILENO);
        };
    }
};

StalledOutput Stall(bool screen, const QString& out) {
    StalledOutput stalled;
    if (!screen) {
        stalled.reader = StuckFifoReader(out);
        return stalled;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        stalled.reader.reset(ends[0]);
        stalled.writer.reset(ends[1]);
    }
    return stalled;
}

} // namespace

// A reader that stopped reading holds up neither the slots nor the signals: the run says so, and
// SIGTERM ends it at once, the port released, what went out whole, with exit code 5.
void TestCliProcess::stuckOutputLeavesSigtermItsWay_data() {
    QTest::addColumn<bool>("screen"); // the stuck one: standard output, else --out
    QTest::newRow("--out to a FIFO") << false;
    QTest::newRow("standard output into a pipe") << true;
}

void TestCliProcess::stuckOutputLeavesSigtermItsWay() {
    QFETCH(bool, screen);
    StartSensor({});
    const QString out = Scratch("level.jsonl");
    StalledOutput stalled = Stall(screen, out);
    QVERIFY(stalled.reader.get() >= 0 && OnePagePipe(stalled.reader.get()));
    QProcess poll;
    StartOrvale(poll,
                {"poll", "COM3", "--every", "20ms", "--timeout", AnswerTimeout, "--format", "jsonl",
                 "--out", out},
                stalled.InChild());
    stalled.writer.reset();
    QString err;
    QVERIFY2(orvale::WaitUntil([&] {
                 err += QString::fromUtf8(poll.readAllStandardError());
                 return err.contains("has taken no record for") ||
                        poll.state() == QProcess::NotRunning;
             }),
             qPrintable(err));
    ::kill(pid_t(poll.processId()), SIGTERM);
    QVERIFY(poll.waitForFinished(PatienceMs));
    err += QString::fromUtf8(poll.readAllStandardError());
    QCOMPARE(poll.exitStatus(), QProcess::NormalExit);
    QCOMPARE(poll.exitCode(), 5);
    QVERIFY2(err.contains(screen ? "cannot write the records to standard output: it has taken "
                                   "no record for"
                                 : "cannot write to " + out + ": it has taken no record for"),
             qPrintable(err));
    QVERIFY2(err.contains("records waiting for it are not written"), qPrintable(err));
    CheckPortReleased();
    QVERIFY(WholeJsonLines(ReadToEnd(stalled.reader.get())));
    if (screen)
        QVERIFY(WholeJsonLines(ReadAll(out)));
}

// Each output is written on its own: the one that stalls is named with what it did not take,
// the other keeps every record, and a run with --count ends by itself.
void TestCliProcess::stalledOutputLeavesTheOtherEveryRecord_data() {
    QTest::addColumn<bool>("screen"); // the stalled one: standard output, else --out
    QTest::newRow("standard output into a pipe, --out to a file") << true;
    QTest::newRow("--out to a FIFO, standard output read") << false;
}

void TestCliProcess::stalledOutputLeavesTheOtherEveryRecord() {
    QFETCH(bool, screen);
    StartSensor({});
    const QString out = Scratch("level.jsonl");
    StalledOutput stalled = Stall(screen, out);
    QVERIFY(stalled.reader.get() >= 0 && OnePagePipe(stalled.reader.get()));
    const int count = 60;
    QProcess poll;
    StartOrvale(poll,
                {"poll", "COM3", "--every", "20ms", "--count", QString::number(count), "--timeout",
                 "15ms", "--format", "jsonl", "--out", out},
                stalled.InChild());
    stalled.writer.reset();
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QCOMPARE(poll.exitStatus(), QProcess::NormalExit);
    QCOMPARE(poll.exitCode(), 5);
    QVERIFY2(err.contains((screen ? QStringLiteral("cannot write the records to standard output: ")
                                  : "cannot write to " + out + ": ") +
                          "it has taken no record for"),
             qPrintable(err));
    const QByteArray kept = screen ? ReadAll(out) : poll.readAllStandardOutput();
    QVERIFY(WholeJsonLines(kept));
    QCOMPARE(JsonRecords(kept).size(), count);
    CheckPortReleased();
    QVERIFY(WholeJsonLines(ReadToEnd(stalled.reader.get())));
}

// The port fails to open: the user's link and its missing target stay as they were.
void TestCliProcess::outThroughALinkIsLeftAloneWhenThePortFails() {
    const QString link = Scratch("level.csv");
    const QString target = Scratch("elsewhere.csv");
    QVERIFY(QFile::link(target, link));
    const Result result = Orvale({"send", "COM4", "--out", link});
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(QFileInfo(link).symLinkTarget(), target);
    QVERIFY(!QFileInfo::exists(target));
}

void TestCliProcess::scanFindsTheSensorAndNothingElse() {
    StartSensor({}, 200);
    const Result result = Orvale({"scan", "COM3", "--timeout", "150ms", "--format", "jsonl"});
    QCOMPARE(result.exitCode, 0);
    const auto records = JsonRecords(result.out);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].value("address").toInt(), 200);
    QCOMPARE(records[0].value("answer_address").toInt(), 200);
    QCOMPARE(records[0].value("result").toString(), QStringLiteral("ok"));
    QVERIFY2(result.err.contains("scan: answered: 200 (addresses 1..254)"), qPrintable(result.err));
}

void TestCliProcess::scanTellsWhatItFoundWhenStopped() {
    StartSensor({}, 3);
    QProcess scan;
    StartOrvale(scan, {"scan", "COM3", "--timeout", "300ms", "--format", "jsonl"});
    QByteArray out;
    QVERIFY(orvale::WaitUntil([&] {
        out += scan.readAllStandardOutput();
        return out.contains('\n');
    }));
    ::kill(pid_t(scan.processId()), SIGINT);
    QVERIFY(scan.waitForFinished(int(Patience.count())));
    out += scan.readAllStandardOutput();
    const QString err = QString::fromUtf8(scan.readAllStandardError());
    QCOMPARE(scan.exitCode(), 0);
    QCOMPARE(JsonRecords(out).size(), 1);
    static const QRegularExpression summary(
        "scan: answered: 3 \\(stopped at address (\\d+) of 1\\.\\.254\\)");
    const auto match = summary.match(err);
    QVERIFY2(match.hasMatch(), qPrintable(err));
    QVERIFY(match.captured(1).toInt() < 254);
}

void TestCliProcess::scanWithNobodyAnswering() {
    StartSensor({}, 200);
    const Result result = Orvale({"scan", "COM3", "--from", "1", "--to", "5", "--timeout", "50"});
    QCOMPARE(result.exitCode, 3);
    QVERIFY(result.out.isEmpty());
    QVERIFY2(result.err.contains("scan: no address answered (addresses 1..5)"),
             qPrintable(result.err));
}

// The addresses that answered, in the form --address takes; the last address of the range is
// asked too.
void TestCliProcess::scanGivesTheAnsweringAddresses() {
    SensorLine line({1, 3, 9});
    QVERIFY(map_->Map(3, line.Device()));
    QProcess scan;
    StartOrvale(scan, {"scan", "COM3", "--from", "1", "--to", "9", "--timeout", "500ms", "--format",
                       "addresses"});
    QVERIFY(orvale::WaitUntil([&] { return scan.state() == QProcess::NotRunning; }));
    QCOMPARE(scan.exitCode(), 0);
    const QByteArray found = scan.readAllStandardOutput();
    QCOMPARE(found, QByteArray("1,3,9\n"));
    QCOMPARE(line.Asked(), (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    QProcess poll;
    StartOrvale(poll, {"poll", "COM3", "--address", QString::fromUtf8(found.trimmed()), "--count",
                       "1", "--timeout", "500ms", "--every", "2s", "--format", "jsonl"});
    QVERIFY(orvale::WaitUntil([&] { return poll.state() == QProcess::NotRunning; }));
    QCOMPARE(poll.exitCode(), 0);
    QCOMPARE(Results(JsonRecords(poll.readAllStandardOutput())), (QStringList{"ok", "ok", "ok"}));
}

// The rest of a split answer comes while the next address is asked; it is no answer of that one.
void TestCliProcess::scanIgnoresTheRestOfASplitAnswer() {
    StartSensor({"--split", "1"}, 200);
    const Result result = Orvale({"scan", "COM3", "--from", "198", "--to", "203", "--timeout",
                                  "300ms", "--format", "jsonl"});
    QCOMPARE(result.exitCode, 4);
    const auto records = JsonRecords(result.out);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].value("address").toInt(), 200);
    QCOMPARE(records[0].value("result").toString(), QStringLiteral("check error"));
    QVERIFY2(result.err.contains("bytes that answer no request"), qPrintable(result.err));
}

void TestCliProcess::mapAndUnmap() {
    SensorTerminal adapter;
    QVERIFY(adapter.IsValid());
    const QString link = map_->Folder() + QStringLiteral("/com5");
    const QString before = QFile::symLinkTarget(link);

    Result result = Orvale({"map", "com5", adapter.SlavePath()});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(QString::fromUtf8(result.out), QStringLiteral("COM5 led to %1 (missing)\nCOM5 now "
                                                           "leads to %2\n")
                                                .arg(before, adapter.SlavePath()));
    QCOMPARE(QFile::symLinkTarget(link), adapter.SlavePath());

    const QString file = Scratch("not-a-port");
    QVERIFY(WriteFile(file, "x"));
    result = Orvale({"map", "COM5", file});
    QCOMPARE(result.exitCode, 1);
    QVERIFY(result.err.contains("is no character device"));
    QCOMPARE(QFile::symLinkTarget(link), adapter.SlavePath());
    result = Orvale({"map", "COM5", file, "--force"});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.out.startsWith("COM5 led to " + adapter.SlavePath().toUtf8() + "\n"));
    QCOMPARE(QFile::symLinkTarget(link), file);

    result = Orvale({"unmap", "COM5"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(QString::fromUtf8(result.out),
             QStringLiteral("COM5 led to %1\nCOM5 now opens /dev/ttyS4\n").arg(file));
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(Orvale({"unmap", "COM5"}).out.startsWith("COM5 had no link\n"));

    QVERIFY(QDir().mkpath(link)); // something that is no link is left alone
    result = Orvale({"map", "COM5", adapter.SlavePath()});
    QCOMPARE(result.exitCode, 1);
    QVERIFY(result.err.contains("is no link"));
    QVERIFY(QFileInfo(link).isDir());
}

void TestCliProcess::portsTellsEachNameItsDeviceAndState() {
    StartSensor({});
    SensorTerminal other;
    QVERIFY(map_->Map(6, other.SlavePath()));
    Holder holder(other.SlavePath());
    QVERIFY(holder.Holds());

    const Result result = Orvale({"ports", "--json"});
    QCOMPARE(result.exitCode, 0);
    const QJsonObject listing = QJsonDocument::fromJson(result.out).object();
    const QJsonArray ports = listing.value("ports").toArray();
    QCOMPARE(ports.size(), 14);
    QMap<QString, QJsonObject> byName;
    for (const QJsonValue& port : ports)
        byName[port.toObject().value("name").toString()] = port.toObject();
    QCOMPARE(byName.firstKey(), QStringLiteral("COM1"));
    QCOMPARE(byName["COM3"].value("state").toString(), QStringLiteral("free"));
    QVERIFY(byName["COM3"].value("mapped").toBool());
    QCOMPARE(byName["COM4"].value("state").toString(), QStringLiteral("missing"));
    QCOMPARE(byName["COM6"].value("state").toString(), QStringLiteral("held"));
    QVERIFY(!byName["COM6"].value("reason").toString().isEmpty());
    QVERIFY(listing.value("devices").isArray());

    const Result table = Orvale({"ports"});
    QCOMPARE(table.exitCode, 0);
    QVERIFY(table.out.contains("COM3"));
    QVERIFY(table.out.contains("Serial devices of this host:"));
}

void TestCliProcess::heldPortIsRefused() {
    StartSensor({});
    Holder holder(sensorDevice_);
    QVERIFY(holder.Holds());
    const QString out = Scratch("held.csv");
    const Result result = Orvale({"send", "COM3", "--out", out});
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains("COM3"), qPrintable(result.err));
    QCOMPARE(result.err.count(u'\n'), 1);
    QVERIFY(result.out.isEmpty());
    QVERIFY(!QFile::exists(out));
}

void TestCliProcess::badInput_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("no command") << QStringList{} << 1 << "which command?";
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << 1 << "unknown command";
    QTest::newRow("unknown option") << QStringList{"send", "COM3", "--bogus"} << 1 << "bogus";
    QTest::newRow("no port") << QStringList{"send"} << 1 << "send wants PORT";
    QTest::newRow("extra argument")
        << QStringList{"send", "COM3", "COM4"} << 1 << "unexpected argument 'COM4'";
    QTest::newRow("address 255") << QStringList{"send", "COM3", "--address", "255"} << 1
                                 << "--address wants an address from 0 to 254, or a list such as "
                                    "1,3,9 or 1-5, not '255'";
    QTest::newRow("address twice")
        << QStringList{"send", "COM3", "--address", "1-3,2"} << 1 << "--address names 2 twice";
    QTest::newRow("slot too short for the addresses")
        << QStringList{"poll", "COM3", "--address", "1,3,9", "--every", "1s"} << 1
        << "--every 1000ms is too short for 3 addresses that may each wait --timeout 500ms: "
           "3 x 500ms = 1500ms; make --every at least 1500ms or --timeout at most 333ms";
    QTest::newRow("address list only from scan")
        << QStringList{"poll", "COM3", "--format", "addresses"} << 1
        << "--format wants text, jsonl or csv, not 'addresses'";
    QTest::newRow("address list and --out")
        << QStringList{"scan", "COM3", "--format", "addresses", "--out", "@/level.csv"} << 1
        << "--format addresses writes no records";
    QTest::newRow("address x") << QStringList{"poll", "COM3", "--address", "x"} << 1 << "not 'x'";
    QTest::newRow("parameter 0") << QStringList{"send",       "COM3",         "--command",
                                                "parameters", "--parameters", "0"}
                                 << 1 << "--parameters wants parameter numbers from 1 to 25";
    QTest::newRow("parameter 26") << QStringList{"send",       "COM3",         "--command",
                                                 "parameters", "--parameters", "1,26"}
                                  << 1 << "not '1,26'";
    QTest::newRow("parameters for filling") << QStringList{"send", "COM3", "--parameters", "1"} << 1
                                            << "--parameters goes with --command parameters only";
    QTest::newRow("not implemented")
        << QStringList{"send", "COM3", "--command", "write-table"} << 1 << "is not implemented";
    QTest::newRow("every 0") << QStringList{"poll", "COM3", "--every", "0"} << 1
                             << "--every wants a duration";
    QTest::newRow("timeout 2x") << QStringList{"scan", "COM3", "--timeout", "2x"} << 1
                                << "--timeout wants a duration";
    QTest::newRow("to below from") << QStringList{"scan", "COM3", "--from", "9", "--to", "3"} << 1
                                   << "--to 3 is below --from 9";
    QTest::newRow("format xml") << QStringList{"send", "COM3", "--format", "xml"} << 1
                                << "--format wants text, jsonl or csv";
    QTest::newRow("out in a missing folder")
        << QStringList{"send", "COM3", "--out", "@/missing/level.csv"} << 1 << "cannot be written";
    QTest::newRow("out is a folder")
        << QStringList{"send", "COM3", "--out", "@"} << 1 << "cannot be written";
    QTest::newRow("port missing") << QStringList{"send", "COM4", "--out", "@/level.csv"} << 2
                                  << "COM4";
    QTest::newRow("no such device") << QStringList{"poll", "@/ttyNothing"} << 2 << "ttyNothing";
    QTest::newRow("map no COM name")
        << QStringList{"map", "LPT1", "/dev/null"} << 1 << "'LPT1' is no COM name";
}

// Each gives one clear message on standard error, its exit code, nothing on standard output
// and no output file.
void TestCliProcess::badInput() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    StartSensor({});
    arguments.replaceInStrings(QRegularExpression("^@"), map_->ScratchFolder());
    const Result result = Orvale(arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY(result.err.startsWith("orvale: "));
    QVERIFY(result.out.isEmpty());
    QVERIFY(!QFile::exists(Scratch("level.csv")));
}

// A level that rises from 10 to 90 % in a minute, with one check error, one fault and one
// missed answer.
void TestCliProcess::plotDrawsTheLevelAndItsMarks() {
    QByteArray csv = "time,result,filling_percent,litres,check,fault_code\r\n";
    const QDateTime start(QDate(2026, 12, 15), QTime(9, 0));
    for (int second = 0; second <= 60; ++second) {
        const QString time = start.addSecs(second).toString(Qt::ISODateWithMs);
        QString line = QStringLiteral("%1,ok,%2,%3,right,\r\n")
                           .arg(time)
                           .arg(10 + second * 80 / 60)
                           .arg(100 + second * 5);
        if (second == 20)
            line = time + QStringLiteral(",check error,40,400,wrong,\r\n");
        if (second == 30)
            line = time + QStringLiteral(",sensor fault,,0,right,254\r\n");
        if (second == 40)
            line = time + QStringLiteral(",no answer,,,,\r\n");
        csv += line.toUtf8();
        if (second == 50)
            csv += "a broken line\r\n";
    }
    const QString recording = Scratch("level.csv");
    QVERIFY(WriteFile(recording, csv));
    const Result result = Orvale({"plot", recording});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("level.csv line 53: 1 fields where the header has 6, skipped"),
             qPrintable(result.err));

    const QImage image(Scratch("level.png"));
    QCOMPARE(image.size(), QSize(1200, 600));
    const QColor percent(0x00, 0x72, 0xB2);
    const QColor litres(0x00, 0x9E, 0x73);
    // The percent line crosses most of the width, and rises: its rows are lower on the left.
    int crossed = 0;
    int dashed = 0; // the litres line, dashed
    for (int x = 150; x < 1050; x += 10) {
        crossed += !RowsOfColour(image, x, percent).isEmpty();
        dashed += !RowsOfColour(image, x, litres).isEmpty();
    }
    QVERIFY2(crossed > 80, qPrintable(QString::number(crossed)));
    QVERIFY2(dashed > 30, qPrintable(QString::number(dashed)));
    const QList<int> left = RowsOfColour(image, 200, percent);
    const QList<int> right = RowsOfColour(image, 1000, percent);
    QVERIFY(!left.isEmpty() && !right.isEmpty());
    QVERIFY(left.first() > right.last() + 100);
}

void TestCliProcess::plotWritesSvg() {
    const QString recording = Scratch("level.jsonl");
    QVERIFY(WriteFile(recording, "{\"time\":\"2026-12-15T09:00:00.000Z\",\"result\":\"ok\","
                                 "\"filling_percent\":50,\"litres\":500,\"check\":\"right\"}\n"
                                 "{\"time\":\"2026-12-15T09:00:01.000Z\",\"result\":\"ok\","
                                 "\"filling_percent\":60,\"litres\":600,\"check\":\"right\"}\n"));
    const QString picture = Scratch("level.svg");
    const Result result = Orvale({"plot", recording, "--out", picture});
    QCOMPARE(result.exitCode, 0);
    const QByteArray svg = ReadAll(picture);
    QVERIFY(svg.contains("<svg"));
    QVERIFY(svg.contains("viewBox=\"0 0 1200 600\""));
    QVERIFY(svg.contains("filling, %"));
    QVERIFY(svg.trimmed().endsWith("</svg>"));
}

// Run where the session's variables are missing (su, cron, a bare Xvfb): no warning of the
// runtime folder, no folder left in the temporary one, and no bus daemon launched for the
// display (a dbus-launch of the test's own notes every call). ps shows watch as orvale's command.
void TestCliProcess::windowProgramsOutsideADesktopSession() {
    const QString temporary = Scratch("tmp");
    const QString bin = Scratch("bin");
    const QString launched = Scratch("launched");
    QVERIFY(QDir().mkpath(temporary) && QDir().mkpath(bin));
    QVERIFY(WriteFile(bin + "/dbus-launch",
                      "#!/bin/sh\necho \"$@\" >> " + launched.toUtf8() + "\nexit 1\n"));
    QVERIFY(QFile::setPermissions(bin + "/dbus-launch", QFile::ReadOwner | QFile::ExeOwner));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("XDG_RUNTIME_DIR");
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    environment.remove("QT_QPA_PLATFORM");
    environment.insert("TMPDIR", temporary);
    environment.insert("PATH", bin + u':' + environment.value("PATH"));
    const auto run = [&](const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(environment);
        StartOrvale(process, arguments);
        if (!process.waitForFinished(int(Patience.count())))
            process.kill();
        process.waitForFinished();
        return QString::fromUtf8(process.readAllStandardError());
    };
    const QString help = run({"plot", "--help"});
    QVERIFY2(!help.contains("XDG_RUNTIME_DIR"), qPrintable(help));
    QCOMPARE(QDir(temporary).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());

    const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
    if (xvfb.isEmpty())
        QSKIP("no xvfb-run to show a window on");
    StartSensor({});
    QProcess display;
    display.setProcessEnvironment(environment);
    ResetSignalsInChild(display);
    const QString records = Scratch("watched.jsonl");
    display.start(xvfb, {"-a", ORVALE_PATH, "watch", "COM3", "--address", "7", "--every", "100ms",
                         "--timeout", AnswerTimeout, "--out", records});
    QVERIFY(display.waitForStarted(int(Patience.count())));
    pid_t watch = 0;
    QVERIFY(orvale::WaitUntil([&] {
        QProcess ps;
        ps.start("pgrep", {"-f", "-a", "^" + QString(ORVALE_PATH) + " watch COM3"});
        ps.waitForFinished();
        const QString found = QString::fromUtf8(ps.readAllStandardOutput());
        watch = pid_t(found.section(u' ', 0, 0).toInt());
        return watch > 0;
    }));
    // A record comes after the window was built, and with it the accessibility bridge.
    QVERIFY(orvale::WaitUntil([&] { return ReadAll(records).contains('\n'); }));
    ::kill(watch, SIGINT);
    QVERIFY(display.waitForFinished(int(Patience.count())));
    const QString err = QString::fromUtf8(display.readAllStandardError());
    QVERIFY2(!err.contains("XDG_RUNTIME_DIR"), qPrintable(err));
    QVERIFY2(err.contains("orvale: COM3: address 7: "), qPrintable(err));
    QVERIFY2(!QFileInfo::exists(launched), ReadAll(launched).constData());
    QCOMPARE(QDir(temporary).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// orvale finds its plotting program where it is installed relative to itself.
void TestCliProcess::plotSaysWhenItsProgramIsMissing() {
    QVERIFY(QDir().mkpath(Scratch("bin")));
    const QString copy = Scratch("bin/orvale");
    QVERIFY(QFile::copy(ORVALE_PATH, copy));
    QProcess process;
    process.start(copy, {"plot", Scratch("level.csv")});
    QVERIFY(process.waitForFinished(int(Patience.count())));
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
             "orvale: cannot run " + Scratch("lib/orvale-monitor/orvale-plot") +
                 ": No such file or directory\n");
}

void TestCliProcess::plotOfAPollRecording() {
    StartSensor({"--wrong-check", "0.3", "--silence", "0.2"});
    const QString recording = Scratch("run.csv");
    QVERIFY(Orvale({"poll", "COM3", "--count", "8", "--every", "100ms", "--timeout", "80ms",
                    "--out", recording})
                .exitCode != 2);
    const Result result = Orvale({"plot", recording, "--out", Scratch("run.png")});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("8 records drawn"), qPrintable(result.err));
    QCOMPARE(QImage(Scratch("run.png")).size(), QSize(1200, 600));
}

void TestCliProcess::plotRefusesWhatItCannotDraw_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("picture");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty recording") << QByteArray() << "level.png"
                                     << "holds no record to plot";
    QTest::newRow("only broken lines") << QByteArray("{\"time\":1}\n{") << "level.png"
                                       << "holds no record to plot";
    QTest::newRow("unknown picture form")
        << QByteArray("time,result\r\n2026-12-15T09:00:00.000Z,ok\r\n") << "level.gif"
        << "must end in .png or .svg";
    QTest::newRow("missing recording") << QByteArray() << "level.png"
                                       << "cannot read";
    QTest::newRow("picture in a missing folder")
        << QByteArray("time,result\r\n2026-12-15T09:00:00.000Z,ok\r\n") << "missing/level.png"
        << "cannot write";
}

void TestCliProcess::plotRefusesWhatItCannotDraw() {
    QFETCH(QByteArray, content);
    QFETCH(QString, picture);
    QFETCH(QString, message);
    const QString recording = Scratch("recording");
    if (QString(QTest::currentDataTag()) != u"missing recording")
        QVERIFY(WriteFile(recording, content));
    const Result result = Orvale({"plot", recording, "--out", Scratch(picture)});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY(!QFile::exists(Scratch(picture)));
}

// A run's records as poll writes them, read back from the file and from a pipe; the port's
// name needs quoting in CSV.
void TestCliProcess::plotReadsWhatPollWrites() {
    StartSensor({});
    const QString port = Scratch("a,\"b\"\nc");
    QVERIFY(QFile::link(sensorDevice_, port));
    const QString recording = Scratch("run.csv");
    QCOMPARE(Orvale({"poll", port, "--count", "3", "--every", "100ms", "--timeout", AnswerTimeout,
                     "--out", recording})
                 .exitCode,
             0);
    const Result file = Orvale({"plot", recording});
    QCOMPARE(file.exitCode, 0);
    QVERIFY2(file.err.contains("3 records drawn into") && !file.err.contains("skipped"),
             qPrintable(file.err));

    QProcess piped;
    StartOrvale(piped, {"plot", "/dev/stdin", "--out", Scratch("piped.svg")});
    // The records come after the reader has started: a pipe's end is its last read, not a
    // moment when nothing is buffered.
    orvale::RunEventLoop(std::chrono::milliseconds(300));
    piped.write(ReadAll(recording));
    piped.closeWriteChannel();
    QVERIFY(piped.waitForFinished(int(Patience.count())));
    const QString err = QString::fromUtf8(piped.readAllStandardError());
    QCOMPARE(piped.exitCode(), 0);
    QVERIFY2(err.contains("3 records drawn into"), qPrintable(err));

    const Result besidePipe = Orvale({"plot", "/dev/stdin"});
    QCOMPARE(besidePipe.exitCode, 1);
    QVERIFY2(besidePipe.err.contains("name it with --out"), qPrintable(besidePipe.err));
}

void TestCliProcess::plotKeepsWhatExists() {
    const QByteArray csv = "time,result,filling_percent\r\n2026-12-15T09:00:00.000Z,ok,50\r\n";
    const QString misnamed = Scratch("run.png"); // a recording by a picture's name
    QVERIFY(WriteFile(misnamed, csv));
    Result result = Orvale({"plot", misnamed});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("is the recording itself"), qPrintable(result.err));
    QCOMPARE(ReadAll(misnamed), csv);

    const QString recording = Scratch("run.csv");
    const QString picture = Scratch("run.svg");
    QVERIFY(WriteFile(recording, csv));
    QVERIFY(WriteFile(picture, "an older picture"));
    result = Orvale({"plot", recording, "--out", picture});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("exists; --force replaces it"), qPrintable(result.err));
    QCOMPARE(ReadAll(picture), QByteArray("an older picture"));
    QCOMPARE(Orvale({"plot", recording, "--out", picture, "--force"}).exitCode, 0);
    QVERIFY(ReadAll(picture).contains("<svg"));
}

void TestCliProcess::plotSaysWhyItCannotWrite_data() {
    QTest::addColumn<QString>("picture");
    QTest::newRow("png") << "run.png";
    QTest::newRow("svg") << "run.svg";
}

// On a full disk: the system's reason, and neither a picture nor a piece of one.
void TestCliProcess::plotSaysWhyItCannotWrite() {
    QFETCH(QString, picture);
    const QString recording = Scratch("run.csv");
    QVERIFY(WriteFile(recording, "time,result,filling_percent\r\n"
                                 "2026-12-15T09:00:00.000Z,ok,50\r\n"));
    const Result result =
        Orvale({"plot", recording, "--out", Scratch(picture)}, FileSizeLimit(4096));
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(Scratch(picture) + ": " + qt_error_string(EFBIG)),
             qPrintable(result.err));
    QCOMPARE(QDir(map_->ScratchFolder()).entryList({"run*"}), QStringList{"run.csv"});
}

namespace {

// A level that rises from 10 to 40 % in an hour, 8 litres to the percent: an 800 l tank.
QByteArray RisingLevel() {
    QByteArray csv = "time,result,filling_percent,litres,check\r\n";
    const QDateTime start(QDate(2026, 12, 15), QTime(9, 0), QTimeZone::utc());
    for (int minute = 0; minute <= 60; ++minute) {
        const int percent = 10 + minute / 2;
        csv += QStringLiteral("%1,ok,%2,%3,right\r\n")
                   .arg(start.addSecs(minute * 60).toString(Qt::ISODateWithMs))
                   .arg(percent)
                   .arg(percent * 8)
                   .toUtf8();
    }
    return csv;
}

// The mean row of a line's pixels in the columns around x where it shows.
std::optional<double> LineRow(const QImage& image, int x, const QColor& colour) {
    for (int column = x; column < x + 40; ++column) {
        const QList<int> rows = RowsOfColour(image, column, colour);
        if (!rows.isEmpty() && rows.last() - rows.first() < 10)
            return std::accumulate(rows.begin(), rows.end(), 0.0) / double(rows.size());
    }
    return std::nullopt;
}

} // namespace

// How far the litres line rises against the percent line: 1 when both tell the same filling.
void TestCliProcess::plotTiesLitresToTheTank_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<double>("litresToPercent");
    QTest::newRow("tank by the records") << QStringList{} << 1.0;
    QTest::newRow("tank given, twice as big") << QStringList{"--capacity", "1600"} << 0.5;
}

void TestCliProcess::plotTiesLitresToTheTank() {
    QFETCH(QStringList, options);
    QFETCH(double, litresToPercent);
    const QString recording = Scratch("level.csv");
    QVERIFY(WriteFile(recording, RisingLevel()));
    const Result result = Orvale(QStringList{"plot", recording} + options);
    QCOMPARE(result.exitCode, 0);
    const QImage image(Scratch("level.png"));
    const QColor percent(0x00, 0x72, 0xB2);
    const QColor litres(0x00, 0x9E, 0x73);
    const auto percentLeft = LineRow(image, 200, percent);
    const auto percentRight = LineRow(image, 900, percent);
    const auto litresLeft = LineRow(image, 200, litres);
    const auto litresRight = LineRow(image, 900, litres);
    QVERIFY(percentLeft && percentRight && litresLeft && litresRight);
    const double rise = (*litresLeft - *litresRight) / (*percentLeft - *percentRight);
    QVERIFY2(std::abs(rise - litresToPercent) < 0.1, qPrintable(QString::number(rise)));
}

void TestCliProcess::plotTellsDatesAndASummary_data() {
    QTest::addColumn<int>("minutesApart");
    QTest::addColumn<QStringList>("texts");
    // Ticks on round steps; the date where the span crosses a day.
    QTest::newRow("within an hour")
        << 1 << QStringList{"local time, 15.12.2026", ">09:00<", ">09:10<", ">10:00<"};
    QTest::newRow("over three days")
        << 60
        << QStringList{"local time, 15.12.2026 to 17.12.2026", ">15.12. 12:00<", ">16.12. 00:00<",
                       ">17.12. 12:00<"};
}

void TestCliProcess::plotTellsDatesAndASummary() {
    QFETCH(int, minutesApart);
    QFETCH(QStringList, texts);
    QByteArray csv = "time,result,filling_percent,litres,check,fault_code\r\n";
    const QDateTime start(QDate(2026, 12, 15), QTime(9, 0), QTimeZone::utc());
    for (int step = 0; step <= 60; ++step) {
        const QString time = start.addSecs(step * minutesApart * 60).toString(Qt::ISODateWithMs);
        QString line =
            QStringLiteral("%1,ok,%2,%3,right,").arg(time).arg(10 + step).arg(80 + step * 8);
        if (step == 20)
            line = time + ",check error,40,400,wrong,";
        if (step == 30)
            line = time + ",sensor fault,,0,right,254";
        if (step == 40)
            line = time + ",no answer,,,,";
        csv += line.toUtf8() + "\r\n";
    }
    const QString recording = Scratch("level.csv");
    QVERIFY(WriteFile(recording, csv));
    const Result result = Orvale({"plot", recording, "--out", Scratch("level.svg")});
    QCOMPARE(result.exitCode, 0);
    const QString svg = QString::fromUtf8(ReadAll(Scratch("level.svg")));
    texts << "61 records; filling 10 to 70 % (80 to 560 l); tank 800 l by the records; check "
             "errors 1, sensor faults 1, missed answers 1";
    for (const QString& text : texts)
        QVERIFY2(svg.contains(text), qPrintable(text));
}

namespace {

// What an SVG plot shows, in the plot area's pixels (QtSvg writes each pen or brush as a group
// whose transform places what it holds).
struct SvgPlot {
    struct Mark {
        QString fill;
        QString shape; // circle, rect or path (the triangle)
        QPointF at;    // its centre
    };
    // Each percent line's vertices and segments by colour: the addresses' pens, drawn with flat
    // ends and wider than the litres lines.
    QMap<QString, QList<QPointF>> lines;
    QMap<QString, QList<std::pair<QPointF, QPointF>>> segments;
    // Its lone readings, drawn as dots.
    QMap<QString, QList<QPointF>> dots;
    QList<Mark> marks; // outlined in black
    QList<std::pair<double, double>> outages;
    QStringList labels;
};

QPointF Translation(const QString& group) {
    static const QRegularExpression matrix(
        QStringLiteral(R"re(transform="matrix\(1,0,0,1,([-\d.]+),([-\d.]+)\)")re"));
    const auto match = matrix.match(group);
    return {match.captured(1).toDouble(), match.captured(2).toDouble()};
}

SvgPlot ReadPlot(const QString& svg) {
    static const QRegularExpression group(QStringLiteral(R"re((<g [^>]*>)(.*?)</g>)re"),
                                          QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression point(QStringLiteral(R"(([-\d.]+),([-\d.]+)[ L])"));
    static const QRegularExpression stroke(QStringLiteral(R"re(stroke="(#[0-9a-f]{6})")re"));
    static const QRegularExpression fill(QStringLiteral(R"re(fill="(#[0-9a-f]{6})")re"));
    static const QRegularExpression shape(QStringLiteral(R"(<(circle|rect|path) )"));
    static const QRegularExpression dot(
        QStringLiteral(R"re(<ellipse cx="([-\d.]+)" cy="([-\d.]+)")re"));
    static const QRegularExpression label(QStringLiteral(R"(>([^<>]+)</text>)"));
    SvgPlot plot;
    // The plot area's place: the legend's keys lie elsewhere.
    std::map<std::pair<double, double>, qsizetype> verticesAt;
    QList<std::pair<QPointF, QString>> lineGroups;
    for (const auto& match : group.globalMatch(svg)) {
        const QString head = match.captured(1);
        const QString body = match.captured(2);
        const QPointF origin = Translation(head);
        if (head.contains(QStringLiteral("stroke-linecap=\"butt\"")) &&
            !head.contains(QStringLiteral("stroke-width=\"1\"")) &&
            (body.contains(QStringLiteral("<polyline")) ||
             body.contains(QStringLiteral("<path")))) {
            verticesAt[{origin.x(), origin.y()}] += body.count(QStringLiteral(","));
            lineGroups << std::pair{origin, head + body};
        } else if (head.contains(QStringLiteral("stroke=\"#000000\"")) &&
                   head.contains(QStringLiteral("stroke-width=\"1.5\""))) {
            const QString kind = shape.match(body).captured(1);
            // Each mark is 11 pixels wide, placed by the corner of its outline, 1.5 wide.
            plot.marks << SvgPlot::Mark{fill.match(head).captured(1), kind,
                                        origin + QPointF(6.25, 6.25)};
        } else if (head.contains(QStringLiteral("fill=\"#dddddd\"")) &&
                   body.contains(QStringLiteral("<path"))) {
            // Each band is a rectangle from the bottom up and back down.
            static const QRegularExpression corner(QStringLiteral(R"(([-\d.]+),[-\d.]+)"));
            QList<double> xs;
            for (const auto& c : corner.globalMatch(body.section(QStringLiteral(" d=\""), 1)))
                xs << c.captured(1).toDouble() + origin.x();
            for (qsizetype i = 0; i + 3 < xs.size(); i += 4)
                plot.outages << std::pair{xs[i], xs[i + 2]};
        }
    }
    const auto plotArea =
        std::max_element(verticesAt.begin(), verticesAt.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [origin, text] : lineGroups) {
        if (plotArea == verticesAt.end() || std::pair{origin.x(), origin.y()} != plotArea->first)
            continue;
        const QString colour = stroke.match(text).captured(1);
        // A solid line comes as a polyline a segment, a dashed one as a path a run.
        static const QRegularExpression run(QStringLiteral(R"re((?:points|d)="([^"]*)")re"));
        for (const auto& piece : run.globalMatch(text)) {
            QList<QPointF> vertices;
            for (const auto& vertex : point.globalMatch(piece.captured(1) + u' '))
                vertices << origin + QPointF(vertex.captured(1).toDouble(),
                                             vertex.captured(2).toDouble());
            plot.lines[colour] << vertices;
            for (qsizetype i = 1; i < vertices.size(); ++i)
                plot.segments[colour] << std::pair{vertices[i - 1], vertices[i]};
        }
        for (const auto& lone : dot.globalMatch(text))
            plot.dots[colour] << origin + QPointF(lone.captured(1).toDouble(),
                                                  lone.captured(2).toDouble());
    }
    for (const auto& match : label.globalMatch(svg))
        plot.labels << match.captured(1);
    return plot;
}

// The vertices of each percent line of an SVG plot, by colour.
QMap<QString, QList<QPointF>> SolidLines(const QString& svg) {
    return ReadPlot(svg).lines;
}

// Sensors 1, 3 and 9 asked in turn once a second, at 20, 50 and 80 %, with no record in the
// seconds `silent` spans.
QByteArray ThreeSensors(int seconds, std::pair<int, int> silent = {}) {
    QByteArray jsonl;
    const QDateTime start(QDate(2026, 12, 15), QTime(9, 0), QTimeZone::utc());
    const QList<std::pair<int, int>> levels{{1, 20}, {3, 50}, {9, 80}};
    for (int second = 0; second < seconds; ++second) {
        if (second >= silent.first && second < silent.second)
            continue;
        for (qsizetype i = 0; i < levels.size(); ++i) {
            const auto [address, percent] = levels[i];
            jsonl += QStringLiteral("{\"time\":\"%1\",\"address\":%2,\"result\":\"ok\","
                                    "\"filling_percent\":%3,\"litres\":%4}\n")
                         .arg(start.addMSecs(second * 1000 + i * 40).toString(Qt::ISODateWithMs))
                         .arg(address)
                         .arg(percent)
                         .arg(percent * 10)
                         .toUtf8();
        }
    }
    return jsonl;
}

} // namespace

// Three sensors asked in turn for 50 minutes, each at a level of its own: three flat lines in
// the live view's colours, each of no more than two vertices a pixel column, where one line
// had zigzagged between the levels.
void TestCliProcess::plotDrawsALinePerAddress() {
    constexpr int Seconds = 3000;
    const QString recording = Scratch("night.jsonl");
    QVERIFY(WriteFile(recording, ThreeSensors(Seconds)));
    const Result result = Orvale({"plot", recording, "--out", Scratch("night.svg")});
    QCOMPARE(result.exitCode, 0);
    const QMap<QString, QList<QPointF>> lines =
        SolidLines(QString::fromUtf8(ReadAll(Scratch("night.svg"))));
    QList<double> rows;
    for (const char* colour : {"#0072b2", "#009e73", "#e69f00"}) {
        const QList<QPointF> vertices = lines.value(colour);
        QVERIFY2(!vertices.isEmpty(), colour);
        // Each segment is written with both its ends.
        QVERIFY2(vertices.size() / 2 <= 2 * 1200, qPrintable(QString::number(vertices.size())));
        for (const QPointF& vertex : vertices)
            QCOMPARE(vertex.y(), vertices.first().y());
        QVERIFY(vertices.last().x() - vertices.first().x() > 800);
        rows << vertices.first().y();
    }
    // Higher levels lie higher up, in the addresses' order.
    QVERIFY2(rows[0] > rows[1] && rows[1] > rows[2], qPrintable(QString::number(rows[0])));
    QVERIFY2(result.err.contains(QString::number(Seconds * 3) + " records drawn"),
             qPrintable(result.err));
}

// --address draws only the sensors named, a colour each in the order of their addresses; an
// address the recording does not hold is refused by its number.
void TestCliProcess::plotDrawsThePickedAddresses_data() {
    QTest::addColumn<QString>("addresses");
    QTest::addColumn<QList<double>>("levels");
    QTest::addColumn<QString>("refused");
    QTest::newRow("one") << "3" << QList<double>{50} << QString();
    QTest::newRow("two") << "9,1" << QList<double>{20, 80} << QString();
    QTest::newRow("one missing") << "1,4" << QList<double>{} << "--address 4: ";
    QTest::newRow("bad list") << "1-x" << QList<double>{} << "--address wants an address";
}

void TestCliProcess::plotDrawsThePickedAddresses() {
    QFETCH(QString, addresses);
    QFETCH(QList<double>, levels);
    QFETCH(QString, refused);
    const QString recording = Scratch("night.jsonl");
    QVERIFY(WriteFile(recording, ThreeSensors(60)));
    const QString picture = Scratch("night.svg");
    const Result result = Orvale({"plot", recording, "--out", picture, "--address", addresses});
    if (!refused.isEmpty()) {
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(refused), qPrintable(result.err));
        QVERIFY(!QFile::exists(picture));
        return;
    }
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains(QString::number(60 * levels.size()) + " records drawn"),
             qPrintable(result.err));
    const QMap<QString, QList<QPointF>> lines = SolidLines(QString::fromUtf8(ReadAll(picture)));
    QCOMPARE(lines.size(), levels.size());
    // Each colour's line at its own sensor's level: the higher level higher up.
    const QStringList colours{"#0072b2", "#009e73"};
    for (qsizetype i = 0; i < levels.size(); ++i) {
        const QList<QPointF> vertices = lines.value(colours[i]);
        QVERIFY2(!vertices.isEmpty(), qPrintable(colours[i]));
        if (i > 0)
            QVERIFY((vertices.first().y() < lines.value(colours[0]).first().y()) ==
                    (levels[i] > levels[0]));
    }
}

namespace {

// Sensors 1 (rising from 10 %) and 3 (at 70 %) asked once a second for two minutes; the line
// lost for seconds 40 to 49 (a "no line" slot each), sensor 3's request at 80 not sent; sensor
// 1 with a check error at 10 and no answer at 30, sensor 3 with a fault at 20.
QByteArray NightWithAnOutage() {
    QByteArray jsonl;
    const QDateTime start(QDate(2026, 12, 15), QTime(9, 0), QTimeZone::utc());
    const auto record = [&](int second, int address, const QString& fields) {
        const QString at = start.addSecs(second).toString(Qt::ISODateWithMs);
        const QString who =
            address < 0 ? QString() : QStringLiteral("\"address\":%1,").arg(address);
        jsonl += QStringLiteral("{\"time\":\"%1\",%2%3}\n").arg(at, who, fields).toUtf8();
    };
    const auto reading = [](const char* result, int percent) {
        return QStringLiteral("\"result\":\"%1\",\"filling_percent\":%2,\"litres\":%3")
            .arg(result)
            .arg(percent)
            .arg(percent * 10);
    };
    for (int second = 0; second < 120; ++second) {
        if (second == 40)
            record(second, -1, "\"result\":\"line lost\"");
        else if (second == 50)
            record(second, -1, "\"result\":\"line back\"");
        if (second > 40 && second < 50) {
            record(second, 1, "\"result\":\"no line\"");
            record(second, 3, "\"result\":\"no line\"");
            continue;
        }
        if (second == 40)
            continue;
        const int rising = 10 + second / 4;
        record(second, 1,
               second == 10   ? reading("check error", rising) + ",\"check\":\"wrong\""
               : second == 30 ? QStringLiteral("\"result\":\"no answer\"")
                              : reading("ok", rising));
        record(second, 3,
               second == 20   ? QStringLiteral("\"result\":\"sensor fault\",\"fault_code\":254")
               : second == 80 ? QStringLiteral("\"result\":\"not sent\"")
                              : reading("ok", 70));
    }
    return jsonl;
}

} // namespace

// The lines under the title count each sensor's records and troubles, and the line's outages.
void TestCliProcess::plotSumsUpEachSensorAndTheLine_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("both sensors")
        << QStringList{}
        << QStringList{"240 records of 2 sensors; tank 1000 l by the records; line lost 1, no "
                       "line 18, not sent 1",
                       "address 1: 119 records; filling 10 to 39 % (100 to 390 l); check errors "
                       "1, sensor faults 0, missed answers 1",
                       "address 3: 119 records; filling 70 to 70 % (700 to 700 l); check errors "
                       "0, sensor faults 1, missed answers 0"};
    QTest::newRow("one picked")
        << QStringList{"--address", "3"}
        << QStringList{"121 records; filling 70 to 70 % (700 to 700 l); tank 1000 l by the "
                       "records; check errors 0, sensor faults 1, missed answers 0; line lost 1, "
                       "no line 9, not sent 1"};
}

void TestCliProcess::plotSumsUpEachSensorAndTheLine() {
    QFETCH(QStringList, options);
    QFETCH(QStringList, lines);
    const QString recording = Scratch("night.jsonl");
    QVERIFY(WriteFile(recording, NightWithAnOutage()));
    const QString picture = Scratch("night.svg");
    const Result result = Orvale(QStringList{"plot", recording, "--out", picture} + options);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(!result.err.contains("skipped"), qPrintable(result.err));
    const QString svg = QString::fromUtf8(ReadAll(picture));
    for (const QString& line : lines)
        QVERIFY2(svg.contains(">" + line + "<"), qPrintable(line));
}

namespace {

// The breaks in a line drawn as segments: the stretches of more than a pixel that no segment
// covers, between its first and its last.
int Breaks(const QList<std::pair<QPointF, QPointF>>& drawn) {
    QList<std::pair<double, double>> segments;
    for (const auto& [start, end] : drawn)
        segments << std::minmax(start.x(), end.x());
    std::sort(segments.begin(), segments.end());
    int breaks = 0;
    double reached = segments.isEmpty() ? 0 : segments.first().second;
    for (const auto& [from, to] : segments) {
        breaks += from > reached + 1;
        reached = std::max(reached, to);
    }
    return breaks;
}

} // namespace

// No line is drawn across an outage (shaded and counted in the legend) nor across a gap of
// several slots.
void TestCliProcess::plotBreaksLinesAtOutagesAndGaps_data() {
    QTest::addColumn<QByteArray>("recording");
    QTest::addColumn<int>("breaks");
    QTest::addColumn<QString>("outages");
    QTest::newRow("no outage, no gap") << ThreeSensors(600) << 0 << QString();
    QTest::newRow("a gap of a minute") << ThreeSensors(600, {200, 260}) << 1 << QString();
    QTest::newRow("a gap of one slot") << ThreeSensors(600, {200, 201}) << 0 << QString();
    QByteArray thrice; // each reading recorded three times at once
    for (const QByteArray& line : ThreeSensors(600).split('\n'))
        thrice += (line + '\n').repeated(line.isEmpty() ? 0 : 3);
    QTest::newRow("each reading thrice") << thrice << 0 << QString();
    QTest::newRow("line lost, a request not sent") << NightWithAnOutage() << 2 << "line down: 2";
}

void TestCliProcess::plotBreaksLinesAtOutagesAndGaps() {
    QFETCH(QByteArray, recording);
    QFETCH(int, breaks);
    QFETCH(QString, outages);
    QVERIFY(WriteFile(Scratch("night.jsonl"), recording));
    const QString picture = Scratch("night.svg");
    QCOMPARE(Orvale({"plot", Scratch("night.jsonl"), "--out", picture}).exitCode, 0);
    const QString svg = QString::fromUtf8(ReadAll(picture));
    const SvgPlot plot = ReadPlot(svg);
    QVERIFY(!plot.segments.isEmpty());
    for (const auto& [colour, segments] : plot.segments.asKeyValueRange())
        QVERIFY2(Breaks(segments) == breaks, qPrintable(colour));
    // The shading: a filled path in the outages' grey, named in the legend with its count.
    QCOMPARE(svg.contains(QRegularExpression(R"(fill="#dddddd"[^>]*>\s*<path )")),
             !outages.isEmpty());
    QCOMPARE(svg.contains("line down"), !outages.isEmpty());
    if (!outages.isEmpty())
        QVERIFY2(svg.contains(">" + outages + "<"), qPrintable(outages));
}

// The tank the records tell is the round number their rounding hides, the litres scale has
// round ticks, and the legend names the one line seen where litres lie on the percent.
void TestCliProcess::plotPutsRoundLitresOnTheTank_data() {
    QTest::addColumn<double>("litresPerPercent");
    QTest::addColumn<QString>("tank");
    QTest::addColumn<int>("step");
    QTest::newRow("999 l is 1000 l") << 9.99 << "1000" << 100;
    QTest::newRow("812 l stays") << 8.12 << "812" << 100;
    QTest::newRow("a small tank") << 0.5 << "50" << 5;
}

void TestCliProcess::plotPutsRoundLitresOnTheTank() {
    QFETCH(double, litresPerPercent);
    QFETCH(QString, tank);
    QFETCH(int, step);
    QByteArray jsonl;
    const QDateTime start(QDate(2026, 12, 15), QTime(9, 0), QTimeZone::utc());
    for (int minute = 0; minute < 60; ++minute)
        jsonl += QStringLiteral("{\"time\":\"%1\",\"result\":\"ok\",\"filling_percent\":%2,"
                                "\"litres\":%3}\n")
                     .arg(start.addSecs(minute * 60).toString(Qt::ISODateWithMs))
                     .arg(10 + minute)
                     .arg((10 + minute) * litresPerPercent)
                     .toUtf8();
    QVERIFY(WriteFile(Scratch("level.jsonl"), jsonl));
    const QString picture = Scratch("level.svg");
    QCOMPARE(Orvale({"plot", Scratch("level.jsonl"), "--out", picture}).exitCode, 0);
    const QString svg = QString::fromUtf8(ReadAll(picture));
    QVERIFY2(svg.contains("; tank " + tank + " l by the records;"), qPrintable(tank));
    static const QRegularExpression label(QStringLiteral(">(\\d+)<"));
    QStringList labels;
    for (const auto& match : label.globalMatch(svg))
        labels << match.captured(1);
    QVERIFY2(labels.contains(QString::number(3 * step)), qPrintable(labels.join(u' ')));
    // The percent scale's ticks and the litres scale's, nothing in between.
    for (const QString& text : labels)
        QVERIFY2(text.toInt() % step == 0 || text.toInt() % 10 == 0, qPrintable(text));
    QCOMPARE(svg.count(">filling<"), 1);
    QVERIFY(!svg.contains(">filling, litres<"));
}

// Each mark in its sensor's colour, of its kind's shape, on its sensor's line (at the reading
// before it), whatever the answer held.
void TestCliProcess::plotPutsMarksOnTheirSensorsLines() {
    QVERIFY(WriteFile(Scratch("night.jsonl"), NightWithAnOutage()));
    const QString picture = Scratch("night.svg");
    QCOMPARE(Orvale({"plot", Scratch("night.jsonl"), "--out", picture}).exitCode, 0);
    const SvgPlot plot = ReadPlot(QString::fromUtf8(ReadAll(picture)));
    QList<SvgPlot::Mark> marks;
    QStringList keys;
    for (const SvgPlot::Mark& mark : plot.marks) {
        if (mark.fill == u"#ffffff")
            keys << mark.shape;
        else
            marks << mark;
    }
    QCOMPARE(keys, (QStringList{"circle", "rect", "path"})); // the legend's key to the shapes
    QCOMPARE(marks.size(), 3);
    const QList<std::pair<QString, QString>> expected{
        {"#0072b2", "circle"}, {"#0072b2", "path"}, {"#009e73", "rect"}};
    for (const SvgPlot::Mark& mark : marks) {
        QVERIFY2(expected.contains({mark.fill, mark.shape}), qPrintable(mark.fill + mark.shape));
        // The line's nearest vertex before the mark is at the mark's height.
        std::optional<QPointF> before;
        for (const QPointF& vertex : plot.lines.value(mark.fill))
            if (vertex.x() < mark.at.x() && (!before || vertex.x() > before->x()))
                before = vertex;
        QVERIFY(before);
        QVERIFY2(std::abs(before->y() - mark.at.y()) < 0.5,
                 qPrintable(QStringLiteral("%1 %2").arg(before->y()).arg(mark.at.y())));
    }
}

// In a night with a lost line and a request not sent: no segment of a line crosses a shaded
// outage, and every trusted reading is a vertex or a dot of its line (the one right after an
// outage too).
void TestCliProcess::plotDrawsEveryReadingAndNoLineAcrossAnOutage() {
    QVERIFY(WriteFile(Scratch("night.jsonl"), NightWithAnOutage()));
    const QString picture = Scratch("night.svg");
    QCOMPARE(Orvale({"plot", Scratch("night.jsonl"), "--out", picture}).exitCode, 0);
    const SvgPlot plot = ReadPlot(QString::fromUtf8(ReadAll(picture)));
    QCOMPARE(plot.outages.size(), 2);
    // Each sensor: 120 slots less 10 without a line, less its own mark; sensor 3 also less the
    // request not sent.
    const QMap<QString, int> readings{{"#0072b2", 108}, {"#009e73", 108}};
    for (const auto& [colour, count] : readings.asKeyValueRange()) {
        QVERIFY2(!plot.segments.value(colour).isEmpty(), qPrintable(colour));
        for (const auto& [start, end] : plot.segments.value(colour)) {
            const auto [from, to] = std::minmax({start.x(), end.x()});
            for (const auto& [left, right] : plot.outages)
                QVERIFY2(to <= left + 0.5 || from >= right - 0.5,
                         qPrintable(QStringLiteral("%1 %2-%3 crosses %4-%5")
                                        .arg(colour)
                                        .arg(from)
                                        .arg(to)
                                        .arg(left)
                                        .arg(right)));
        }
        QSet<qint64> columns; // each vertex at a tenth of a pixel
        for (const QPointF& vertex : plot.lines.value(colour) + plot.dots.value(colour))
            columns.insert(qRound64(vertex.x() * 10));
        QCOMPARE(columns.size(), count);
    }
}

// Records stamped in 1970 and 9999 (a clock not set) are said and left out of the time axis:
// the minute of the others keeps its round ticks.
void TestCliProcess::plotLeavesOutFarOffClocks() {
    QByteArray jsonl = ThreeSensors(60);
    for (const char* time : {"1970-01-01T00:00:00.000Z", "9999-12-31T23:59:59.000Z"})
        jsonl += QByteArray("{\"time\":\"") + time +
                 "\",\"address\":1,\"result\":\"ok\",\"filling_percent\":20}\n";
    QVERIFY(WriteFile(Scratch("night.jsonl"), jsonl));
    const QString picture = Scratch("night.svg");
    const Result result = Orvale({"plot", Scratch("night.jsonl"), "--out", picture});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("2 records stamped far outside the rest"), qPrintable(result.err));
    const SvgPlot plot = ReadPlot(QString::fromUtf8(ReadAll(picture)));
    for (const char* tick : {"09:00:00", "09:00:10", "09:00:50", "local time, 15.12.2026"})
        QVERIFY2(plot.labels.contains(tick), qPrintable(plot.labels.join(u'|')));
}

QTEST_GUILESS_MAIN(TestCliProcess)
#include "tst_cliprocess.moc"
