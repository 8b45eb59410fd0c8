// Standard error or standard output that nobody reads, for each program that runs poll's loop:
// the slots keep their pace, and SIGTERM ends the run with the port released and the reports
// written.

#include "testing/ChildSignals.h"
#include "testing/FileHelpers.h"
#include "testing/SimulatorProcess.h"
#include "testing/TemporaryPortMap.h"
#include "testing/Waiting.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace orvale;

namespace {

// A plan of many one-line steps: `count` requests `every` apart each.
QByteArray ManyStepsPlan(const char* every, int count) {
    QByteArray plan =
        QByteArray("name = \"many\"\n[line]\nevery = \"") + every + "\"\ntimeout = \"40ms\"\n";
    for (int step = 1; step <= 400; ++step)
        plan += QStringLiteral("[[step]]\nname = \"answer %1\"\ncommand = \"filling\"\ncount = "
                               "%2\n[step.each_answer]\nresult = \"ok\"\n")
                    .arg(step)
                    .arg(count)
                    .toUtf8();
    return plan;
}

qsizetype RecordsIn(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
}

// Bytes a pipe holds that nobody has read.
int Held(int fd) {
    int held = 0;
    return ::ioctl(fd, FIONREAD, &held) == 0 ? held : -1;
}

} // namespace

class TestStalledStreams : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void slotsGoOnAndSigtermEndsTheRun_data();
    void slotsGoOnAndSigtermEndsTheRun();

private:
    QString Scratch(const QString& name) const { return map_->ScratchFolder() + u'/' + name; }

    std::unique_ptr<TemporaryPortMap> map_;
    std::unique_ptr<QProcess> sensor_;
};

void TestStalledStreams::init() {
    map_ = std::make_unique<TemporaryPortMap>();
    QVERIFY(map_->IsValid());
    const QString locks = Scratch(QStringLiteral("lock"));
    QVERIFY(QDir().mkpath(locks));
    qputenv("ORVALE_LOCK_DIR", locks.toLocal8Bit());
}

void TestStalledStreams::cleanup() {
    if (sensor_)
        StopSimulator(*sensor_);
    sensor_.reset();
    map_.reset();
}

// The simulator's unasked answers make a message about stray bytes several times a second
// while the line is idle; steps that follow each other at once fill standard output with
// their lines.
void TestStalledStreams::slotsGoOnAndSigtermEndsTheRun_data() {
    QTest::addColumn<QStringList>("arguments"); // @ is the scratch folder
    QTest::addColumn<int>("stream");            // the one nobody reads
    const QStringList poll{"poll", "COM3", "--every", "200ms", "--timeout", "40ms"};
    QTest::newRow("poll, standard error") << poll << STDERR_FILENO;
    QTest::newRow("poll, standard output") << poll << STDOUT_FILENO;
    const QStringList watch{"watch", "COM3", "--every", "200ms", "--timeout", "40ms"};
    QTest::newRow("watch, standard error") << watch << STDERR_FILENO;
    QTest::newRow("test, standard error")
        << QStringList{"test", "@/paced.toml", "COM3", "--report", "@/reports"} << STDERR_FILENO;
    QTest::newRow("test, standard output")
        << QStringList{"test", "@/quick.toml", "COM3", "--report", "@/reports"} << STDOUT_FILENO;
}

void TestStalledStreams::slotsGoOnAndSigtermEndsTheRun() {
    QFETCH(QStringList, arguments);
    QFETCH(int, stream);
    QVERIFY(map_->Map(3, QString()));
    QFile::remove(map_->Folder() + QStringLiteral("/com3"));
    sensor_ = std::make_unique<QProcess>();
    ResetSignalsInChild(*sensor_);
    QByteArray said;
    QVERIFY(
        !StartSimulator(*sensor_, {"--as", "COM3", "--seed", "1", "--unsolicited", "30ms"}, said)
             .isEmpty());
    QVERIFY(WriteFile(Scratch("paced.toml"), ManyStepsPlan("200ms", 5)));
    QVERIFY(WriteFile(Scratch("quick.toml"), ManyStepsPlan("50ms", 1)));
    QVERIFY(QDir().mkpath(Scratch("reports")));
    arguments.replaceInStrings(QRegularExpression("^@"), map_->ScratchFolder());
    const QString records = Scratch("records.jsonl");
    int ends[2];
    QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
    const UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    QVERIFY(OnePagePipe(reader.get()));

    QProcess run;
    ResetSignalsInChild(run, [writer = writer.get(), stream] { ::dup2(writer, stream); });
    run.setStandardInputFile(QProcess::nullDevice());
    run.start(ORVALE_PATH, arguments + QStringList{"--out", records});
    QVERIFY(run.waitForStarted(PatienceMs));
    writer.reset();
    // Full: no record or longer line fits in what is left of the page.
    QVERIFY2(WaitUntil([&] { return Held(reader.get()) > 4096 - 1024; }),
             qPrintable(QString::number(Held(reader.get()))));
    const qsizetype before = RecordsIn(records);
    QVERIFY2(WaitUntil([&] { return RecordsIn(records) >= before + 10; }),
             qPrintable(QStringLiteral("%1 records, %2 when the stream filled")
                            .arg(RecordsIn(records))
                            .arg(before)));
    ::kill(pid_t(run.processId()), SIGTERM);
    QVERIFY(run.waitForFinished(PatienceMs));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QDir(Scratch("lock")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList());
    if (arguments.first() == u"test")
        QCOMPARE(QDir(Scratch("reports")).entryList({"*.json"}, QDir::Files).size(), 1);
}

QTEST_GUILESS_MAIN(TestStalledStreams)
#include "tst_stalledstreams.moc"
