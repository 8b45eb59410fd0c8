// orvale watch as a user runs it, against the simulated sensor's process, and the pause of
// poll's loop that its window uses.

#include "session/PollLoop.h"
#include "testing/FileHelpers.h"
#include "testing/SimulatorProcess.h"
#include "testing/TemporaryPortMap.h"
#include "testing/Waiting.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <csignal>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvale;

namespace {

// One object for each line that is not empty. A line that does not parse still counts, as an empty
// object.
QList<QJsonObject> JsonRecords(const QByteArray& content) {
    QList<QJsonObject> records;
    for (const QByteArray& line : content.split('\n')) {
        if (!line.isEmpty())
            records << QJsonDocument::fromJson(line).object();
    }
    return records;
}

} // namespace

class TestWatchProcess : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void recordsTheLiveLineAndRemembersIt();
    void outFailureGivesPollsExitCode();
    void opensNoPortItWasNotGiven();
    void pausedSlotsAreSkipped();
    void untrustedSettingsAreLeftAlone_data();
    void untrustedSettingsAreLeftAlone();
    void replayRefusesWhatItCannotShow_data();
    void replayRefusesWhatItCannotShow();
    void noDisplayIsOneLine_data();
    void noDisplayIsOneLine();

private:
    void StartSensor();
    [[nodiscard]] int Watch(const QStringList& arguments, QByteArray* err = nullptr);

    std::unique_ptr<TemporaryPortMap> map_;
    std::unique_ptr<QProcess> sensor_;
};

// Runs before each test and each data row, so every one of them gets its own port map. The
// settings file is looked for in the folder above the map's.
void TestWatchProcess::init() {
    map_ = std::make_unique<TemporaryPortMap>();
    QVERIFY(map_->IsValid());
}

// The simulator stops before the map goes, as it serves a port named there. Tests that start no
// sensor leave sensor_ null.
void TestWatchProcess::cleanup() {
    if (sensor_)
        StopSimulator(*sensor_);
    sensor_.reset();
    map_.reset();
}

// Two sensors, 1 and 3, on COM3.
void TestWatchProcess::StartSensor() {
    // Whatever the map holds at com3 goes first, since the simulator is about to take that name.
    QFile::remove(map_->Folder() + QStringLiteral("/com3"));
    sensor_ = std::make_unique<QProcess>();
    QByteArray said;
    const QString device =
        StartSimulator(*sensor_, {"--as", "COM3", "--seed", "1", "--address", "1,3"}, said);
    QVERIFY2(!device.isEmpty(), sensor_->readAllStandardError().constData());
}

// Runs watch to its end and returns its exit code, or -1 if it hung or crashed, a value no process
// can exit with. It suits runs that end by themselves; the tests of a live window start their own
// process.
int TestWatchProcess::Watch(const QStringList& arguments, QByteArray* err) {
    QProcess watch;
    watch.start(ORVALE_PATH, QStringList{"watch"} + arguments);
    // The second wait collects the killed process before its QProcess is destroyed.
    if (!watch.waitForFinished(PatienceMs)) {
        watch.kill();
        watch.waitForFinished();
        return -1;
    }
    if (err)
        *err = watch.readAllStandardError();
    return watch.exitStatus() == QProcess::NormalExit ? watch.exitCode() : -1;
}

void TestWatchProcess::recordsTheLiveLineAndRemembersIt() {
    StartSensor();
    const QString out = map_->ScratchFolder() + QStringLiteral("/live.jsonl");
    QProcess watch;
    // The timeouts of both addresses together, 1800 ms, still fit in the pace of 2 s.
    watch.start(ORVALE_PATH, {"watch", "COM3", "--address", "1,3", "--every", "2s", "--timeout",
                              "900ms", "--out", out});
    QVERIFY(watch.waitForStarted(PatienceMs));
    // The wait also ends when watch dies, so a failed start shows soon and not after the whole
    // patience.
    QVERIFY2(WaitUntil([&] {
                 return JsonRecords(ReadAll(out)).size() >= 4 ||
                        watch.state() == QProcess::NotRunning;
             }),
             "no records");
    ::kill(pid_t(watch.processId()), SIGTERM);
    QVERIFY(watch.waitForFinished(PatienceMs));
    // SIGTERM has to be handled as an orderly end: a process killed by the signal would count as
    // crashed here.
    QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    QVERIFY2(watch.exitCode() == ExitSuccess,
             qPrintable(QString::number(watch.exitCode()) + watch.readAllStandardError()));
    QVERIFY(watch.readAllStandardOutput().isEmpty()); // the window keeps its records to itself
    const QList<QJsonObject> records = JsonRecords(ReadAll(out));
    QVERIFY(records.size() >= 4);
    // Addresses take turns from 1, so even places hold 1 and odd ones 3. At least four records
    // make sure each was asked twice.
    for (qsizetype i = 0; i < records.size(); ++i) {
        QCOMPARE(records[i].value("address").toInt(), i % 2 == 0 ? 1 : 3);
        QCOMPARE(records[i].value("result").toString(), QStringLiteral("ok"));
        QCOMPARE(records[i].value("port").toString(), QStringLiteral("COM3"));
    }
    // Read back after watch has ended, so the file is complete. QSettings takes an unquoted comma
    // in an INI value as a list, so "1,3" has to have been stored as one string.
    const QSettings settings(map_->Folder() + QStringLiteral("/../watch.conf"),
                             QSettings::IniFormat);
    QCOMPARE(settings.value("port").toString(), QStringLiteral("COM3"));
    QCOMPARE(settings.value("addresses").toString(), QStringLiteral("1,3"));
    QCOMPARE(settings.value("every").toString(), QStringLiteral("2s"));
    QCOMPARE(settings.value("timeout").toString(), QStringLiteral("900ms"));

    // A plain start goes on as the last run went: its addresses at its pace.
    const QString again = map_->ScratchFolder() + QStringLiteral("/again.jsonl");
    // The same QProcess may start again because the first run has finished. Port, addresses and
    // pace are left out and have to come from watch.conf.
    watch.start(ORVALE_PATH, {"watch", "--out", again});
    QVERIFY(watch.waitForStarted(PatienceMs));
    QVERIFY2(WaitUntil([&] {
                 return JsonRecords(ReadAll(again)).size() >= 4 ||
                        watch.state() == QProcess::NotRunning;
             }),
             "no records");
    // The wait above also ends when the process exits, so this tells the two apart.
    QVERIFY2(watch.state() == QProcess::Running, watch.readAllStandardError().constData());
    ::kill(pid_t(watch.processId()), SIGTERM);
    QVERIFY(watch.waitForFinished(PatienceMs));
    QVERIFY2(watch.exitCode() == ExitSuccess,
             qPrintable(QString::number(watch.exitCode()) + watch.readAllStandardError()));
    const QList<QJsonObject> resumed = JsonRecords(ReadAll(again));
    // Places 0 and 2 are both address 1, so the time between them below is that from one request
    // of a sensor to its next.
    QCOMPARE(resumed[0].value("address").toInt(), 1);
    QCOMPARE(resumed[2].value("address").toInt(), 1);
    const auto time = [](const QJsonObject& record) {
        return QDateTime::fromString(record.value("time").toString(), Qt::ISODateWithMs);
    };
    // 1500 ms lies midway between the two paces, which leaves half a second for a late slot either
    // way.
    QVERIFY(time(resumed[0]).msecsTo(time(resumed[2])) > 1500); // every 2s, not the default 1s
}

// A disk that fills under --out: the window goes on, and its end gives poll's exit code 5.
void TestWatchProcess::outFailureGivesPollsExitCode() {
    StartSensor();
    const QString out = map_->ScratchFolder() + QStringLiteral("/live.jsonl");
    QProcess watch;
    // Runs in the child between fork and exec. The ignored signal and the limit both outlast exec,
    // so they hold for watch and leave the test process alone.
    watch.setChildProcessModifier([] {
        // Writes beyond fail with EFBIG instead of a signal.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1500, 1500};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    // The short pace fills the 1500 bytes within a few slots.
    watch.start(ORVALE_PATH, {"watch", "COM3", "--address", "1,3", "--every", "200ms", "--timeout",
                              "90ms", "--out", out});
    QVERIFY(watch.waitForStarted(PatienceMs));
    QByteArray err;
    QVERIFY2(WaitUntil([&] {
                 // Each read empties the pipe, so the pieces are added up and the message is found
                 // even if it comes in two.
                 err += watch.readAllStandardError();
                 return err.contains("cannot write to") || watch.state() == QProcess::NotRunning;
             }),
             err.constData());
    // The failed write must not have ended the window; the signal below does that.
    QCOMPARE(watch.state(), QProcess::Running);
    ::kill(pid_t(watch.processId()), SIGTERM);
    QVERIFY(watch.waitForFinished(PatienceMs));
    QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    QCOMPARE(watch.exitCode(), int(ExitOutput));
    // The limit may fall in the middle of a record, but the file must end with a whole line.
    QVERIFY(ReadAll(out).endsWith('\n'));
}

// The monitor probes COM1 to COM14; watch opens only what it is told, or what it was told last,
// or, on a first start, what is picked in its window.
void TestWatchProcess::opensNoPortItWasNotGiven() {
    // No settings exist yet, so this plain start has no port to go on with.
    QProcess picking;
    picking.start(ORVALE_PATH, {"watch"});
    QVERIFY(picking.waitForStarted(PatienceMs));
    picking.terminate(); // before or while the ports are listed
    // The signal may come before watch is ready to handle it, so the test asks that it ends and
    // not how.
    QVERIFY(picking.waitForFinished(PatienceMs));
    QByteArray err;
    // A picture's name given to --out is refused as wrong usage, before COM3 matters; the next run
    // gets as far as the port and fails there.
    QCOMPARE(Watch({"COM3", "--out", map_->ScratchFolder() + "/level.png"}, &err), int(ExitUsage));
    QCOMPARE(Watch({"COM3"}, &err), int(ExitPort)); // leads to a missing file
    // Neither failed run may have stored COM3, or the next plain start would open it.
    QVERIFY(!QFile::exists(map_->Folder() + QStringLiteral("/../watch.conf")));
}

// The row's name is also its value, which the test compares to choose what to set up.
void TestWatchProcess::untrustedSettingsAreLeftAlone_data() {
    QTest::addColumn<QString>("planted");
    for (const char* planted : {"link", "named pipe", "folder writable by group",
                                "file writable by others", "file of another user"})
        QTest::newRow(planted) << QString(planted);
}

// Someone who may write into the settings folder, or into the file, could lead watch to read
// what he likes, to wait for ever on a FIFO, or through a link to overwrite a file or device
// elsewhere.
void TestWatchProcess::untrustedSettingsAreLeftAlone() {
    QFETCH(QString, planted);
    // chown to another user needs root's rights, so the row is skipped for anyone else.
    if (planted == u"file of another user" && ::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    const QString folder = QFileInfo(map_->Folder()).path();
    const QString file = folder + "/watch.conf";
    const QString victim = map_->ScratchFolder() + "/victim";
    // Valid settings on purpose: if watch did read them, it would go for COM3 with address 1 and
    // the checks below would notice.
    const QByteArray remembered = "[General]\nport=COM3\naddresses=1\n";
    if (planted == u"link") {
        QVERIFY(WriteFile(victim, remembered));
        // The link leads to a good settings file, so it is the link itself that has to be refused.
        QVERIFY(QFile::link(victim, file));
    } else if (planted == u"named pipe") {
        // Opening a FIFO to read blocks until someone writes, and nobody does here, so watch has
        // to find out what it is without such an open.
        QVERIFY(::mkfifo(QFile::encodeName(file).constData(), 0600) == 0);
    } else {
        QVERIFY(WriteFile(file, remembered));
    }
    // The modes are set with chmod after the file is there, as the umask could take away bits
    // asked for on creation.
    if (planted == u"folder writable by group")
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0775) == 0);
    if (planted == u"file writable by others")
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0602) == 0);
    if (planted == u"file of another user")
        QVERIFY(::chown(QFile::encodeName(file).constData(), 65534, 65534) == 0);

    // Not the port it names: a plain start lists the ports to pick from instead.
    const QByteArray ignored = "the settings file " + file.toUtf8() + " is ignored";
    QProcess picking;
    QByteArray err;
    picking.start(ORVALE_PATH, {"watch"});
    QVERIFY(picking.waitForStarted(PatienceMs));
    QVERIFY2(WaitUntil([&] {
                 err += picking.readAllStandardError();
                 return err.contains(ignored) || picking.state() == QProcess::NotRunning;
             }),
             err.constData());
    picking.terminate();
    QVERIFY(picking.waitForFinished(PatienceMs));
    // Takes what was written between the last read and the end, so the count below covers all of
    // the output.
    err += picking.readAllStandardError();
    // Exactly one notice: neither silence nor a repeat each time the settings are looked at.
    QVERIFY2(err.count(ignored) == 1, err.constData());
    QVERIFY2(!err.contains("the port watched last"), err.constData());

    // A run that would remember its line and the window's choices writes nothing there.
    StartSensor();
    const QString out = map_->ScratchFolder() + QStringLiteral("/live.jsonl");
    QProcess watch;
    // Address 3 differs from the remembered address 1, so storing this run's choices would change
    // the planted content.
    watch.start(ORVALE_PATH, {"watch", "COM3", "--address", "3", "--every", "1s", "--timeout",
                              "900ms", "--out", out});
    QVERIFY(watch.waitForStarted(PatienceMs));
    // One record shows that the line was open and answering, so the run had something to remember.
    QVERIFY2(WaitUntil([&] {
                 return !JsonRecords(ReadAll(out)).isEmpty() ||
                        watch.state() == QProcess::NotRunning;
             }),
             "no records");
    QVERIFY2(watch.state() == QProcess::Running, watch.readAllStandardError().constData());
    ::kill(pid_t(watch.processId()), SIGTERM);
    QVERIFY(watch.waitForFinished(PatienceMs));
    QCOMPARE(watch.exitCode(), int(ExitSuccess));
    struct stat status {};
    // lstat looks at the link itself; stat would follow it to the victim and could not tell
    // whether the link had been replaced.
    QVERIFY(::lstat(QFile::encodeName(file).constData(), &status) == 0);
    // Both ways of writing are covered: replacing the link with a new file changes its type,
    // writing through it changes the victim.
    if (planted == u"link") {
        QVERIFY(S_ISLNK(status.st_mode));
        QCOMPARE(ReadAll(victim), remembered);
    } else if (planted == u"named pipe") {
        // A save that renames a new file into place would have turned the FIFO into a regular
        // file.
        QVERIFY(S_ISFIFO(status.st_mode));
    } else {
        QCOMPARE(ReadAll(file), remembered);
    }
}

// The window's pause: slots asked while paused send nothing and leave no record.
void TestWatchProcess::pausedSlotsAreSkipped() {
    StartSensor();
    // This test drives poll's loop in its own process, without the window, so it can decide by
    // itself which slots are paused.
    RequestOptions options;
    options.timeout = std::chrono::milliseconds(900);
    PollRun run(options);
    QList<Exchange> records;
    // Collects each exchange the run reports. A paused slot must not get here at all.
    run.observer = [&](const Exchange& exchange) {
        records << exchange;
    };
    QVERIFY(run.OpenLine(QStringLiteral("COM3")));
    Schedule schedule;
    schedule.count = 6;
    schedule.every = std::chrono::milliseconds(1000);
    int asked = 0;
    // Counts its own calls as slot numbers from 0, which relies on the loop asking once a slot.
    // The third and fourth slots are paused.
    schedule.paused = [&] {
        const int slot = asked++;
        return slot == 2 || slot == 3;
    };
    QCOMPARE(Slots(run, {1}, schedule).Go(), int(ExitSuccess));
    // Paused slots use up the count: six slots less two paused leave four records, and the loop
    // does not add any to make up for them.
    QCOMPARE(records.size(), 4);
    for (const Exchange& record : records)
        QCOMPARE(Verdict(record), QStringLiteral("ok"));
    // Slots 0, 1, then 4, 5: a gap of three slots between the second and third requests.
    QVERIFY(records[1].sentAt.msecsTo(records[2].sentAt) >= 3 * 1000 - 100);
}

// Qt runs this before init, so there is no scratch folder yet. MISSING, EMPTY and RECORDING are
// placeholders that the test turns into paths.
void TestWatchProcess::replayRefusesWhatItCannotShow_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");
    const QString record = QStringLiteral("RECORDING");
    QTest::newRow("missing file") << QStringList{"--replay", "MISSING"} << "cannot read";
    QTest::newRow("no record") << QStringList{"--replay", "EMPTY"} << "holds no record to replay";
    QTest::newRow("a port too") << QStringList{"COM3", "--replay", record}
                                << "PORT COM3 goes without --replay";
    // The name after --out is never replaced by a path, as the run is to be refused before
    // anything is written.
    QTest::newRow("recording a replay")
        << QStringList{"--replay", record, "--out", "x.jsonl"} << "--out goes with a live PORT";
    QTest::newRow("speed without replay")
        << QStringList{"COM3", "--speed", "10"} << "--speed goes with --replay only";
    // Zero is below the smallest speed allowed, 0.01; the message has to name the option.
    QTest::newRow("speed zero") << QStringList{"--replay", record, "--speed", "0"} << "--speed";
    // The simulator's range: one recording replays alike to both.
    QTest::newRow("speed beyond 3600")
        << QStringList{"--replay", record, "--speed", "3600.5"}
        << "--speed wants a plain decimal from 0.01 to 3600 such as 10, not '3600.5'";
}

// Refused before any window shows, with exit code 1 and the reason.
void TestWatchProcess::replayRefusesWhatItCannotShow() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    const QString folder = map_->ScratchFolder();
    // The file can be read but has just an empty line, so it is told apart from the missing one.
    QVERIFY(WriteFile(folder + QStringLiteral("/empty.jsonl"), "\n"));
    // One good record, so the rows that use it are refused for their options and not for the file.
    QVERIFY(WriteFile(folder + QStringLiteral("/recording.jsonl"),
                      R"({"time":"2026-12-16T10:00:00.000Z","address":1,"result":"ok"})"
                      "\n"));
    // replaceInStrings changes the list in place and leaves arguments without the placeholder as
    // they are.
    arguments.replaceInStrings(QStringLiteral("MISSING"), folder + QStringLiteral("/no.jsonl"));
    arguments.replaceInStrings(QStringLiteral("EMPTY"), folder + QStringLiteral("/empty.jsonl"));
    arguments.replaceInStrings(QStringLiteral("RECORDING"),
                               folder + QStringLiteral("/recording.jsonl"));
    QByteArray err;
    // Watch gives -1 for a run that goes on until it is killed, so a window that opened after all
    // fails here.
    QCOMPARE(Watch(arguments, &err), int(ExitUsage));
    QVERIFY2(err.contains(said.toUtf8()), err.constData());
}

// Without a display the toolkit would abort the process (exit 134); an empty DISPLAY reached it.
void TestWatchProcess::noDisplayIsOneLine_data() {
    // An empty QByteArray alone could not tell the two rows apart, so a second column says whether
    // the variable is set.
    QTest::addColumn<QByteArray>("display"); // empty: DISPLAY set but empty
    QTest::addColumn<bool>("set");
    QTest::newRow("DISPLAY not set") << QByteArray() << false;
    QTest::newRow("DISPLAY empty") << QByteArray() << true;
}

void TestWatchProcess::noDisplayIsOneLine() {
    QFETCH(QByteArray, display);
    QFETCH(bool, set);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // All three have to go: a platform chosen by QT_QPA_PLATFORM, such as offscreen, needs no
    // display, and a Wayland session would offer one.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(name);
    if (set)
        environment.insert("DISPLAY", QString::fromLatin1(display));
    QProcess watch;
    watch.setProcessEnvironment(environment);
    watch.start(ORVALE_PATH, {"watch", "COM3"});
    QVERIFY(watch.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(watch.readAllStandardError());
    // An abort inside the toolkit would show as a crash here, before the exit code is looked at.
    QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    QVERIFY2(watch.exitCode() == ExitUsage, qPrintable(err));
    QVERIFY2(err.startsWith("orvale watch: no display to show the window on"), qPrintable(err));
    // One line break means the message stands alone, with nothing from the toolkit around it.
    QCOMPARE(err.count(u'\n'), 1);
}

// The windows belong to the started processes, so the test itself needs no display or GUI
// application.
QTEST_GUILESS_MAIN(TestWatchProcess)
#include "tst_watchprocess.moc"
