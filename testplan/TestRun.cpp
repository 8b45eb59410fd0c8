#include "testplan/TestRun.h"

#include "diagnostics/Messages.h"
#include "results/Recording.h"
#include "session/PollLoop.h"
#include "startup/CommandLine.h"
#include "testplan/Plan.h"
#include "testplan/Reports.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSysInfo>

#include <cstdio>
#include <unistd.h>

namespace orvale {

namespace {

const char* const Description =
    "Runs a test plan (a TOML file, see orvale(1) and docs/plans) on each sensor of --address "
    "and gives each its verdict: every step asks the sensors in turn, as poll does, and judges "
    "their answers against the plan's limits. Reports per sensor go to --report (PDF and "
    "JSON), the steps as JUnit XML to --junit. With --mqtt, every record goes to the broker "
    "as with poll, and each sensor's verdict to orvale/<bench>/verdict/<serial>.\n\n"
    "Exit codes of test: 0 every sensor passed every step; 1 a wrong option or plan; 2 the "
    "port cannot be opened or the line was lost; 5 a record or report could not be written; "
    "6 some sensor failed a step.";

struct Options {
    Plan plan;
    QString port;
    QMap<int, QString> serials;
    QString operatorName;
    QString bench;
    QString reportFolder;
    QString junit;
    QString out;
    std::optional<RecordFormat> outFormat;
    bool yes = false;
    bool reconnect = false;
    std::optional<MqttSettings> mqtt;
    StoreChoice store;
};

// --bench names the bench also without --mqtt; the broker's own options go with it only.
std::optional<MqttSettings> ReadMqtt(const CommandParser& parser, const QString& port) {
    if (parser.IsSet(QStringLiteral("mqtt")))
        return ReadMqttOptions(parser, port);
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
    QJsonArray failed;
    for (const StepVerdict& step : sensor.steps) {
        if (!step.passed)
            failed << step.name;
    }
    const QJsonObject report = ReportJson(sensor);
    QJsonObject message;
    for (const char* key : {"verdict", "serial", "address", "port", "bench", "operator", "start",
                            "end", "plan", "program_version"})
        message.insert(QLatin1StringView(key), report.value(QLatin1StringView(key)));
    message.insert(QStringLiteral("failed_steps"), failed);
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QMap<int, QString> ParseIds(const QString& text, const QList<int>& addresses) {
    QMap<int, QString> serials;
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

Options ReadOptions(const CommandParser& parser) {
    Options options;
    try {
        options.plan = ReadPlan(parser.Argument(0));
    } catch (const PlanError& error) {
        throw UsageError(error.Message());
    }
    options.port = parser.Argument(1).isEmpty() ? options.plan.port : parser.Argument(1);
    if (options.port.isEmpty())
        throw UsageError(QStringLiteral("which port? Name it after the plan, or as port in the "
                                        "plan's [line]"));
    if (parser.IsSet(QStringLiteral("address")))
        options.plan.addresses = ParseAddresses(parser.Value(QStringLiteral("address")));
    for (const Step& step : options.plan.steps) {
        try {
            if (!step.IsOperatorStep())
                CheckSlotFits(options.plan.addresses, options.plan.timeout, step.every);
        } catch (const UsageError& error) {
            throw UsageError(QStringLiteral("%1: step '%2', its every and the line's timeout: %3")
                                 .arg(options.plan.path, step.name, error.Message()));
        }
    }
    options.serials = ParseIds(parser.Value(QStringLiteral("id")), options.plan.addresses);
    options.operatorName = parser.Value(QStringLiteral("operator"));
    options.bench = parser.IsSet(QStringLiteral("bench")) ? parser.Value(QStringLiteral("bench"))
                                                          : QSysInfo::machineHostName();
    options.reportFolder = parser.Value(QStringLiteral("report"));
    if (!options.reportFolder.isEmpty())
        CheckFolder(options.reportFolder);
    options.junit = parser.Value(QStringLiteral("junit"));
    if (!options.junit.isEmpty() && QFileInfo(options.junit).isDir())
        throw UsageError(QStringLiteral("--junit %1 is a folder; name a file").arg(options.junit));
    options.out = parser.Value(QStringLiteral("out"));
    if (parser.IsSet(QStringLiteral("out-format")))
        options.outFormat =
            ParseFormat(parser.Value(QStringLiteral("out-format")), QStringLiteral("--out-format"));
    options.yes = parser.IsSet(QStringLiteral("yes"));
    options.reconnect = parser.IsSet(QStringLiteral("reconnect"));
    options.mqtt = ReadMqtt(parser, options.port);
    options.store = ReadStoreOptions(parser);
    return options;
}

void Say(const QString& line) {
    ClearProgress();
    std::fputs((line + u'\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QString SensorName(const SensorReport& report) {
    return QStringLiteral("address %1 (%2)").arg(report.address).arg(report.serial);
}

// The operator's confirmation; the reason when there is none.
QString AskOperator(const QString& prompt, bool yes) {
    if (yes)
        return {};
    if (!isatty(STDIN_FILENO))
        return QStringLiteral("no terminal to ask the operator \"%1\" (--yes takes it as done)")
            .arg(prompt);
    ClearProgress();
    std::fputs(("  >> " + prompt + QStringLiteral(" [Enter] ")).toUtf8().constData(), stderr);
    std::fflush(stderr);
    // The whole line, however long, so that nothing typed is left for the next prompt.
    for (int c = std::getchar(); c != '\n'; c = std::getchar()) {
        if (c == EOF)
            return QStringLiteral("the operator gave no answer (end of input)");
    }
    return {};
}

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
    void NotRun(const Step& step, const QString& reason);
    void Observe(const Exchange& exchange, std::vector<StepJudge>& judges);
    void Tell(int index, const StepVerdict& verdict, const SensorReport& sensor);
    [[nodiscard]] bool WriteReports();

    Options options_;
    PollRun& run_;
    QList<SensorReport> sensors_;
    QString stopped_; // why the steps left are not run
    bool outputFailed_ = false;
    // Asked once: in a pipe the progress costs nothing per answer.
    const bool progressShown_ = isatty(STDERR_FILENO);
    qint64 progress_ = 0;
    QString progressName_;
    std::optional<qint64> progressTotal_;
};

int TestRun::Go() {
    const QDateTime start = QDateTime::currentDateTime();
    for (const int address : options_.plan.addresses) {
        SensorReport sensor;
        sensor.address = address;
        sensor.serial = options_.serials.value(
            address,
            QStringLiteral("%1 %2 address %3").arg(options_.bench, run_.line.Port()).arg(address));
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
    for (int index = 0; index < options_.plan.steps.size(); ++index)
        RunStep(index);
    const QDateTime end = QDateTime::currentDateTime();
    bool allPassed = true;
    for (SensorReport& sensor : sensors_) {
        sensor.end = end;
        allPassed &= sensor.Passed();
        Say(QStringLiteral("%1 %2: %3")
                .arg(sensor.Passed() ? QStringLiteral("PASS") : QStringLiteral("FAIL"),
                     SensorName(sensor), options_.plan.name));
    }
    if (run_.publisher) {
        for (const SensorReport& sensor : sensors_)
            outputFailed_ |= !run_.publisher->PublishOnBench("verdict/" + TopicLevel(sensor.serial),
                                                             VerdictMessage(sensor));
        run_.publisher->Finish();
    }
    outputFailed_ |= !WriteReports();
    if (!RecordRuns(sensors_, options_.store) || outputFailed_)
        return ExitOutput;
    if (run_.line.LineLost())
        return ExitPort;
    return allPassed ? ExitSuccess : ExitSensorFailed;
}

void TestRun::RunStep(int index) {
    const Step& step = options_.plan.steps[index];
    if (stopped_.isEmpty() && run_.interruption.Requested())
        stopped_ = QStringLiteral("not run: the test was interrupted");
    if (!stopped_.isEmpty())
        return NotRun(step, stopped_);
    Say(QStringLiteral("step %1/%2 \"%3\"")
            .arg(index + 1)
            .arg(options_.plan.steps.size())
            .arg(step.name));
    if (step.IsOperatorStep())
        RunOperatorStep(step);
    else
        RunRequestStep(step, index);
    for (const SensorReport& sensor : sensors_)
        Tell(index, sensor.steps.constLast(), sensor);
}

void TestRun::NotRun(const Step& step, const QString& reason) {
    for (SensorReport& sensor : sensors_)
        sensor.steps << StepVerdict{
            step.name, step.IsOperatorStep() ? QString() : step.command.name, false, 0, reason, {}};
}

void TestRun::RunOperatorStep(const Step& step) {
    const QString reason = AskOperator(step.prompt, options_.yes);
    const Check confirmed{
        QStringLiteral("operator"), step.prompt,
        reason.isEmpty() ? (options_.yes ? QStringLiteral("done (--yes)") : QStringLiteral("done"))
                         : QStringLiteral("not confirmed"),
        reason.isEmpty()};
    for (SensorReport& sensor : sensors_)
        sensor.steps << StepVerdict{step.name, {}, reason.isEmpty(), 0, reason, {confirmed}};
}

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
    if (const auto asked = step.Slots())
        progressTotal_ = *asked * sensors_.size();
    run_.observer = [&](const Exchange& exchange) {
        Observe(exchange, judges);
    };
    Schedule schedule;
    schedule.count = step.count;
    schedule.every = step.every;
    schedule.duration = step.duration;
    schedule.reconnect = options_.reconnect;
    const int exitCode = Slots(run_, options_.plan.addresses, schedule).Go();
    run_.observer = nullptr;
    if (exitCode == ExitOutput) {
        outputFailed_ = true;
        stopped_ = QStringLiteral("not run: the records could not be written");
    } else if (run_.line.LineLost() && !options_.reconnect) {
        stopped_ = QStringLiteral("not run: the line was lost");
        for (StepJudge& judge : judges)
            judge.Fail(QStringLiteral("the line was lost: ") + run_.line.LossReason());
    } else if (run_.interruption.Requested())
        stopped_ = QStringLiteral("not run: the test was interrupted");
    if (!stopped_.isEmpty()) {
        for (StepJudge& judge : judges)
            judge.Fail(stopped_.mid(QStringLiteral("not run: ").size()));
    }
    for (qsizetype i = 0; i < sensors_.size(); ++i)
        sensors_[i].steps << judges[std::size_t(i)].Verdict();
}

void TestRun::Observe(const Exchange& exchange, std::vector<StepJudge>& judges) {
    const bool ofTheLine =
        exchange.event == Exchange::Event::LineLost || exchange.event == Exchange::Event::LineBack;
    for (qsizetype i = 0; i < sensors_.size(); ++i) {
        SensorReport& sensor = sensors_[i];
        if (!ofTheLine && sensor.address != exchange.address)
            continue;
        judges[std::size_t(i)].Take(exchange);
        RunPoint point{exchange.sentAt, KindOf(exchange), {}, {}};
        if (exchange.answer) {
            point.latencyMs = exchange.latencyMs;
            if (exchange.answer->fillingPercent)
                point.percent = *exchange.answer->fillingPercent;
        }
        sensor.run.Add(point);
    }
    if (ofTheLine || !progressShown_)
        return;
    ++progress_;
    ShowProgress(progressTotal_
                     ? QStringLiteral("%1: %2/%3 answers")
                           .arg(progressName_)
                           .arg(progress_)
                           .arg(*progressTotal_)
                     : QStringLiteral("%1: %2 answers").arg(progressName_).arg(progress_));
}

void TestRun::Tell(int index, const StepVerdict& verdict, const SensorReport& sensor) {
    QStringList what;
    if (!verdict.command.isEmpty())
        what << QStringLiteral("%1 answers judged").arg(verdict.judged);
    else if (verdict.reason.isEmpty())
        what << verdict.checks.value(0).measured;
    if (!verdict.reason.isEmpty())
        what << verdict.reason;
    Say(QStringLiteral("  %1 step %2 \"%3\" %4: %5")
            .arg(verdict.passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"))
            .arg(index + 1)
            .arg(verdict.name, SensorName(sensor), what.join(QStringLiteral("; "))));
    for (const Check& check : verdict.checks) {
        if (!check.passed)
            Say(QStringLiteral("      %1: measured %2, limit %3")
                    .arg(check.what, check.measured, check.limit));
    }
}

bool TestRun::WriteReports() {
    bool written = true;
    if (!options_.reportFolder.isEmpty()) {
        for (const SensorReport& sensor : sensors_) {
            QString why;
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
        QSaveFile file(options_.junit);
        if (!file.open(QIODevice::WriteOnly) || file.write(JUnitXml(sensors_)) < 0 ||
            !file.commit()) {
            Complain(QStringLiteral("cannot write %1: %2").arg(options_.junit, file.errorString()));
            written = false;
        }
    }
    return written;
}

} // namespace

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
                                    "never over an earlier one."));
    parser.AddOption(QStringLiteral("junit"), QStringLiteral("file"),
                     QStringLiteral("Write the verdicts as JUnit XML: a test suite per sensor, a "
                                    "test case per step."));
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
    PollRun run(RequestOptions{});
    run.options.timeout = options.plan.timeout;
    run.output.emplace(std::nullopt, options.outFormat, options.out, RecordOutput::Screen::None);
    if (!run.StartPublishing(options.mqtt))
        return ExitPort;
    if (!run.OpenLine(options.port))
        return ExitPort;
    return TestRun(std::move(options), run).Go();
}

} // namespace orvale
