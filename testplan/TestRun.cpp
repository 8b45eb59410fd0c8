/*
 * Carries out the test command, from its options to its exit code. ReadOptions and its checks
 * refuse what would otherwise show only late in a long run; then RunTest opens the line and hands
 * over to TestRun. Go takes the plan step by step for all sensors together: RunStep has an
 * operator or request step appended to each sensor's report as one verdict, and once stopped_
 * holds a reason the remaining steps are entered as not run. At the end the verdicts are told,
 * published, written as reports and stored. A failed output is remembered in outputFailed_ and
 * decides the exit code, but does not keep the later outputs from being tried.
 */
#include "testplan/TestRun.h"

#include "diagnostics/Messages.h"
#include "diagnostics/SystemReason.h"
#include "mqtt/MqttOptions.h"
#include "posix/Files.h"
#include "session/PollLoop.h"
#include "testplan/KeptRuns.h"
#include "testplan/Plan.h"
#include "testplan/Reports.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QSysInfo>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace orvale {

namespace {

const char* const Description =
    "Runs a test plan (a TOML file, see orvale(1); examples in "
    "/usr/share/orvale-monitor/plans) on each sensor of --address and gives each its verdict: "
    "PASS, FAIL (the sensor failed a limit), ERROR (the bench could not judge it) or ABORTED "
    "(Ctrl-C, SIGTERM). Every step asks the sensors in turn, as poll does, and judges their "
    "answers against the plan's limits. Reports per sensor go to --report (PDF and JSON), the "
    "steps as JUnit XML to --junit. With --mqtt, every record goes to the broker as with poll, "
    "and each sensor's verdict to orvale/<bench>/verdict/<serial>.";

struct Options {
    // Its addresses are those of --address when that option is given, so later code reads them
    // from here and not from the parser.
    Plan plan;
    QString port;
    // After ReadOptions there is an entry for each address tested, either from --id or made from
    // bench, port and address.
    QMap<int, QString> serials;
    QString operatorName;
    QString bench;
    QString reportFolder;
    QString junit;
    QString out;
    std::optional<RecordFormat> outFormat;
    bool yes = false;
    // Concerns the --junit file alone; reports in the folder always get new names.
    bool force = false;
    bool reconnect = false;
    std::optional<MqttSettings> mqtt;
    StoreChoice store;
};

// --bench names the bench also without --mqtt; the broker's own options go with it only.
std::optional<MqttSettings> ReadMqtt(const CommandParser& parser, const QString& port) {
    if (parser.IsSet(QStringLiteral("mqtt")))
        return ReadMqttOptions(parser, port);
    // Each of these would have no effect without a broker, so it is refused rather than ignored.
    for (const QString& name : {QStringLiteral("mqtt-auth"), QStringLiteral("mqtt-ca"),
                                QStringLiteral("mqtt-cert"), QStringLiteral("mqtt-key"),
                                QStringLiteral("mqtt-insecure"), QStringLiteral("mqtt-queue")}) {
        if (parser.IsSet(name))
            throw UsageError(QStringLiteral("--%1 goes with --mqtt only").arg(name));
    }
    return std::nullopt;
}

// What the lab's broker gets of a sensor's run.
QByteArray VerdictMessage(const SensorReport& sensor) {
    // Takes its values from ReportJson, so that broker and report file cannot disagree, but leaves
    // out the steps and the points of the run, which would make the message large. The names of
    // the failed steps stand in for them.
    QJsonArray failed;
    for (const StepVerdict& step : sensor.steps) {
        if (step.outcome == StepOutcome::Failed)
            failed << step.name;
    }
    const QJsonObject report = ReportJson(sensor);
    QJsonObject message;
    for (const char* key : {"verdict", "reason", "serial", "address", "port", "bench", "operator",
                            "start", "end", "plan", "program_version"})
        message.insert(QLatin1StringView(key), report.value(QLatin1StringView(key)));
    message.insert(QStringLiteral("failed_steps"), failed);
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QMap<int, QString> ParseIds(const QString& text, const QList<int>& addresses) {
    QMap<int, QString> serials;
    // Empty parts are skipped, so a trailing comma does no harm and an empty text gives an empty
    // map. Each pair is split at its first equals sign: "1=A=B" gives address 1 the serial "A=B".
    // A serial cannot hold a comma.
    for (const QString& pair : text.split(u',', Qt::SkipEmptyParts)) {
        const qsizetype equals = pair.indexOf(u'=');
        const QString serial = equals < 0 ? QString() : pair.mid(equals + 1).trimmed();
        if (equals < 0 || serial.isEmpty())
            throw UsageError(
                QStringLiteral("--id wants ADDRESS=SERIAL pairs such as 1=A1234,2=A1235, not %1")
                    .arg(Quoted(pair)));
        const int address = ParseNumber(QStringLiteral("--id"), pair.left(equals), 0, 254);
        if (!addresses.contains(address))
            throw UsageError(QStringLiteral("--id names address %1, which is not among the "
                                            "addresses tested (%2)")
                                 .arg(address)
                                 .arg(AddressListText(addresses)));
        // QMap would let the second entry replace the first without a word, and a report would
        // then carry the wrong serial.
        if (serials.contains(address))
            throw UsageError(QStringLiteral("--id names address %1 twice").arg(address));
        serials.insert(address, serial);
    }
    return serials;
}

void CheckFolder(const QString& folder) {
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isWritable())
        throw UsageError(
            QStringLiteral("--report %1 is no folder this program can write into").arg(folder));
}

// As mkdir -p: a lab's first run names a folder that is not there yet.
void MakeReportFolder(const QString& folder) {
    // With an error code the call throws nothing, and a folder that is there already is no error.
    // Whether it can be written into is left to CheckFolder.
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), error);
    if (error)
        throw UsageError(QStringLiteral("--report %1: the folder cannot be made: %2")
                             .arg(folder, QString::fromStdString(error.message())));
    CheckFolder(folder);
}

// The same file: the same inode, or for a name not made yet, the same absolute path.
bool SameFile(const QString& a, const QString& b) {
    struct stat x {};
    struct stat y {};
    // stat follows links, so a link to the plan counts as the plan. When just one of the two
    // exists they cannot be one file by inode, and the paths decide.
    if (::stat(QFile::encodeName(a).constData(), &x) == 0 &&
        ::stat(QFile::encodeName(b).constData(), &y) == 0)
        return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
    return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
}

// The JUnit file is written at the end of a run that may take a night: whatever would keep it
// from being written, or make it replace what it must not, is refused before anything is sent.
void CheckJUnit(const Options& options) {
    const QString& junit = options.junit;
    if (junit.isEmpty())
        return;
    const std::pair<QString, QString> others[] = {{QStringLiteral("the plan"), options.plan.path},
                                                  {QStringLiteral("the --out file"), options.out}};
    // Comes before the look at --force, so that --force never lets the JUnit file replace the plan
    // or the records. An --out of standard output is no file to compare with.
    for (const auto& [what, other] : others) {
        if (!other.isEmpty() && other != StandardOutputName && SameFile(junit, other))
            throw UsageError(
                QStringLiteral("--junit %1 is %2; name another file").arg(junit, what));
    }
    const QFileInfo folder(QFileInfo(junit).absolutePath());
    if (!folder.isDir() || !folder.isWritable())
        throw UsageError(QStringLiteral("--junit %1: %2 is no folder this program can write into")
                             .arg(junit, folder.filePath()));
    // lstat looks at the name itself: a link is seen as a link and refused below, even one that
    // points to a regular file. A name that does not exist is the usual good case.
    struct stat status {};
    if (::lstat(QFile::encodeName(junit).constData(), &status) != 0) {
        if (errno == ENOENT)
            return;
        throw UsageError(QStringLiteral("--junit %1: %2").arg(junit, SystemReason()));
    }
    if (!S_ISREG(status.st_mode))
        throw UsageError(QStringLiteral("--junit %1 is %2, never written through or replaced")
                             .arg(junit, QString::fromStdString(FileKind(status.st_mode))));
    // WriteWholeFile gets the same flag at the end of the run, so a file that appears in the
    // meantime is not replaced either.
    if (!options.force)
        throw UsageError(QStringLiteral("--junit %1 exists; --force replaces it").arg(junit));
}

// Each sensor's verdict goes to a topic of its serial number: one that makes no topic would be
// found only when the run is over.
void CheckVerdictTopics(const Options& options) {
    if (!options.mqtt)
        return;
    // Runs over the serials made by default as well, since ReadOptions has filled them in by now.
    for (const QString& serial : options.serials) {
        if (!IsTopic("orvale/" + TopicLevel(options.mqtt->bench) + "/verdict/" +
                     TopicLevel(serial)))
            throw UsageError(QStringLiteral("--id %1 makes no MQTT topic for its verdict (a "
                                            "character MQTT does not allow, or more than 65535 "
                                            "bytes)")
                                 .arg(Quoted(serial)));
    }
}

// Each address may wait the whole timeout in every slot, also a single one.
void CheckSlotsFit(const Plan& plan) {
    for (const Step& step : plan.steps) {
        // Four addresses with a timeout of 500 ms need 2000 ms. An every of 1000 ms is refused,
        // with the advice of every at least 2000 ms or a timeout of at most 250 ms. Without
        // addresses the need is 0, so the division below is not reached.
        const qint64 needed = plan.addresses.size() * plan.timeout.count();
        if (!step.IsOperatorStep() && step.every.count() < needed)
            throw UsageError(QStringLiteral("%1: step '%2': its every (%3ms) cannot hold %4 x "
                                            "the line's timeout (%5ms) = %6ms; make every at "
                                            "least %6ms or the timeout at most %7ms")
                                 .arg(plan.path, step.name)
                                 .arg(step.every.count())
                                 .arg(plan.addresses.size())
                                 .arg(plan.timeout.count())
                                 .arg(needed)
                                 .arg(step.every.count() / plan.addresses.size()));
    }
}

// An operator step on a bench with nobody to ask would end the run in error at that step.
void CheckOperatorSteps(const Options& options) {
    if (options.yes || isatty(STDIN_FILENO))
        return;
    for (const Step& step : options.plan.steps) {
        if (step.IsOperatorStep())
            throw UsageError(QStringLiteral("%1: step '%2' asks the operator, and standard input "
                                            "is no terminal; run the test on a terminal, or "
                                            "give --yes to take every operator step as done")
                                 .arg(options.plan.path, step.name));
    }
}

// Reads the options in an order the checks depend on: addresses before the slots are checked and
// the ids parsed, yes before the operator steps, out and force before the JUnit file, serials and
// broker before the verdict topics. Nothing has been sent to a sensor yet, so each refusal here
// costs no test time.
Options ReadOptions(const CommandParser& parser) {
    Options options;
    try {
        options.plan = ReadPlan(parser.Argument(0));
    } catch (const PlanError& error) {
        // The caller then deals with a bad plan as with a wrong command line.
        throw UsageError(error.Message());
    }
    // The command line wins over the plan's own port.
    options.port = parser.Argument(1).isEmpty() ? options.plan.port : parser.Argument(1);
    if (options.port.isEmpty())
        throw UsageError(QStringLiteral("which port? Name it after the plan, or as port in the "
                                        "plan's [line]"));
    if (parser.IsSet(QStringLiteral("address")))
        options.plan.addresses = ParseAddresses(parser.Value(QStringLiteral("address")));
    CheckSlotsFit(options.plan);
    options.yes = parser.IsSet(QStringLiteral("yes"));
    CheckOperatorSteps(options);
    options.operatorName = parser.Value(QStringLiteral("operator"));
    options.bench = parser.IsSet(QStringLiteral("bench")) ? parser.Value(QStringLiteral("bench"))
                                                          : QSysInfo::machineHostName();
    options.serials = ParseIds(parser.Value(QStringLiteral("id")), options.plan.addresses);
    // Fills the gaps --id left, as in "bench7 ttyUSB0 address 3". Reports, file names and verdict
    // topics all rely on a serial being there.
    for (const int address : options.plan.addresses) {
        if (!options.serials.contains(address))
            options.serials.insert(
                address,
                QStringLiteral("%1 %2 address %3").arg(options.bench, options.port).arg(address));
    }
    // The folder is made already here, so that one that cannot be made stops the command before
    // the first request.
    options.reportFolder = parser.Value(QStringLiteral("report"));
    if (!options.reportFolder.isEmpty())
        MakeReportFolder(options.reportFolder);
    options.out = parser.Value(QStringLiteral("out"));
    options.junit = parser.Value(QStringLiteral("junit"));
    options.force = parser.IsSet(QStringLiteral("force"));
    if (!options.junit.isEmpty() && QFileInfo(options.junit).isDir())
        throw UsageError(QStringLiteral("--junit %1 is a folder; name a file").arg(options.junit));
    CheckJUnit(options);
    if (parser.IsSet(QStringLiteral("out-format")))
        options.outFormat =
            ParseFormat(parser.Value(QStringLiteral("out-format")), QStringLiteral("--out-format"));
    options.reconnect = parser.IsSet(QStringLiteral("reconnect"));
    options.mqtt = ReadMqtt(parser, options.port);
    CheckVerdictTopics(options);
    options.store = ReadStoreOptions(parser);
    return options;
}

// As the sensor's verdict says it.
QString StepWord(StepOutcome outcome) {
    switch (outcome) {
    case StepOutcome::Passed:
        return QStringLiteral("PASS");
    case StepOutcome::Failed:
        return QStringLiteral("FAIL");
    case StepOutcome::Error:
        return QStringLiteral("ERROR");
    case StepOutcome::NotRun:
        return QStringLiteral("NOT RUN");
    }
    return {};
}

QString SensorName(const SensorReport& report) {
    return QStringLiteral("address %1 (%2)").arg(report.address).arg(report.serial);
}

// The three ways a question can end. RunOperatorStep passes a step only on Confirmed; end of input
// leads to an error and an interruption to an aborted run.
enum class OperatorAnswer { Confirmed, EndOfInput, Interrupted };

// Waits for Enter on the terminal and for Ctrl-C or SIGTERM at once, so that a signal ends the
// run with its reports also while it asks.
OperatorAnswer WaitForEnter(Interruption& interruption) {
    // A signal that came before the connection below would not be announced again, and the loop
    // would wait for an Enter.
    if (interruption.Requested())
        return OperatorAnswer::Interrupted;
    QEventLoop loop;
    // Starts as the interruption, so that a loop ended by neither handler never counts as a
    // confirmation.
    OperatorAnswer answer = OperatorAnswer::Interrupted;
    const QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&interruption, &Interruption::requested, &loop, [&] {
        answer = OperatorAnswer::Interrupted;
        loop.quit();
    });
    QObject::connect(&input, &QSocketNotifier::activated, &loop, [&] {
        // A terminal in its line mode is readable with a whole line or at the end of input:
        // this read does not block. The whole line is taken, however long.
        char typed[256];
        // A line of 300 characters takes two reads: the first 256 bytes hold no line feed, so the
        // handler returns and the notifier fires again for the rest.
        const ssize_t got = ::read(STDIN_FILENO, typed, sizeof typed);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        // A read of 0 bytes is the end of input, and a lasting read error is treated the same,
        // since no answer can come any more.
        if (got <= 0)
            answer = OperatorAnswer::EndOfInput;
        else if (std::memchr(typed, '\n', std::size_t(got)))
            answer = OperatorAnswer::Confirmed;
        else
            return;
        loop.quit();
    });
    loop.exec();
    return answer;
}

// The same text serves as reason to stop and as reason of the step that was cut short.
const QString Interrupted = QStringLiteral("the test was interrupted");

// Runs one plan on one open line and is good for a single Go, which appends the sensors to a list
// it does not clear. The PollRun is only referred to and must outlive this object.
class TestRun {
public:
    TestRun(Options options, PollRun& run)
        : options_(std::move(options))
        , run_(run) {}

    // The exit code once every step has run.
    int Go();

private:
    void RunStep(int index);
    void RunOperatorStep(const Step& step);
    void RunRequestStep(const Step& step, int index);
    void NotRun(const Step& step);
    // The steps left are not run; an interruption makes the sensors' outcome ABORTED.
    void Stop(const QString& why, bool interrupted = false);
    void Observe(const Exchange& exchange, std::vector<StepJudge>& judges);
    void Tell(int index, const StepVerdict& verdict, const SensorReport& sensor);
    // A line for people: on standard error where standard output carries the records (--out -).
    void Say(const QString& line) const;
    [[nodiscard]] int ExitCode() const;
    [[nodiscard]] bool WriteReports();

    Options options_;
    PollRun& run_;
    // One report per address, in the plan's order. The judges of a request step stand in the same
    // order, so an index into one is valid for the other.
    QList<SensorReport> sensors_;
    // Empty means that the run goes on; the first reason set stays to the end.
    QString stopped_; // why the steps left are not run
    // Gathers failures of records, broker and report files; Go returns ExitOutput when it is set,
    // whatever the verdicts are.
    bool outputFailed_ = false;
    // Asked once: in a pipe the progress costs nothing per answer.
    const bool progressShown_ = isatty(STDERR_FILENO);
    qint64 progress_ = 0;
    QString progressName_;
    // Empty for a step whose number of requests is not known beforehand; the progress then shows a
    // bare count.
    std::optional<qint64> progressTotal_;
};

int TestRun::Go() {
    // All sensors share one start and one end, as they are asked in turn within the same steps.
    const QDateTime start = QDateTime::currentDateTime();
    for (const int address : options_.plan.addresses) {
        SensorReport sensor;
        sensor.address = address;
        sensor.serial = options_.serials.value(address);
        sensor.port = run_.line.Port();
        sensor.device = run_.line.Device();
        sensor.bench = options_.bench;
        sensor.operatorName = options_.operatorName;
        sensor.start = start;
        sensor.planName = options_.plan.name;
        sensor.planPath = QFileInfo(options_.plan.path).absoluteFilePath();
        sensor.planSha256 = options_.plan.sha256;
        sensor.version = QCoreApplication::applicationVersion();
        sensors_ << sensor;
    }
    // Goes through all steps even after a stop, so that each sensor ends up with one verdict per
    // step of the plan and the reports show what was left out.
    for (int index = 0; index < options_.plan.steps.size(); ++index)
        RunStep(index);
    const QDateTime end = QDateTime::currentDateTime();
    for (SensorReport& sensor : sensors_) {
        // Must be set before the verdicts are published and the reports written, as both contain
        // the end time.
        sensor.end = end;
        const QString reason = sensor.Reason();
        Say(QStringLiteral("%1 %2: %3%4")
                .arg(SensorOutcomeText(sensor.Outcome()), SensorName(sensor), options_.plan.name,
                     reason.isEmpty() ? QString() : QStringLiteral("; ") + reason));
    }
    if (run_.publisher) {
        // The call stands first in each |= and so is made even after a failure: one verdict that
        // cannot be published does not hold back the others. Finish comes after the last of them.
        for (const SensorReport& sensor : sensors_)
            outputFailed_ |= !run_.publisher->PublishOnBench("verdict/" + TopicLevel(sensor.serial),
                                                             VerdictMessage(sensor));
        outputFailed_ |= !run_.publisher->Finish();
    }
    outputFailed_ |= !WriteReports();
    // RecordRuns stands on the left so that the runs are stored also when an output has failed
    // before.
    if (!RecordRuns(sensors_, options_.store) || outputFailed_)
        return ExitOutput;
    return ExitCode();
}

// Could not finish wins over a failed sensor: the run must be looked at again.
int TestRun::ExitCode() const {
    // std::max lets the higher number win, so the rule above holds only while ExitNotFinished is
    // greater than ExitSensorFailed. One failed and one aborted sensor give ExitNotFinished.
    int code = ExitSuccess;
    for (const SensorReport& sensor : sensors_) {
        switch (sensor.Outcome()) {
        case SensorOutcome::Pass:
            break;
        case SensorOutcome::Fail:
            code = std::max(code, int(ExitSensorFailed));
            break;
        case SensorOutcome::Error:
        case SensorOutcome::Aborted:
            code = std::max(code, int(ExitNotFinished));
            break;
        }
    }
    return code;
}

void TestRun::Stop(const QString& why, bool interrupted) {
    // A later cause must not hide the first. When the line is lost and Ctrl-C follows, the reason
    // stays the lost line and the sensors do not become ABORTED.
    if (!stopped_.isEmpty())
        return;
    stopped_ = why;
    for (SensorReport& sensor : sensors_)
        sensor.interrupted = interrupted;
}

void TestRun::RunStep(int index) {
    const Step& step = options_.plan.steps[index];
    // Catches a signal that came between two steps, before anything of the next step is announced
    // or sent.
    if (run_.interruption.Requested())
        Stop(Interrupted, true);
    if (!stopped_.isEmpty())
        return NotRun(step);
    Say(QStringLiteral("step %1/%2 \"%3\"")
            .arg(index + 1)
            .arg(options_.plan.steps.size())
            .arg(step.name));
    // Taken before the first request, so that the chart's limits begin ahead of the step's first
    // point.
    const QDateTime start = QDateTime::currentDateTime();
    for (SensorReport& sensor : sensors_)
        sensor.run.StartStep(step, start);
    if (step.IsOperatorStep())
        RunOperatorStep(step);
    else
        RunRequestStep(step, index);
    // Relies on both kinds of step having appended exactly one verdict to each sensor, also when
    // they were cut short.
    for (const SensorReport& sensor : sensors_)
        Tell(index, sensor.steps.constLast(), sensor);
}

void TestRun::NotRun(const Step& step) {
    // The verdict carries the reason of the stop, as in "not run: the line was lost", and no
    // checks. Nothing is printed for it; the sensor's final line tells why the run ended.
    for (SensorReport& sensor : sensors_)
        sensor.steps << StepVerdict{step.name,
                                    step.IsOperatorStep() ? QString() : step.command.name,
                                    StepOutcome::NotRun,
                                    0,
                                    QStringLiteral("not run: ") + stopped_,
                                    {}};
}

void TestRun::RunOperatorStep(const Step& step) {
    // Starts as confirmed, which is already the result under --yes; the measured text tells in the
    // report that nobody was asked.
    Check confirmed{QStringLiteral("operator"), step.prompt, QStringLiteral("done (--yes)"), true};
    QString reason;
    if (!options_.yes) {
        // The progress line must go first, or the question would be written behind what is left of
        // it.
        ClearProgress();
        // Enter typed ahead, during the steps before, must not confirm what it never saw.
        ::tcflush(STDIN_FILENO, TCIFLUSH);
        Prompt("  >> " + step.prompt + QStringLiteral(" [Enter] "));
        switch (WaitForEnter(run_.interruption)) {
        case OperatorAnswer::Confirmed:
            confirmed.measured = QStringLiteral("done");
            break;
        case OperatorAnswer::EndOfInput:
            reason = QStringLiteral("the operator gave no answer (end of input)");
            // Without the interrupted flag: a missing answer leaves the sensors in ERROR, while
            // Ctrl-C below makes them ABORTED.
            Stop(reason);
            break;
        case OperatorAnswer::Interrupted:
            // No Enter was typed to end the prompt's line, so the next output would otherwise
            // follow on it.
            Prompt(QStringLiteral("\n"));
            reason = Interrupted;
            Stop(reason, true);
            break;
        }
    }
    // An empty reason is the sign of a confirmed step, here and in the outcome below.
    if (!reason.isEmpty()) {
        confirmed.measured = QStringLiteral("not confirmed");
        confirmed.passed = false;
    }
    // One answer of the operator stands for all sensors. The empty command marks the verdict as an
    // operator step, which Tell looks at.
    for (SensorReport& sensor : sensors_)
        sensor.steps << StepVerdict{
            step.name, {},     reason.isEmpty() ? StepOutcome::Passed : StepOutcome::Error,
            0,         reason, {confirmed}};
}

// Polls all sensors through one step and judges each on its own. The judges get every exchange
// through the observer while the slots run; what cut the step short is added afterwards, and only
// then are the verdicts taken.
void TestRun::RunRequestStep(const Step& step, int index) {
    run_.options.command = step.command;
    run_.options.ticked = step.ticked;
    std::vector<StepJudge> judges;
    for (qsizetype i = 0; i < sensors_.size(); ++i)
        judges.emplace_back(step);
    progress_ = 0;
    progressName_ = QStringLiteral("step %1/%2 \"%3\"")
                        .arg(index + 1)
                        .arg(options_.plan.steps.size())
                        .arg(step.name);
    progressTotal_.reset();
    // The slots count once per sensor: 100 slots with 4 sensors make 400 answers to expect.
    if (const auto asked = step.Slots())
        progressTotal_ = *asked * sensors_.size();
    // Refers to the judges of this call, so it has to be taken off again before they go out of
    // scope.
    run_.observer = [&](const Exchange& exchange) {
        Observe(exchange, judges);
    };
    Schedule schedule;
    schedule.count = step.count;
    schedule.every = step.every;
    schedule.duration = step.duration;
    schedule.reconnect = options_.reconnect;
    // Returns when the schedule is through or something ended it early; the tests below find out
    // which.
    const int exitCode = Slots(run_, options_.plan.addresses, schedule).Go();
    run_.observer = nullptr;
    // The first cause that fits is the one reported, and the judges get it too, since answers up
    // to a break do not make a whole step. A lost line stops the run only without --reconnect;
    // with it the step's own verdict stands unless an interruption came.
    if (exitCode == ExitOutput) {
        outputFailed_ = true;
        Stop(QStringLiteral("the records could not be written"));
        for (StepJudge& judge : judges)
            judge.Fail(stopped_);
    } else if (run_.line.LineLost() && !options_.reconnect) {
        Stop(QStringLiteral("the line was lost"));
        for (StepJudge& judge : judges)
            judge.Fail(QStringLiteral("the line was lost: ") + run_.line.LossReason());
    } else if (run_.interruption.Requested()) {
        Stop(Interrupted, true);
        for (StepJudge& judge : judges)
            judge.Fail(Interrupted);
    }
    for (qsizetype i = 0; i < sensors_.size(); ++i)
        sensors_[i].steps << judges[std::size_t(i)].Verdict();
}

void TestRun::Observe(const Exchange& exchange, std::vector<StepJudge>& judges) {
    const bool ofTheLine =
        exchange.event == Exchange::Event::LineLost || exchange.event == Exchange::Event::LineBack;
    // A loss or return of the line concerns all sensors and goes to each judge and trace; any
    // other exchange goes to the sensor with its address.
    for (qsizetype i = 0; i < sensors_.size(); ++i) {
        SensorReport& sensor = sensors_[i];
        if (!ofTheLine && sensor.address != exchange.address)
            continue;
        judges[std::size_t(i)].Take(exchange);
        sensor.run.Add(exchange);
    }
    if (ofTheLine || !progressShown_)
        return;
    // Counts each exchange that is not of the line, also one that brought no answer.
    ++progress_;
    ShowProgress(progressTotal_
                     ? QStringLiteral("%1: %2/%3 answers")
                           .arg(progressName_)
                           .arg(progress_)
                           .arg(*progressTotal_)
                     : QStringLiteral("%1: %2 answers").arg(progressName_).arg(progress_));
}

void TestRun::Say(const QString& line) const {
    if (options_.out == StandardOutputName)
        SayOnStandardError(line);
    else
        SayOnStandardOutput(line);
}

void TestRun::Tell(int index, const StepVerdict& verdict, const SensorReport& sensor) {
    QStringList what;
    // A request step tells how many answers it judged, an operator step what was noted for its
    // single check. value(0) gives an empty check rather than failing when there is none.
    if (!verdict.command.isEmpty())
        what << QStringLiteral("%1 answers judged").arg(verdict.judged);
    else if (verdict.reason.isEmpty())
        what << verdict.checks.value(0).measured;
    if (!verdict.reason.isEmpty())
        what << verdict.reason;
    Say(QStringLiteral("  %1 step %2 \"%3\" %4: %5")
            .arg(StepWord(verdict.outcome))
            .arg(index + 1)
            .arg(verdict.name, SensorName(sensor), what.join(QStringLiteral("; "))));
    // Passed checks are left to the reports; on the screen just the failed ones follow, indented
    // under their step.
    for (const Check& check : verdict.checks) {
        if (!check.passed)
            Say(QStringLiteral("      %1: measured %2, limit %3")
                    .arg(check.what, check.measured, check.limit));
    }
}

bool TestRun::WriteReports() {
    // A failure is noted and the work goes on: one sensor's report that cannot be written must not
    // cost the others theirs, nor the JUnit file.
    bool written = true;
    if (!options_.reportFolder.isEmpty()) {
        for (const SensorReport& sensor : sensors_) {
            QString why;
            // The start is the same for all sensors, so two with the same serial get the same
            // base; WriteNewFiles then gives the second one "-2".
            const QString base = SafeFileName(sensor.serial) + u'-' +
                                 sensor.start.toString(QStringLiteral("yyyyMMdd-HHmmss"));
            const auto paths = WriteNewFiles(
                options_.reportFolder, base,
                {{QStringLiteral(".pdf"), ReportPdf(sensor)},
                 {QStringLiteral(".json"), QJsonDocument(ReportJson(sensor)).toJson()}},
                why);
            if (!paths) {
                Complain(QStringLiteral("cannot write the report of %1 into %2: %3")
                             .arg(SensorName(sensor), options_.reportFolder, why));
                written = false;
                continue;
            }
            Say(QStringLiteral("report of %1: %2")
                    .arg(SensorName(sensor), paths->join(QStringLiteral(", "))));
        }
    }
    if (!options_.junit.isEmpty()) {
        QString why;
        if (!WriteWholeFile(options_.junit, JUnitXml(sensors_), options_.force, why)) {
            Complain(QStringLiteral("cannot write %1: %2").arg(options_.junit, why));
            written = false;
        }
    }
    return written;
}

} // namespace

// Declares the options, checks them, opens the line and the broker, and runs the plan. The
// returned code is ExitPort when line or broker cannot be started, and no report is written then;
// otherwise it is Go's.
int RunTest(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("test"), QString::fromUtf8(Description));
    parser.AddArgument(QStringLiteral("PLAN"), QStringLiteral("The test plan, a TOML file."));
    parser.AddOptionalArgument(QStringLiteral("PORT"),
                               PortHelp() + QStringLiteral(" Default: port in the plan's [line]."));
    parser.AddOption(QStringLiteral("address"), QStringLiteral("list"),
                     QStringLiteral("The sensors to test, as poll's --address (default: the "
                                    "plan's addresses, else 0); each gets its own verdict."));
    parser.AddOption(QStringLiteral("id"), QStringLiteral("pairs"),
                     QStringLiteral("The serial number of the sensor at each address, as "
                                    "ADDRESS=SERIAL pairs such as 1=A1234,2=A1235, for the "
                                    "reports (default: bench, port and address)."));
    parser.AddOption(QStringLiteral("operator"), QStringLiteral("name"),
                     QStringLiteral("Who runs the test, for the reports."));
    parser.AddOption(QStringLiteral("report"), QStringLiteral("folder"),
                     QStringLiteral("Write a PDF and a JSON report per sensor into this folder; "
                                    "never over an earlier one; the folder is made when "
                                    "missing."));
    parser.AddOption(QStringLiteral("junit"), QStringLiteral("file"),
                     QStringLiteral("Write the verdicts as JUnit XML: a test suite per sensor, a "
                                    "test case per step. An existing file is refused unless "
                                    "--force."));
    parser.AddFlag(QStringLiteral("force"),
                   QStringLiteral("Replace an existing --junit file (never the plan, the --out "
                                  "file or what a link points to)."));
    parser.AddOption(QStringLiteral("out"), QStringLiteral("file"),
                     QStringLiteral("Append a record of every exchange, as poll --out does."));
    parser.AddOption(QStringLiteral("out-format"), QStringLiteral("form"),
                     QStringLiteral("The form of --out: text, jsonl or csv (default: by its "
                                    "name, else jsonl)."));
    parser.AddFlag(QStringLiteral("yes"),
                   QStringLiteral("Take every operator step as done, without asking."));
    AddReconnectFlag(parser);
    AddMqttOptions(parser);
    AddStoreOptions(parser);
    parser.Parse(arguments);
    Options options = ReadOptions(parser);
    // What a killed run left half written.
    if (!options.reportFolder.isEmpty())
        RemoveLeftovers(options.reportFolder);
    if (!options.junit.isEmpty())
        RemoveLeftovers(QFileInfo(options.junit).absolutePath());
    // The command is not known yet; RunRequestStep sets it anew for each step, while the timeout
    // holds for the whole plan.
    PollRun run(RequestOptions{});
    run.options.timeout = options.plan.timeout;
    run.output.emplace(std::nullopt, options.outFormat, options.out, RecordOutput::Screen::None);
    if (!run.OpenLine(options.port))
        return ExitPort;
    if (!run.StartPublishing(options.mqtt))
        return ExitPort;
    // The options are moved away here, so every use of them has to come before. The PollRun stays
    // in this function and outlives the TestRun.
    return TestRun(std::move(options), run).Go();
}

} // namespace orvale
