// orvale test, history and results as a bench runs them: the real executables against the
// simulated sensor's process, each run kept in a results store in a temporary folder.

#include "testing/ChildSignals.h"
#include "testing/ProgramRun.h"
#include "testing/SimulatorProcess.h"
#include "testing/TemporaryPortMap.h"
#include "testing/Waiting.h"
#include "testplan/Rebuilding.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

using namespace orvale;

namespace {

ProgramRun Orvale(const QStringList& arguments) {
    return RunToEnd(QStringLiteral(ORVALE_PATH), arguments, std::chrono::minutes(2));
}

// Sensor 2 sits at 80 %, outside the plan's limit: it fails.
const QByteArray PlanText = R"(name = "level check"
[line]
every = "200ms"
timeout = "90ms"
[[step]]
name = "filling"
command = "filling"
count = 2
[step.each_answer]
result = "ok"
filling_percent = [40, 60]
[step.over_step]
latency_median_ms_at_most = 80
)";

const QString QuotedSerial = QStringLiteral("A'12\"34-Füll-測");

QList<QJsonObject> JsonLines(const QString& text) {
    QList<QJsonObject> objects;
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts))
        objects << QJsonDocument::fromJson(line.toUtf8()).object();
    return objects;
}

} // namespace

class TestResultsProcess : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void historyShowsEveryRunOfEachSensor();
    void abortedKeptWithItsReason();
    void reportMadeAgain();
    void noDbKeepsNothing();
    void aStoreOfAnotherModeFailsTheRun();

private:
    QString Store() const {
        return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/orvale/results.sqlite");
    }
    ProgramRun Test(const QStringList& more = {});

    std::unique_ptr<TemporaryPortMap> map_;
    std::unique_ptr<QProcess> sensor_;
    QString plan_;
};

void TestResultsProcess::init() {
    map_ = std::make_unique<TemporaryPortMap>();
    QVERIFY(map_->IsValid());
    plan_ = map_->ScratchFolder() + QStringLiteral("/level.toml");
    QFile file(plan_);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(PlanText) == PlanText.size());
    QVERIFY(map_->Map(3, QString()));
    QFile::remove(map_->Folder() + QStringLiteral("/com3"));
    sensor_ = std::make_unique<QProcess>();
    ResetSignalsInChild(*sensor_);
    QByteArray said;
    const QString device = StartSimulator(
        *sensor_,
        {"--as", "COM3", "--seed", "1", "--no-line-pace", "--address", "1,2", "--level", "50,80"},
        said);
    QVERIFY2(!device.isEmpty(), sensor_->readAllStandardError().constData());
}

void TestResultsProcess::cleanup() {
    if (sensor_)
        StopSimulator(*sensor_);
    sensor_.reset();
    map_.reset();
}

ProgramRun TestResultsProcess::Test(const QStringList& more) {
    return Orvale(QStringList{"test", plan_, "COM3", "--address", "1,2", "--bench", "bench 7",
                              "--id", "1=" + QuotedSerial + ",2=B2"} +
                  more);
}

// A new user runs a plan twice on two sensors: each sensor's history shows both runs.
void TestResultsProcess::historyShowsEveryRunOfEachSensor() {
    for (int run = 0; run < 2; ++run) {
        const ProgramRun test = Test();
        QVERIFY2(test.exitCode == 6, qPrintable(test.out + test.err));
        QVERIFY2(test.err.isEmpty(), qPrintable(test.err));
    }
    const ProgramRun history = Orvale({"history", QuotedSerial, "--format", "jsonl"});
    QVERIFY2(history.exitCode == 0, qPrintable(history.err));
    const QList<QJsonObject> runs = JsonLines(history.out);
    QCOMPARE(runs.size(), 2);
    QVERIFY(runs[0]["start"].toString() >= runs[1]["start"].toString());
    QVERIFY(runs[0]["run"].toString() != runs[1]["run"].toString());
    for (const QJsonObject& run : runs) {
        QCOMPARE(run["serial"].toString(), QuotedSerial);
        QCOMPARE(run["outcome"].toString(), QStringLiteral("PASS"));
        QCOMPARE(run["plan"].toString(), QStringLiteral("level check"));
        QCOMPARE(run["bench"].toString(), QStringLiteral("bench 7"));
        QCOMPARE(run["measured"][0]["what"].toString(), QStringLiteral("filling_percent"));
        QVERIFY2(qAbs(run["measured"][0]["value"].toDouble() - 50) < 1,
                 qPrintable(run["measured"][0]["measured"].toString()));
    }
    const ProgramRun failed = Orvale({"history", "B2", "--format", "csv"});
    const QStringList lines = failed.out.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[1].contains(QStringLiteral(",FAIL,")) &&
                 lines[1].contains(QStringLiteral("(limit [40, 60])")),
             qPrintable(lines[1]));

    const ProgramRun onlyFailed = Orvale({"results", "--outcome", "FAIL", "--bench", "bench 7",
                                          "--plan", "level check", "--format", "jsonl"});
    QCOMPARE(JsonLines(onlyFailed.out).size(), 2);
    QVERIFY2(onlyFailed.err.contains(QStringLiteral("2 runs: 0 PASS, 2 FAIL")),
             qPrintable(onlyFailed.err));
    const ProgramRun none = Orvale({"results", "--until", "2001-01-01", "--format", "csv"});
    QCOMPARE(none.exitCode, 0);
    QCOMPARE(none.out.count(QStringLiteral("\r\n")), 1);
}

// Stopped by SIGTERM: the run is kept as ABORTED, with why.
void TestResultsProcess::abortedKeptWithItsReason() {
    QFile file(plan_);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(PlanText).replace("count = 2", "count = 600"));
    file.close();
    QProcess test;
    ResetSignalsInChild(test);
    test.setStandardInputFile(QProcess::nullDevice());
    test.start(QStringLiteral(ORVALE_PATH),
               {"test", plan_, "COM3", "--address", "1,2", "--id", "1=A1,2=B2"});
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += test.readAllStandardOutput()).contains("step 1/1"),
                             PatienceMs);
    test.terminate();
    QVERIFY(test.waitForFinished(PatienceMs));
    QVERIFY2(test.exitCode() == 7, test.readAllStandardError().constData());
    const QList<QJsonObject> runs = JsonLines(Orvale({"history", "B2", "--format", "jsonl"}).out);
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs[0]["outcome"].toString(), QStringLiteral("ABORTED"));
    QVERIFY2(!runs[0]["reason"].toString().isEmpty(), qPrintable(runs[0]["reason"].toString()));
}

// The PDF lost: orvale report makes it again from the store, beside the JSON as it was written.
void TestResultsProcess::reportMadeAgain() {
    const QString reports = map_->ScratchFolder() + QStringLiteral("/reports");
    QVERIFY(QDir().mkpath(reports));
    const ProgramRun test = Test({"--report", reports});
    QVERIFY2(test.exitCode == 6, qPrintable(test.out + test.err));
    const QDir folder(reports);
    QCOMPARE(folder.entryList({"B2-*"}).size(), 2);
    const QString json = folder.filePath(folder.entryList({"B2-*.json"}).value(0));
    QVERIFY(QFile::remove(folder.filePath(folder.entryList({"B2-*.pdf"}).value(0))));
    QFile written(json);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();

    // Read back, the report makes the same JSON: the PDF is drawn from all of it.
    const auto report = ReportFromJson(bytes);
    QVERIFY(report);
    QCOMPARE(QJsonDocument(ReportJson(*report)).toJson(), bytes);

    const QString run =
        JsonLines(Orvale({"history", "B2", "--format", "jsonl"}).out).value(0)["run"].toString();
    const ProgramRun again = Orvale({"report", run.left(8), "--out", reports});
    QVERIFY2(again.exitCode == 0, qPrintable(again.err));
    const QStringList made = again.out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(made.size(), 3);
    for (const QString& path : made) {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        if (path.endsWith(u".json"))
            QCOMPARE(file.readAll(), bytes);
        if (path.endsWith(u".pdf"))
            QVERIFY(file.readAll().startsWith("%PDF"));
    }
    QCOMPARE(Orvale({"report", "ffffffff", "--out", reports}).exitCode, 5);
    QCOMPARE(Orvale({"report", "B2", "--out", reports}).exitCode, 1);
}

void TestResultsProcess::noDbKeepsNothing() {
    const ProgramRun test = Test({"--no-db"});
    QVERIFY2(test.exitCode == 6, qPrintable(test.out + test.err));
    QVERIFY(!QFile::exists(Store()));
    const ProgramRun history = Orvale({"history", "B2"});
    QCOMPARE(history.exitCode, 5);
    QVERIFY2(history.err.contains(Store()), qPrintable(history.err));
}

// The run is told and its reports written; the store's refusal names the file and fails it.
void TestResultsProcess::aStoreOfAnotherModeFailsTheRun() {
    QVERIFY(QDir().mkpath(QFileInfo(Store()).path()));
    QFile file(Store());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(Store()).constData(), 0644), 0);
    const QString reports = map_->ScratchFolder() + QStringLiteral("/reports");
    QVERIFY(QDir().mkpath(reports));
    const ProgramRun test = Test({"--report", reports});
    QVERIFY2(test.exitCode == 5, qPrintable(test.out + test.err));
    QVERIFY2(test.err.contains(Store()) && test.err.contains(QStringLiteral("mode 0644")),
             qPrintable(test.err));
    QCOMPARE(QDir(reports).entryList(QDir::Files).size(), 4);
    QCOMPARE(QFileInfo(Store()).size(), 0);
}

QTEST_GUILESS_MAIN(TestResultsProcess)
#include "tst_resultsprocess.moc"
