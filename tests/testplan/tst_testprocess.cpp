// orvale test as a lab runs it: the real executable against the simulated sensor's process, in a
// temporary port map, with its reports read back by real consumers (Python's xml.etree for
// JUnit, pdftotext for the PDF).

#include "posix/PseudoTerminal.h"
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

// What one finished run leaves behind. The exit code stays -1 for a run that was killed or
// crashed, which no test expects.
struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

// The outcomes in the order of the report's steps. A report that could not be read or parsed gives
// an empty list, so the comparison in the caller fails instead of passing by accident.
QStringList Outcomes(const QJsonObject& report) {
    QStringList outcomes;
    for (const QJsonValue step : report["steps"].toArray())
        outcomes << step["outcome"].toString();
    return outcomes;
}

// ORVALE_PLANS is a string literal set by the build, so the plans are found whatever the working
// directory is.
QString PlanPath(const QString& name) {
    return QStringLiteral(ORVALE_PLANS) + u'/' + name;
}

// A file that cannot be opened reads as empty. ctrlCEndsWithTheReports relies on this when it
// polls a records file that the run may not have made yet.
QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A tool's standard output, or its complaint.
QString Tool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // waitForFinished also returns false when the program could not be started. The complaint is
    // returned as if it were output, so a missing tool shows up in the text of the caller's failed
    // check.
    if (!process.waitForFinished(PatienceMs) || process.exitCode() != 0)
        return QStringLiteral("%1 failed: %2")
            .arg(program, QString::fromUtf8(process.readAllStandardError()));
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Asks with SIGTERM first, so that the process can end in its own way, and uses SIGKILL only once
// PatienceMs has passed.
void Stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(PatienceMs))
        process.kill();
}

// Two steps with different checks, a range and a result, so that a report can show one step ended
// and the next not run. Four slots 200 ms apart spread the first step over at least 600 ms, longer
// than the 500 ms of the row that drops the line.
const QByteArray TwoSteps = R"(name = "two"
[line]
every = "200ms"
timeout = "150ms"
[[step]]
name = "answers"
command = "filling"
count = 4
[step.each_answer]
filling_percent = [0, 100]
[[step]]
name = "again"
command = "filling"
[step.each_answer]
result = "ok"
)";

// Between two request steps, so that an early Enter comes before the prompt.
const QByteArray PromptPlan = R"(name = "prompt"
[line]
every = "200ms"
timeout = "150ms"
[[step]]
name = "before"
command = "filling"
count = 2
[step.each_answer]
result = "ok"
[[step]]
name = "valve"
prompt = "Open the inlet valve"
[[step]]
name = "after"
command = "filling"
count = 2
[step.each_answer]
result = "ok"
)";

// The base that several tests edit as text: they replace strings such as "200ms", "count = 4" and
// the timeout line, so these must keep their exact spelling. The text ends inside
// [step.each_answer]: a key appended to it becomes one more check of this step, while an appended
// [[step]] opens a new one.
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

// Qt Test calls init() before and cleanup() after each test function, and for each row of its
// data, so every run has its own port map, scratch folder and sensor. A test starts its sensor
// first, then runs the executable, then reads back what the run left in the scratch folder.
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
    void outcomesInEveryReport_data();
    void outcomesInEveryReport();
    void operatorPrompt_data();
    void operatorPrompt();
    void recordsAloneOnStandardOutput();
    void verdictsReachTheBroker();
    void ctrlCEndsWithTheReports();

private:
    void StartSensor(const QStringList& options);
    // Each report of the run's one sensor read back: the JSON, the JUnit as a CI server reads
    // it, and the PDF's text.
    void ReadReports(const QString& reports, const QString& junit, QJsonObject& json,
                     QString& suite, QString& pdf);
    Result Orvale(const QStringList& arguments);
    // Only builds the path; nothing is created. The folder belongs to map_, so this is valid only
    // between init() and cleanup().
    QString Scratch(const QString& name) const { return map_->ScratchFolder() + u'/' + name; }
    QString WriteScratch(const QString& name, const QByteArray& text) const;

    // Holds the folder that the sensor's port and the test's files live in, so it must outlive
    // sensor_. Members are destroyed in reverse order, which keeps this true even without
    // cleanup().
    std::unique_ptr<TemporaryPortMap> map_;
    // Null until StartSensor() is called, and again after cleanup().
    std::unique_ptr<QProcess> sensor_;
};

void TestPlanProcess::init() {
    map_ = std::make_unique<TemporaryPortMap>();
    QVERIFY(map_->IsValid());
}

// The simulator is stopped before the port map it was started in goes away. sensor_ is still null
// when a test ended before it started a sensor.
void TestPlanProcess::cleanup() {
    if (sensor_)
        StopSimulator(*sensor_);
    sensor_.reset();
    map_.reset();
}

// The simulated sensors as COM3.
void TestPlanProcess::StartSensor(const QStringList& options) {
    // The order matters: COM3 is entered in the map, its com3 file is removed from the folder, and
    // only then is the simulator started as COM3.
    QVERIFY(map_->Map(3, QString()));
    QFile::remove(map_->Folder() + QStringLiteral("/com3"));
    sensor_ = std::make_unique<QProcess>();
    ResetSignalsInChild(*sensor_);
    QByteArray said;
    // The caller's options come after the fixed ones. An empty device name means that the
    // simulator did not come up, and its standard error then becomes the message of the failed
    // check.
    const QString device = StartSimulator(
        *sensor_, QStringList{"--as", "COM3", "--seed", "1", "--no-line-pace"} + options, said);
    QVERIFY2(!device.isEmpty(), sensor_->readAllStandardError().constData());
}

// Runs the executable to its end and collects both outputs. It blocks, so a test that must act
// during the run, by typing or by sending a signal, starts its own QProcess instead.
Result TestPlanProcess::Orvale(const QStringList& arguments) {
    QProcess process;
    ResetSignalsInChild(process);
    // With the null device as standard input the run never finds a terminal, even when the tests
    // are started from one. The row "operator without a terminal" depends on this, and plans with
    // operator steps need --yes.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(ORVALE_PATH, arguments);
    Result result;
    // The limit is given because waitForFinished() alone gives up after 30 s. After the kill a
    // second wait lets the process really end, so that its exit status and the rest of its output
    // can be read.
    if (!process.waitForFinished(int(std::chrono::milliseconds(std::chrono::minutes(2)).count()))) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Returns the full path, or an empty string when the file could not be opened or written whole;
// callers check for that with isEmpty() or size(). A file of the same name is replaced.
QString TestPlanProcess::WriteScratch(const QString& name, const QByteArray& text) const {
    QFile file(Scratch(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return {};
    return file.fileName();
}

// Sensor 1 sits at 80 %, outside the inspection's 45..55 %: it alone fails, on that step, and
// the sensor after it still passes.
void TestPlanProcess::onePassesOneFails() {
    // Levels go by position: address 1 gets 80 and address 2 gets 50.
    StartSensor({"--address", "1,2", "--level", "80,50", "--level-rate", "12"});
    const QString reports = Scratch(QStringLiteral("reports"));
    QVERIFY(QDir().mkpath(reports));
    const QString junit = Scratch(QStringLiteral("verdicts.xml"));
    const QString records = Scratch(QStringLiteral("records.jsonl"));
    const QString plan = PlanPath(QStringLiteral("incoming-inspection.toml"));
    // The values are awkward on purpose: "../B/2" used as it stands in a file name would lead out
    // of the reports folder, and the angle brackets in "Tester <1>" must come back unchanged from
    // the JSON and the PDF.
    const Result run = Orvale({"test", plan, "COM3", "--yes", "--address", "1,2", "--id",
                               "1=../B/2,2=A-1", "--operator", "Tester <1>", "--bench", "bench 1",
                               "--report", reports, "--junit", junit, "--out", records});
    // One failed sensor is enough for exit code 6, although the other one passed.
    QVERIFY2(run.exitCode == 6, qPrintable(run.out + run.err));
    QVERIFY2(run.out.contains(QStringLiteral("FAIL address 1 (../B/2): Incoming inspection; failed "
                                             "'Filling holds at 50 %'")),
             qPrintable(run.out));
    QVERIFY2(run.out.contains(QStringLiteral("PASS address 2 (A-1): Incoming inspection\n")),
             qPrintable(run.out));

    // Each sensor's two reports, under names safe from its serial number.
    QStringList files = QDir(reports).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    // Two sensors with a JSON and a PDF each make 4. Sorted by name, "A" comes before "_" and
    // ".json" before ".pdf", so 0 and 1 belong to A-1, and 2 and 3 to ../B/2. Hidden files are
    // listed too, so a stray one would spoil the count.
    QCOMPARE(files.size(), 4);
    QVERIFY2(files[0].startsWith(QStringLiteral("A-1-")) && files[0].endsWith(u".json"),
             qPrintable(files.join(u' ')));
    // "../B/2" becomes "_._B_2": the leading dot and both slashes turn into underscores, while the
    // second dot stays. The name is therefore neither hidden nor a path.
    QVERIFY2(files[2].startsWith(QStringLiteral("_._B_2-")) && files[2].endsWith(u".json"),
             qPrintable(files.join(u' ')));

    const QJsonObject failed = QJsonDocument::fromJson(Read(reports + u'/' + files[2])).object();
    QCOMPARE(failed["verdict"].toString(), QStringLiteral("FAIL"));
    QCOMPARE(failed["serial"].toString(), QStringLiteral("../B/2"));
    QCOMPARE(failed["operator"].toString(), QStringLiteral("Tester <1>"));
    // The hash covers the bytes of the plan file itself, so it is worked out here from the same
    // file and does not have to be updated when the plan is edited.
    QCOMPARE(failed["plan"]["sha256"].toString(),
             QString::fromLatin1(
                 QCryptographicHash::hash(Read(plan), QCryptographicHash::Sha256).toHex()));
    QCOMPARE(Outcomes(failed), QStringList({"passed", "failed", "passed", "passed", "passed"}));
    const QJsonObject passed = QJsonDocument::fromJson(Read(reports + u'/' + files[0])).object();
    QCOMPARE(passed["verdict"].toString(), QStringLiteral("PASS"));
    QCOMPARE(Outcomes(passed), QStringList(5, QStringLiteral("passed")));
    // The third check of the second step, the one that fails. Both indexes follow the order in the
    // plan's report, so a check added before it would move it.
    const QJsonObject range = failed["steps"][1]["checks"][2].toObject();
    QCOMPARE(range["what"].toString(), QStringLiteral("filling_percent"));
    QCOMPARE(range["limit"].toString(), QStringLiteral("[45, 55]"));
    QVERIFY2(range["measured"].toString().startsWith(QStringLiteral("6 of 6 outside, first 80")),
             qPrintable(range["measured"].toString()));

    // A CI server's reading of the JUnit file.
    const QStringList suites =
        Tool(QStringLiteral("python3"), {QStringLiteral(ORVALE_CHECK_JUNIT), junit})
            .split(u'\n', Qt::SkipEmptyParts);
    // The script prints one line for each suite, with fields split by "|": the name, the number of
    // steps, the failed ones, two counts for steps in error and steps not run, and the first text.
    // So "../B/2|5|1|0|0|" is five steps with one failed. Suites come in the order of the
    // addresses, not sorted by name as the files are.
    QCOMPARE(suites.size(), 2);
    QVERIFY2(suites[0].startsWith(QStringLiteral("../B/2|5|1|0|0|failure Filling holds at 50 %: "
                                                 "filling_percent: measured 6 of 6 outside, "
                                                 "first 80")),
             qPrintable(suites[0]));
    QCOMPARE(suites[1], QStringLiteral("A-1|5|0|0|0|"));

    // The PDF's text as a reader extracts it.
    const QString text = Tool(QStringLiteral("pdftotext"),
                              {QStringLiteral("-layout"), reports + u'/' + files[3], "-"});
    // files[3] is the PDF of the failed sensor. A missing text is reported together with the whole
    // extracted page, which shows whether it is absent or only broken across lines.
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
    // Both values have to shrink: 8 hours would run far past the two minutes that Orvale() allows,
    // and with only the duration cut, 3 s would end before the second slot of a 10 s interval.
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
        // The list holds text and replacement in turn, so its length must be even. A replacement
        // that finds nothing changes nothing and says nothing, so the check before it catches a
        // plan whose wording has changed before the run starts at full length.
        for (qsizetype i = 0; i < shortened.size(); i += 2) {
            QVERIFY(text.contains(shortened[i]));
            text.replace(shortened[i], shortened[i + 1]);
        }
        path = WriteScratch(plan, text);
    }
    StartSensor({"--address", "1", "--level", "50", "--level-rate", "12"});
    // --yes takes operator steps as done; without it a plan that has one would be refused here,
    // where standard input is no terminal.
    const Result run = Orvale({"test", path, "COM3", "--address", "1", "--yes"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
}

void TestPlanProcess::failures_data() {
    QTest::addColumn<QStringList>("sensor");
    QTest::addColumn<QByteArrayList>("replaced"); // pairs in the short plan
    QTest::addColumn<QByteArray>("planEnd");      // after the short plan
    QTest::addColumn<QStringList>("arguments");   // after the plan
    // In this table 6 goes with a sensor that was judged and failed, 5 with records that could not
    // be written, 2 with a port that is missing, and 1 with a plan or arguments refused.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said"); // on standard output or error

    // A sensor that answers well, so that what goes wrong in these rows comes from the plan or the
    // arguments alone.
    const QStringList plain{"--level", "50"};
    const QByteArrayList asIs;
    // A step with no answers fails; it does not pass for want of a wrong one.
    QTest::newRow("silent sensor")
        << QStringList{"--silence", "1"} << asIs << QByteArray() << QStringList{"COM3"} << 6
        << "FAIL step 1 \"answers\" address 0 (b COM3 address 0): 0 "
           "answers judged; no answer to judge";
    QTest::newRow("sensor fault") << QStringList{"--sensor-fault", "1"} << asIs << QByteArray()
                                  << QStringList{"COM3"} << 6
                                  << "result: measured 4 of 4 outside, first sensor fault";
    // The plan sets no limit for check errors, yet the step fails on them: the limit is 0 unless
    // told otherwise, and all 4 answers count.
    QTest::newRow("wrong check byte")
        << QStringList{"--wrong-check", "1"} << asIs << QByteArray() << QStringList{"COM3"} << 6
        << "check error: measured 4, limit <= 0";
    // /dev/full can be opened, but writing to it fails as on a full disk. The trouble therefore
    // comes up during the step, not when the arguments are checked, and the verdict is ERROR, not
    // FAIL.
    QTest::newRow("records not written")
        << plain << asIs << QByteArray() << QStringList{"COM3", "--out", "/dev/full"} << 5
        << "ERROR address 0 (b COM3 address 0): short; step 'answers': the records could not be "
           "written";
    // The appended step has no name, so the message calls it 'step 2' after its place in the plan.
    QTest::newRow("operator without a terminal")
        << plain << asIs << QByteArray("[[step]]\nprompt = \"Fill the tank\"\n")
        << QStringList{"COM3"} << 1
        << "short.toml: step 'step 2' asks the operator, and standard input is no terminal; run "
           "the test on a terminal, or give --yes to take every operator step as done";
    // One address that may wait 300 ms does not fit into a slot of 200 ms. The message offers both
    // ways out: a slot of at least 300 ms, or a timeout of at most 200 ms.
    QTest::newRow("one address that may wait longer than every")
        << plain << QByteArrayList{"timeout = \"150ms\"", "timeout = \"300ms\""} << QByteArray()
        << QStringList{"COM3"} << 1
        << "short.toml: step 'answers': its every (200ms) cannot hold 1 x the line's timeout "
           "(300ms) = 300ms; make every at least 300ms or the timeout at most 200ms";
    // Only COM3 is entered in the port map, so COM5 does not exist for the run.
    QTest::newRow("missing port") << plain << asIs << QByteArray() << QStringList{"COM5"} << 2
                                  << "COM5";
    QTest::newRow("id of an address not tested")
        << plain << asIs << QByteArray() << QStringList{"COM3", "--id", "4=X"} << 1
        << "--id names address 4, which is not among the addresses tested (0)";
    // The id becomes part of the verdict's topic, and U+FFFF is a Unicode noncharacter. Exit code
    // 1 shows that the id is refused as an argument, so this row needs no broker.
    QTest::newRow("id that makes no topic")
        << plain << asIs << QByteArray()
        << QStringList{"COM3", "--id", QStringLiteral("0=A\uFFFF"), "--mqtt", "mqtt://127.0.0.1:1"}
        << 1 << "--id \"A\uFFFF\" makes no MQTT topic for its verdict";
    // /dev/null is a device, so no folder can be made below it, whatever rights the tests run
    // with.
    QTest::newRow("report folder that cannot be made")
        << plain << asIs << QByteArray() << QStringList{"COM3", "--report", "/dev/null/reports"}
        << 1 << "--report /dev/null/reports: the folder cannot be made: Not a directory";
    // --force lets a run replace an older report but never its own plan. The next row does the
    // same for two outputs of one run that name the same file.
    QTest::newRow("junit, the plan itself")
        << plain << asIs << QByteArray() << QStringList{"COM3", "--junit", "@plan", "--force"} << 1
        << "short.toml is the plan; name another file";
    QTest::newRow("junit, the records")
        << plain << asIs << QByteArray()
        << QStringList{"COM3", "--out", "@scratch/r.jsonl", "--junit", "@scratch/r.jsonl"} << 1
        << "r.jsonl is the --out file; name another file";
    QTest::newRow("junit, an existing file")
        << plain << asIs << QByteArray() << QStringList{"COM3", "--junit", "@scratch/old.xml"} << 1
        << "old.xml exists; --force replaces it";
    // The link points to old.xml. Even with --force it is refused, and failures() checks
    // afterwards that old.xml is unchanged.
    QTest::newRow("junit, a link") << plain << asIs << QByteArray()
                                   << QStringList{"COM3", "--junit", "@scratch/link.xml", "--force"}
                                   << 1 << "link.xml is a link, never written through or replaced";
    QTest::newRow("junit, a missing folder")
        << plain << asIs << QByteArray() << QStringList{"COM3", "--junit", "@scratch/no/j.xml"} << 1
        << "/no is no folder this program can write into";
}

void TestPlanProcess::failures() {
    QFETCH(QStringList, sensor);
    QFETCH(QByteArrayList, replaced);
    QFETCH(QByteArray, planEnd);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    StartSensor(sensor);
    // The addition goes on before the replacements, so a replaced text would be changed in it too.
    QByteArray text = ShortPlan + planEnd;
    for (qsizetype i = 0; i < replaced.size(); i += 2) {
        QVERIFY(text.contains(replaced[i]));
        text.replace(replaced[i], replaced[i + 1]);
    }
    const QString plan = WriteScratch(QStringLiteral("short.toml"), text);
    // Every row gets old.xml and a link to it, whether it names them or not, which lets the last
    // check of this function hold for all rows.
    QVERIFY(!WriteScratch(QStringLiteral("old.xml"), "<testsuites/>").isEmpty());
    QVERIFY(QFile::link(Scratch(QStringLiteral("old.xml")), Scratch(QStringLiteral("link.xml"))));
    // The scratch folder is new for each row, so the table can only hold placeholders. They are
    // filled in here, once the paths are known.
    for (QString& argument : arguments)
        argument.replace(QStringLiteral("@plan"), plan)
            .replace(QStringLiteral("@scratch"), map_->ScratchFolder());
    // A sensor without an id is named after bench, port and address, so "--bench b" makes the "b
    // COM3 address 0" that the table expects.
    const Result run = Orvale(QStringList{"test", plan, "--bench", "b"} + arguments);
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.out + run.err));
    QVERIFY2((run.out + run.err).contains(said), qPrintable(run.out + run.err));
    // Whatever a row tried, with --force or through the link, the existing file must still hold
    // its old text.
    QCOMPARE(Read(Scratch(QStringLiteral("old.xml"))), QByteArray("<testsuites/>"));
}

void TestPlanProcess::ReadReports(const QString& reports, const QString& junit, QJsonObject& json,
                                  QString& suite, QString& pdf) {
    const QStringList files = QDir(reports).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    // Works for runs of a single sensor only: one JSON and one PDF, with "j" sorted before "p", so
    // files[0] is the JSON. Hidden files count as well, so a leftover from writing the reports
    // would fail here.
    QCOMPARE(files.size(), 2);
    json = QJsonDocument::fromJson(Read(reports + u'/' + files[0])).object();
    suite = Tool(QStringLiteral("python3"), {QStringLiteral(ORVALE_CHECK_JUNIT), junit}).trimmed();
    pdf = Tool(QStringLiteral("pdftotext"), {reports + u'/' + files[1], "-"});
}

// One row per outcome, each told alike by the terminal, the JSON, JUnit, the PDF and the exit
// code: a good sensor whose line is lost is never FAIL.
void TestPlanProcess::outcomesInEveryReport_data() {
    QTest::addColumn<QStringList>("sensor");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("outcomes");
    QTest::addColumn<QString>("suite"); // as check_junit.py prints it, up to its first text
    // The suite column starts with the id X and the number of steps, then the counts of failed
    // steps, steps in error and steps not run, as in the other tests that use the script.
    QTest::newRow("passed") << QStringList{"--level", "50"} << 0 << "PASS"
                            << "" << QStringList{"passed", "passed"} << "X|2|0|0|0|";
    // Every exchange is spoilt, so both steps fail: a failed step does not keep the next one from
    // running, while a lost line does, as the row below shows.
    QTest::newRow("two sensors on one address: each exchange two frames")
        << QStringList{"--merged", "1"} << 6 << "FAIL"
        << "failed 'answers', 'again'" << QStringList{"failed", "failed"}
        << "X|2|2|0|0|failure answers: several answers: measured 4, limit <= 0";
    // Reason and suite stop after "the line was lost: " because the words that follow tell the
    // cause and are not fixed by this test. Both are compared as beginnings for that reason.
    QTest::newRow("the line dropped in the middle of a step")
        << QStringList{"--drop-after", "500ms"} << 7 << "ERROR"
        << "step 'answers': the line was lost: " << QStringList{"error", "not run"}
        << "X|2|0|1|1|error answers: the line was lost: ";
}

void TestPlanProcess::outcomesInEveryReport() {
    QFETCH(QStringList, sensor);
    QFETCH(int, exitCode);
    QFETCH(QString, verdict);
    QFETCH(QString, reason);
    QFETCH(QStringList, outcomes);
    QFETCH(QString, suite);
    StartSensor(sensor);
    const QString plan = WriteScratch(QStringLiteral("two.toml"), TwoSteps);
    // A folder not made yet, as a lab's first run names it.
    const QString reports = Scratch(QStringLiteral("reports/bench"));
    const QString junit = Scratch(QStringLiteral("verdicts.xml"));
    // With --id 0=X the sensor has a short, known name, which the verdict line and the JUnit suite
    // must both carry.
    const Result run =
        Orvale({"test", plan, "COM3", "--id", "0=X", "--report", reports, "--junit", junit});
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.out + run.err));
    QVERIFY2(run.out.contains(QStringLiteral("%1 address 0 (X): two").arg(verdict)),
             qPrintable(run.out));
    QJsonObject json;
    QString junitSuite;
    QString pdf;
    ReadReports(reports, junit, json, junitSuite, pdf);
    QCOMPARE(json["verdict"].toString(), verdict);
    QVERIFY2(json["reason"].toString().startsWith(reason), qPrintable(json["reason"].toString()));
    QCOMPARE(Outcomes(json), outcomes);
    QVERIFY2(junitSuite.startsWith(suite), qPrintable(junitSuite));
    QVERIFY2(pdf.contains(verdict), qPrintable(pdf));
}

// The operator's prompt on a pseudo-terminal, as at a bench: Enter confirms it, and only an
// Enter typed after it is shown; the end of input and a signal end the run at once, with its
// reports.
void TestPlanProcess::operatorPrompt_data() {
    QTest::addColumn<QByteArray>("typedAhead"); // before the run
    QTest::addColumn<QByteArray>("typed");      // once the prompt shows
    // The signal is sent with kill() and not typed as a control character, so the rows test how
    // the run takes the signal itself, and 0 stands for sending none.
    QTest::addColumn<int>("signal");            // then, or 0
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QStringList>("outcomes");
    QTest::addColumn<QString>("reason"); // of the operator's step
    QTest::newRow("Enter") << QByteArray() << QByteArray("\n") << 0 << 0 << "PASS"
                           << QStringList{"passed", "passed", "passed"} << "";
    // \x04 is the character a terminal turns into end of input when it comes at the start of a
    // line. No one has confirmed the step then, so it ends in error and does not pass.
    QTest::newRow("Ctrl-D") << QByteArray() << QByteArray("\x04") << 0 << 7 << "ERROR"
                            << QStringList{"passed", "error", "not run"}
                            << "the operator gave no answer (end of input)";
    QTest::newRow("Ctrl-C") << QByteArray() << QByteArray() << SIGINT << 7 << "ABORTED"
                            << QStringList{"passed", "error", "not run"}
                            << "the test was interrupted";
    // The early Enter already waits in the terminal when the run starts. If it counted as the
    // answer, the valve step would pass; the expected "error" shows that the prompt was still open
    // when SIGTERM came.
    QTest::newRow("an early Enter, then SIGTERM")
        << QByteArray("\n") << QByteArray() << SIGTERM << 7 << "ABORTED"
        << QStringList{"passed", "error", "not run"} << "the test was interrupted";
}

void TestPlanProcess::operatorPrompt() {
    QFETCH(QByteArray, typedAhead);
    QFETCH(QByteArray, typed);
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QFETCH(QString, verdict);
    QFETCH(QStringList, outcomes);
    QFETCH(QString, reason);
    StartSensor({"--level", "50"});
    const QString plan = WriteScratch(QStringLiteral("prompt.toml"), PromptPlan);
    const QString reports = Scratch(QStringLiteral("reports"));
    const QString junit = Scratch(QStringLiteral("verdicts.xml"));
    PseudoTerminal terminal;
    terminal.Open();
    // Written before the process starts, so the input is there through the whole first step. In
    // rows without early input there is nothing to write.
    QVERIFY(terminal.WriteAll(typedAhead, std::chrono::milliseconds(PatienceMs)));
    QProcess process;
    const int input = terminal.Device();
    // The function runs in the child before the executable is started and makes the terminal its
    // standard input. Output and error stay pipes, so the prompt can be read from standard error
    // below.
    ResetSignalsInChild(process, [input] { ::dup2(input, STDIN_FILENO); });
    process.start(ORVALE_PATH,
                  {"test", plan, "COM3", "--id", "0=X", "--report", reports, "--junit", junit});
    QByteArray said;
    // The output is gathered in said because the prompt may arrive in pieces. The wait also ends
    // when the process does, so a run that stops early fails at once; the check after it tells the
    // two cases apart.
    QVERIFY2(WaitUntil([&] {
                 said += process.readAllStandardError();
                 return said.contains("Open the inlet valve [Enter]") ||
                        process.state() == QProcess::NotRunning;
             }),
             said.constData());
    QVERIFY2(said.contains("Open the inlet valve [Enter]"), said.constData());
    // Only now, with the prompt seen, is the answer typed; sent sooner it would count as an early
    // Enter and be ignored.
    QVERIFY(terminal.WriteAll(typed, std::chrono::milliseconds(PatienceMs)));
    if (signal)
        ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(PatienceMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == exitCode, process.readAll().constData());
    QJsonObject json;
    QString suite;
    QString pdf;
    ReadReports(reports, junit, json, suite, pdf);
    QCOMPARE(json["verdict"].toString(), verdict);
    QCOMPARE(Outcomes(json), outcomes);
    // Index 1 is the valve step, between the two request steps.
    QCOMPARE(json["steps"][1]["reason"].toString(), reason);
    // One arg() fills both places marked %1. That is enough because a row either passes with no
    // error and no step left out, or has exactly one of each: "X|3|0|0|0|" or "X|3|0|1|1|".
    QVERIFY2(suite.startsWith(QStringLiteral("X|3|0|%1|%1|").arg(reason.isEmpty() ? 0 : 1)),
             qPrintable(suite));
}

// --out - carries the records alone: the steps and verdicts go to standard error.
void TestPlanProcess::recordsAloneOnStandardOutput() {
    StartSensor({"--level", "50"});
    const QString plan = WriteScratch(QStringLiteral("short.toml"), ShortPlan);
    const Result run = Orvale({"test", plan, "COM3", "--out", "-", "--out-format", "jsonl"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    const QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
    // Four requests to one address make four records. A step or verdict line that strayed to
    // standard output would raise this number or fail to parse as JSON below.
    QCOMPARE(lines.size(), 4);
    for (const QString& line : lines)
        QVERIFY2(QJsonDocument::fromJson(line.toUtf8()).isObject(), qPrintable(line));
    QVERIFY2(run.err.contains(QStringLiteral("PASS address 0")), qPrintable(run.err));
}

// Debian's mosquitto on the loopback and mosquitto_sub as the lab's reader: each sensor's verdict
// under the bench's verdict topic, besides the records.
void TestPlanProcess::verdictsReachTheBroker() {
    // A free port lets the test run beside a broker that already uses the usual one.
    const int port = FreeLoopbackPort();
    // When started as root, mosquitto changes to the user named in its configuration; naming the
    // current one keeps its rights as they are. All log types are on because the test waits for
    // lines in that log.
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
    // Waits for a text in the broker's log. The log is kept across calls, so a line that came in
    // with an earlier read still counts. The wait also ends when the broker stops, and the last
    // contains() decides whether the text was really there.
    const auto brokerSaid = [&](const QByteArray& text) {
        return WaitUntil([&] {
                   log += broker.readAll();
                   return log.contains(text) || broker.state() == QProcess::NotRunning;
               }) &&
               log.contains(text);
    };
    QVERIFY2(brokerSaid(" running"), log.constData());
    QProcess reader;
    // -C 2 makes the reader leave after two messages, one for each sensor, and -v puts the topic
    // before the payload so that both can be checked.
    reader.start(QStringLiteral("mosquitto_sub"),
                 {"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-i", "tst-reader",
                  "-t", "orvale/bench 1/verdict/#", "-v", "-C", "2"});
    // The run must not start before the broker has confirmed the subscription, as a verdict
    // published earlier could pass the reader by.
    QVERIFY2(brokerSaid("Sending SUBACK to tst-reader"), log.constData());

    StartSensor({"--address", "1,2", "--level", "50,80"});
    // Set before the run is started, because a child takes over the environment as it is at that
    // moment. State kept under this folder then lands in the scratch folder and not in the user's
    // home.
    qputenv("XDG_STATE_HOME", Scratch(QStringLiteral("state")).toLocal8Bit());
    // Two addresses with a timeout of 150 ms may need 300 ms, which a slot of 200 ms cannot hold,
    // so it is widened to 400 ms. The added line falls into [step.each_answer] and fails the
    // sensor at 80 but not the one at 50.
    const QString plan =
        WriteScratch(QStringLiteral("range.toml"), QByteArray(ShortPlan).replace("200ms", "400ms") +
                                                       "filling_percent = [40, 60]\n");
    const Result run =
        Orvale({"test", plan, "COM3", "--address", "1,2", "--id", "1=A-1,2=B/2", "--bench",
                "bench 1", "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(port)});
    QVERIFY2(run.exitCode == 6, qPrintable(QString::number(run.exitCode) + run.out + run.err));
    // Ends by itself once both verdicts are in; if one is missing, the wait runs out and the
    // broker's log is shown. The broker is stopped only afterwards.
    QVERIFY2(reader.waitForFinished(PatienceMs), log.constData());
    const QStringList messages =
        QString::fromUtf8(reader.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    Stop(broker);
    QCOMPARE(messages.size(), 2);
    QVERIFY2(messages[0].startsWith(QStringLiteral("orvale/bench 1/verdict/A-1 {")),
             qPrintable(messages[0]));
    // The slash of the serial number is written as %2F, since a bare one would add a level to the
    // topic. The payload keeps the serial as it is.
    QVERIFY2(messages[1].startsWith(QStringLiteral("orvale/bench 1/verdict/B%2F2 {")),
             qPrintable(messages[1]));
    // "bench 1" puts one space inside the topic, so the line splits into "orvale/bench",
    // "1/verdict/B%2F2" and the payload. Everything from field 2 on is the JSON, with its own
    // spaces kept.
    const QJsonObject failed =
        QJsonDocument::fromJson(messages[1].section(u' ', 2).toUtf8()).object();
    QCOMPARE(failed["verdict"].toString(), QStringLiteral("FAIL"));
    QCOMPARE(failed["reason"].toString(), QStringLiteral("failed 'answers'"));
    QCOMPARE(failed["serial"].toString(), QStringLiteral("B/2"));
    QCOMPARE(failed["failed_steps"].toArray(), QJsonArray{"answers"});
}

// Ctrl-C in the middle of a step: that step ends in error as interrupted, the steps after it are
// not run, the sensor is ABORTED, and the reports still tell it.
void TestPlanProcess::ctrlCEndsWithTheReports() {
    StartSensor({"--level", "50"});
    // 1000 requests 200 ms apart would take 200 s, so the signal is sure to come in the middle of
    // the step. The added step is there to be left out.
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
    // Two records in the file prove that the step is under way; a signal sent right after the
    // start could arrive before the first request. Until the file exists, Read() gives nothing and
    // the wait goes on.
    QVERIFY(WaitUntil([&] { return Read(records).count('\n') >= 2; }));
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(PatienceMs));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    // An interrupted run still ends by itself with code 7, the same as for a lost line, and is not
    // killed by the signal. The verdict is what tells the two apart.
    QVERIFY2(process.exitCode() == 7, qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("ABORTED address 0")), qPrintable(out));
    const QStringList files = QDir(reports).entryList({"*.json"}, QDir::Files);
    QCOMPARE(files.size(), 1);
    const QJsonObject report = QJsonDocument::fromJson(Read(reports + u'/' + files[0])).object();
    QCOMPARE(report["verdict"].toString(), QStringLiteral("ABORTED"));
    QCOMPARE(Outcomes(report), QStringList({"error", "not run"}));
    const QJsonArray steps = report["steps"].toArray();
    // The step that was running and the one never begun give different reasons, so a reader of the
    // report can see where the run stopped.
    QCOMPARE(steps[0]["reason"].toString(), QStringLiteral("the test was interrupted"));
    QCOMPARE(steps[1]["reason"].toString(), QStringLiteral("not run: the test was interrupted"));
}

// Makes a QCoreApplication only, so the tests need no display; the PDF is made by the executable
// in its own process.
QTEST_GUILESS_MAIN(TestPlanProcess)
#include "tst_testprocess.moc"
