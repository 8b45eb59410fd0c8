// orvale test as a lab runs it: the real executable against the simulated sensor's process, in a
// temporary port map, with its reports read back by real consumers (Python's xml.etree for
// JUnit, pdftotext for the PDF).

#include "testing/ChildSignals.h"
#include "testing/LoopbackPort.h"
#include "testing/SimulatorProcess.h"
#include "testing/TemporaryPortMap.h"
#include "testing/Waiting.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <pwd.h>
#include <unistd.h>

using namespace orvale;

namespace {

struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

QString PlanPath(const QString& name) {
    return QStringLiteral(ORVALE_PLANS) + u'/' + name;
}

QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A tool's standard output, or its complaint.
QString Tool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(PatienceMs) || process.exitCode() != 0)
        return QStringLiteral("%1 failed: %2")
            .arg(program, QString::fromUtf8(process.readAllStandardError()));
    return QString::fromUtf8(process.readAllStandardOutput());
}

void Stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(PatienceMs))
        process.kill();
}

const QByteArray ShortPlan = R"(name = "short"
[line]
every = "200ms"
timeout = "150ms"
[[step]]
name = "answers"
command = "filling"
count = 4
[step.each_answer]
result = "ok"
)";

} // namespace

class TestPlanProcess : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void onePassesOneFails();
    void examplePlansPass_data();
    void examplePlansPass();
    void failures_data();
    void failures();
    void verdictsReachTheBroker();
    void ctrlCEndsWithTheReports();

private:
    void StartSensor(const QStringList& options);
    Result Orvale(const QStringList& arguments);
    QString Scratch(const QString& name) const { return map_->ScratchFolder() + u'/' + name; }
    QString WriteScratch(const QString& name, const QByteArray& text) const;

    std::unique_ptr<TemporaryPortMap> map_;
    std::unique_ptr<QProcess> sensor_;
};

void TestPlanProcess::init() {
    map_ = std::make_unique<TemporaryPortMap>();
    QVERIFY(map_->IsValid());
}

void TestPlanProcess::cleanup() {
    if (sensor_)
        StopSimulator(*sensor_);
    sensor_.reset();
    map_.reset();
}

// The simulated sensors as COM3.
void TestPlanProcess::StartSensor(const QStringList& options) {
    QVERIFY(map_->Map(3, QString()));
    QFile::remove(map_->Folder() + QStringLiteral("/com3"));
    sensor_ = std::make_unique<QProcess>();
    ResetSignalsInChild(*sensor_);
    QByteArray said;
    const QString device = StartSimulator(
        *sensor_, QStringList{"--as", "COM3", "--seed", "1", "--no-line-pace"} + options, said);
    QVERIFY2(!device.isEmpty(), sensor_->readAllStandardError().constData());
}

Result TestPlanProcess::Orvale(const QStringList& arguments) {
    QProcess process;
    ResetSignalsInChild(process);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(ORVALE_PATH, arguments);
    Result result;
    if (!process.waitForFinished(int(std::chrono::milliseconds(std::chrono::minutes(2)).count()))) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QString TestPlanProcess::WriteScratch(const QString& name, const QByteArray& text) const {
    QFile file(Scratch(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return {};
    return file.fileName();
}

// Sensor 2 sits at 80 %, outside the inspection's 45..55 %: it alone fails, on that step.
void TestPlanProcess::onePassesOneFails() {
    StartSensor({"--address", "1,2", "--level", "50,80", "--level-rate", "12"});
    const QString reports = Scratch(QStringLiteral("reports"));
    QVERIFY(QDir().mkpath(reports));
    const QString junit = Scratch(QStringLiteral("verdicts.xml"));
    const QString records = Scratch(QStringLiteral("records.jsonl"));
    const QString plan = PlanPath(QStringLiteral("incoming-inspection.toml"));
    const Result run = Orvale({"test", plan, "COM3", "--yes", "--address", "1,2", "--id",
                               "1=A-1,2=../B/2", "--operator", "Tester <1>", "--bench", "bench 1",
                               "--report", reports, "--junit", junit, "--out", records});
    QVERIFY2(run.exitCode == 6, qPrintable(run.out + run.err));
    QVERIFY2(run.out.contains(QStringLiteral("PASS address 1 (A-1): Incoming inspection")),
             qPrintable(run.out));
    QVERIFY2(run.out.contains(QStringLiteral("FAIL address 2 (../B/2): Incoming inspection")),
             qPrintable(run.out));

    // Each sensor's two reports, under names safe from its serial number.
    QStringList files = QDir(reports).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    QCOMPARE(files.size(), 4);
    QVERIFY2(files[0].startsWith(QStringLiteral("A-1-")) && files[0].endsWith(u".json"),
             qPrintable(files.join(u' ')));
    QVERIFY2(files[2].startsWith(QStringLiteral("_._B_2-")) && files[2].endsWith(u".json"),
             qPrintable(files.join(u' ')));

    const QJsonObject failed = QJsonDocument::fromJson(Read(reports + u'/' + files[2])).object();
    QCOMPARE(failed["verdict"].toString(), QStringLiteral("FAIL"));
    QCOMPARE(failed["serial"].toString(), QStringLiteral("../B/2"));
    QCOMPARE(failed["operator"].toString(), QStringLiteral("Tester <1>"));
    QCOMPARE(failed["plan"]["sha256"].toString(),
             QString::fromLatin1(
                 QCryptographicHash::hash(Read(plan), QCryptographicHash::Sha256).toHex()));
    QStringList verdicts;
    for (const QJsonValue step : failed["steps"].toArray())
        verdicts << (step["passed"].toBool() ? QStringLiteral("pass") : QStringLiteral("FAIL"));
    QCOMPARE(verdicts, QStringList({"pass", "FAIL", "pass", "pass", "pass"}));
    const QJsonObject range = failed["steps"][1]["checks"][2].toObject();
    QCOMPARE(range["what"].toString(), QStringLiteral("filling_percent"));
    QCOMPARE(range["limit"].toString(), QStringLiteral("[45, 55]"));
    QVERIFY2(range["measured"].toString().startsWith(QStringLiteral("6 of 6 outside, first 80")),
             qPrintable(range["measured"].toString()));

    // A CI server's reading of the JUnit file.
    const QStringList suites =
        Tool(QStringLiteral("python3"), {QStringLiteral(ORVALE_CHECK_JUNIT), junit})
            .split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(suites.size(), 2);
    QCOMPARE(suites[0], QStringLiteral("A-1|5|0|"));
    QVERIFY2(suites[1].startsWith(QStringLiteral("../B/2|5|1|Filling holds at 50 %: "
                                                 "filling_percent: measured 6 of 6 outside, "
                                                 "first 80")),
             qPrintable(suites[1]));

    // The PDF's text as a reader extracts it.
    const QString text = Tool(QStringLiteral("pdftotext"),
                              {QStringLiteral("-layout"), reports + u'/' + files[3], "-"});
    for (const QString& expected :
         {QStringLiteral("FAIL"), QStringLiteral("../B/2"), QStringLiteral("Incoming inspection"),
          failed["plan"]["sha256"].toString(), QStringLiteral("Tester <1>"),
          QStringLiteral("bench 1"), QStringLiteral("Filling holds at 50 %"),
          QStringLiteral("first 80"), QStringLiteral("[45, 55]")})
        QVERIFY2(text.contains(expected),
                 qPrintable(expected + QStringLiteral(" not in:\n") + text));

    // Every exchange recorded as poll records it: 6 + 3 + 10 slots of two addresses.
    QCOMPARE(Read(records).count('\n'), 38);
}

void TestPlanProcess::examplePlansPass_data() {
    QTest::addColumn<QString>("plan");
    QTest::addColumn<QByteArrayList>("shortened"); // replaced pairs, to make a long plan short
    QTest::newRow("quick check") << "quick-check.toml" << QByteArrayList();
    QTest::newRow("incoming inspection") << "incoming-inspection.toml" << QByteArrayList();
    QTest::newRow("overnight stability, shortened")
        << "overnight-stability.toml"
        << QByteArrayList{"duration = \"8h\"", "duration = \"3s\"", "every = \"10s\"",
                          "every = \"500ms\""};
}

void TestPlanProcess::examplePlansPass() {
    QFETCH(QString, plan);
    QFETCH(QByteArrayList, shortened);
    QString path = PlanPath(plan);
    if (!shortened.isEmpty()) {
        QByteArray text = Read(path);
        for (qsizetype i = 0; i < shortened.size(); i += 2) {
            QVERIFY(text.contains(shortened[i]));
            text.replace(shortened[i], shortened[i + 1]);
        }
        path = WriteScratch(plan, text);
    }
    StartSensor({"--address", "1", "--level", "50", "--level-rate", "12"});
    const Result run = Orvale({"test", path, "COM3", "--address", "1", "--yes"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
}

void TestPlanProcess::failures_data() {
    QTest::addColumn<QStringList>("sensor");
    QTest::addColumn<QByteArray>("planEnd");    // after the short plan
    QTest::addColumn<QStringList>("arguments"); // after the plan
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said"); // on standard output or error

    const QStringList plain{"--level", "50"};
    QTest::newRow("silent sensor")
        << QStringList{"--silence", "1"} << QByteArray() << QStringList{"COM3"} << 6
        << "FAIL step 1 \"answers\" address 0 (b COM3 address 0): 0 "
           "answers judged; no answer to judge";
    QTest::newRow("sensor fault") << QStringList{"--sensor-fault", "1"} << QByteArray()
                                  << QStringList{"COM3"} << 6
                                  << "result: measured 4 of 4 outside, first sensor fault";
    QTest::newRow("wrong check byte")
        << QStringList{"--wrong-check", "1"} << QByteArray() << QStringList{"COM3"} << 6
        << "check error: measured 4, limit <= 0";
    QTest::newRow("line lost") << QStringList{"--drop-after", "300ms"} << QByteArray()
                               << QStringList{"COM3"} << 2 << "answers judged; the line was lost: ";
    QTest::newRow("operator without a terminal")
        << plain << QByteArray("[[step]]\nprompt = \"Fill the tank\"\n") << QStringList{"COM3"} << 6
        << "FAIL step 2 \"step 2\" address 0 (b COM3 address 0): no terminal to ask the "
           "operator \"Fill the tank\" (--yes takes it as done)";
    QTest::newRow("missing port") << plain << QByteArray() << QStringList{"COM5"} << 2 << "COM5";
    QTest::newRow("id of an address not tested")
        << plain << QByteArray() << QStringList{"COM3", "--id", "4=X"} << 1
        << "--id names address 4, which is not among the addresses tested (0)";
    QTest::newRow("report folder missing")
        << plain << QByteArray() << QStringList{"COM3", "--report", "/nonexistent/reports"} << 1
        << "--report /nonexistent/reports is no folder this program can write into";
}

void TestPlanProcess::failures() {
    QFETCH(QStringList, sensor);
    QFETCH(QByteArray, planEnd);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    StartSensor(sensor);
    const QString plan = WriteScratch(QStringLiteral("short.toml"), ShortPlan + planEnd);
    const Result run = Orvale(QStringList{"test", plan, "--bench", "b"} + arguments);
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.out + run.err));
    QVERIFY2((run.out + run.err).contains(said), qPrintable(run.out + run.err));
}

// Debian's mosquitto on the loopback and mosquitto_sub as the lab's reader: each sensor's verdict
// under the bench's verdict topic, besides the records.
void TestPlanProcess::verdictsReachTheBroker() {
    const int port = FreeLoopbackPort();
    QVERIFY(WriteScratch(QStringLiteral("mosquitto.conf"),
                         QStringLiteral("user %1\nallow_anonymous true\nlog_dest stderr\n"
                                        "log_type all\nlistener %2 127.0.0.1\n")
                             .arg(QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name))
                             .arg(port)
                             .toUtf8())
                .size());
    QProcess broker;
    broker.setProcessChannelMode(QProcess::MergedChannels);
    broker.start(QStringLiteral("/usr/sbin/mosquitto"), {"-c", Scratch("mosquitto.conf")});
    QByteArray log;
    const auto brokerSaid = [&](const QByteArray& text) {
        return WaitUntil([&] {
                   log += broker.readAll();
                   return log.contains(text) || broker.state() == QProcess::NotRunning;
               }) &&
               log.contains(text);
    };
    QVERIFY2(brokerSaid(" running"), log.constData());
    QProcess reader;
    reader.start(QStringLiteral("mosquitto_sub"),
                 {"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-i", "tst-reader",
                  "-t", "orvale/bench 1/verdict/#", "-v", "-C", "2"});
    QVERIFY2(brokerSaid("Sending SUBACK to tst-reader"), log.constData());

    StartSensor({"--address", "1,2", "--level", "50,80"});
    qputenv("XDG_STATE_HOME", Scratch(QStringLiteral("state")).toLocal8Bit());
    const QString plan =
        WriteScratch(QStringLiteral("range.toml"), QByteArray(ShortPlan).replace("200ms", "400ms") +
                                                       "filling_percent = [40, 60]\n");
    const Result run =
        Orvale({"test", plan, "COM3", "--address", "1,2", "--id", "1=A-1,2=B/2", "--bench",
                "bench 1", "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(port)});
    QVERIFY2(run.exitCode == 6, qPrintable(QString::number(run.exitCode) + run.out + run.err));
    QVERIFY2(reader.waitForFinished(PatienceMs), log.constData());
    const QStringList messages =
        QString::fromUtf8(reader.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    Stop(broker);
    QCOMPARE(messages.size(), 2);
    QVERIFY2(messages[0].startsWith(QStringLiteral("orvale/bench 1/verdict/A-1 {")),
             qPrintable(messages[0]));
    QVERIFY2(messages[1].startsWith(QStringLiteral("orvale/bench 1/verdict/B%2F2 {")),
             qPrintable(messages[1]));
    const QJsonObject failed =
        QJsonDocument::fromJson(messages[1].section(u' ', 2).toUtf8()).object();
    QCOMPARE(failed["verdict"].toString(), QStringLiteral("FAIL"));
    QCOMPARE(failed["serial"].toString(), QStringLiteral("B/2"));
    QCOMPARE(failed["failed_steps"].toArray(), QJsonArray{"answers"});
}

// Ctrl-C in the middle of a step: that step fails as interrupted, the steps after it are not
// run, and the reports still tell it.
void TestPlanProcess::ctrlCEndsWithTheReports() {
    StartSensor({"--level", "50"});
    const QString plan =
        WriteScratch(QStringLiteral("long.toml"),
                     QByteArray(ShortPlan).replace("count = 4", "count = 1000") +
                         "[[step]]\nname = \"after\"\ncommand = \"filling\"\n[step.each_answer]\n"
                         "result = \"ok\"\n");
    const QString reports = Scratch(QStringLiteral("reports"));
    QVERIFY(QDir().mkpath(reports));
    const QString records = Scratch(QStringLiteral("records.jsonl"));
    QProcess process;
    ResetSignalsInChild(process);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(ORVALE_PATH, {"test", plan, "COM3", "--report", reports, "--out", records});
    QVERIFY(WaitUntil([&] { return Read(records).count('\n') >= 2; }));
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(PatienceMs));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(process.exitCode() == 6, qPrintable(out));
    const QStringList files = QDir(reports).entryList({"*.json"}, QDir::Files);
    QCOMPARE(files.size(), 1);
    const QJsonArray steps =
        QJsonDocument::fromJson(Read(reports + u'/' + files[0])).object()["steps"].toArray();
    QCOMPARE(steps[0]["reason"].toString(), QStringLiteral("the test was interrupted"));
    QCOMPARE(steps[1]["reason"].toString(), QStringLiteral("not run: the test was interrupted"));
}

QTEST_GUILESS_MAIN(TestPlanProcess)
#include "tst_testprocess.moc"
