/*
 * Drives the sensor simulator from outside, as a child process, and checks the pseudo-terminal it
 * serves and the com3 link that leads there. A test starts the simulator with a temporary folder
 * as its configuration home, learns the device path from its output or from the link, then talks
 * to the device like a client. SIGUSR1 takes the line down and the next one brings it back. Since
 * simulator and test run side by side, a step that depends on the simulator first waits for a
 * visible effect: a hang-up, a log line, a changed link or an answer.
 */
#include "posix/RawLine.h"
#include "testing/SimulatorProcess.h"
#include "testing/Waiting.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using orvale::PatienceMs;

class TestSimProcess : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void answersOnItsDeviceAndUnregistersOnSignal_data();
    void answersOnItsDeviceAndUnregistersOnSignal();
    void refusesLiveForeignLink();
    void usageErrorExitsWithTheUsageCode_data();
    void usageErrorExitsWithTheUsageCode();
    void leavesLinkThatLeadsElsewhere();
    void dropsLineAndComesBack();
    void downLineKeepsItsNameFromTheHost();
    void putsBackTheDanglingLinkItReplaced();
    void neverPutsBackALinkToAGoneTerminal_data();
    void neverPutsBackALinkToAGoneTerminal();
    void comesBackUnderANewDevicePath();
    void forgetsTheHoldOfAKilledClient();
    void answersAtTheLinePace();
    void keepsItsLogOffTheLineWithStandardDescriptorsClosed();

private:
    // Must not be called while simulator_ is still running. A failed check inside returns from
    // Start only, so the calling test goes on, already marked as failed.
    void Start(const QStringList& arguments);
    // Needed by tests that plant a link before the simulator has run, since the folder is not
    // there yet in a fresh configuration home.
    void MakePortMapFolder() { QVERIFY(QDir().mkpath(config_->path() + "/orvale-monitor/ports")); }
    QString WaitForDevice() { return orvale::WaitForAnnouncedDevice(*simulator_, output_); }
    QString LinkPath() const { return config_->path() + "/orvale-monitor/ports/com3"; }
    // Absolute path even for a relative or dangling link, and empty if there is no link. Use
    // RawLinkTarget where the exact text counts.
    QString LinkTarget() const { return QFile::symLinkTarget(LinkPath()); }
    // As written in the link, not made absolute.
    QString RawLinkTarget() const {
        // With an error code read_symlink does not throw: a missing link gives an empty string,
        // which polling tests can compare again and again.
        std::error_code error;
        return QString::fromStdString(
            std::filesystem::read_symlink(LinkPath().toStdString(), error).string());
    }

    // Holds the port map of one test. Replacing it in init deletes the folder of the test before.
    std::unique_ptr<QTemporaryDir> config_;
    std::unique_ptr<QProcess> simulator_;
    // Standard output gathered so far in this test. QProcess hands out each byte once, so text
    // that is read must be appended here to be searched later.
    QByteArray output_;
};

// Qt Test runs this before each test and each data row, on the same object, so leftovers of the
// previous run have to be replaced here.
void TestSimProcess::init() {
    config_ = std::make_unique<QTemporaryDir>();
    simulator_ = std::make_unique<QProcess>();
    output_.clear();
}

// Runs after a failed test too, so a simulator that the test left running does not outlive it.
// Waiting after the kill means the process has been collected before init destroys its QProcess.
void TestSimProcess::cleanup() {
    if (simulator_->state() != QProcess::NotRunning) {
        simulator_->kill();
        simulator_->waitForFinished(PatienceMs);
    }
}

void TestSimProcess::Start(const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Sends the simulator's port map into the temporary folder, so neither the user's own links
    // nor another test's are touched.
    environment.insert("XDG_CONFIG_HOME", config_->path());
    simulator_->setProcessEnvironment(environment);
    simulator_->start(orvale::SimulatorPath(),
                      QStringList{"--as", "COM3", "--seed", "1"} + arguments);
    QVERIFY(simulator_->waitForStarted(PatienceMs));
}

namespace {

// The line as the monitor sets it up.
int OpenRaw(const QString& device) {
    // O_NOCTTY keeps the device from becoming the controlling terminal of the test. The caller
    // closes the descriptor; a failed open comes back as a negative number.
    const int descriptor = open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    if (descriptor >= 0)
        (void)orvale::SetRawLine(descriptor, 19200, 8);
    return descriptor;
}

// Returns what has come by the deadline, which may be fewer bytes than asked for, or more, as a
// read takes up to 256 at once. Callers therefore check the size.
QByteArray ReadAtLeast(int descriptor, int count) {
    QByteArray received;
    QDeadlineTimer deadline(PatienceMs);
    while (received.size() < count && !deadline.hasExpired()) {
        // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
        // arrives.
        pollfd readable{descriptor, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0 || !(readable.revents & POLLIN))
            continue;
        char buffer[256];
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got > 0)
            received.append(buffer, got);
    }
    return received;
}

// POLLHUP is reported without being asked for. Unread input would also end the wait, giving false,
// so call this only with nothing left to read.
bool HangsUp(int descriptor) {
    pollfd watched{descriptor, POLLIN, 0};
    return poll(&watched, 1, PatienceMs) == 1 && (watched.revents & POLLHUP);
}

} // namespace

void TestSimProcess::answersOnItsDeviceAndUnregistersOnSignal_data() {
    QTest::addColumn<bool>("byEndOfInput");
    QTest::newRow("SIGTERM") << false;
    QTest::newRow("end of input") << true;
}

void TestSimProcess::answersOnItsDeviceAndUnregistersOnSignal() {
    QFETCH(bool, byEndOfInput);
    Start({});
    const QString device = WaitForDevice();
    QVERIFY(device.startsWith("/dev/pts/"));
    QCOMPARE(LinkTarget(), device);

    const int line = OpenRaw(device);
    QVERIFY(line >= 0);
    // The length is given outright because the request contains a zero byte, at which a string
    // function would stop.
    QCOMPARE(write(line, "\xB5\x01\x00\x25", 4), 4);
    const QByteArray answer = ReadAtLeast(line, 8);
    close(line);
    // Comes before the bytes are indexed: on a short answer the test ends here.
    QCOMPARE(answer.size(), 8);
    QCOMPARE(answer.left(4), QByteArray::fromHex("B50103A5"));
    // The last byte is the bitwise OR of the three data bytes: 12, 04 and 40 hex would give 56.
    // The cast brings the int result back to char, so both sides have the same sign.
    QCOMPARE(char(answer[4] | answer[5] | answer[6]), answer[7]);

    if (byEndOfInput)
        simulator_->closeWriteChannel();
    else
        simulator_->terminate();
    QVERIFY(simulator_->waitForFinished(PatienceMs));
    QCOMPARE(simulator_->exitStatus(), QProcess::NormalExit);
    QCOMPARE(simulator_->exitCode(), 0);
    // isSymLink looks at the link itself. An existence check would follow it and also pass for a
    // dangling link left behind.
    QVERIFY(!QFileInfo(LinkPath()).isSymLink());

    output_ += simulator_->readAllStandardOutput();
    QVERIFY(output_.contains(" <- B5 01 00 25\n"));
    QVERIFY(output_.contains(" -> " + answer.toHex(' ').toUpper() + "\n"));
}

void TestSimProcess::refusesLiveForeignLink() {
    MakePortMapFolder();
    // /dev/null exists, so this link is live, unlike the dangling one that the simulator may
    // replace in putsBackTheDanglingLinkItReplaced.
    QVERIFY(QFile::link("/dev/null", LinkPath()));
    Start({});
    QVERIFY(simulator_->waitForFinished(PatienceMs));
    QCOMPARE(simulator_->exitCode(), 1);
    const QString message = QString::fromUtf8(simulator_->readAllStandardError());
    QVERIFY2(message.contains("cannot register COM3") && message.contains("/dev/null"),
             qPrintable(message));
    QCOMPARE(LinkTarget(), "/dev/null");
}

// The same code as orvale's: scripts tell a wrong command line by it.
void TestSimProcess::usageErrorExitsWithTheUsageCode_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown option") << QStringList{"--fast"} << "Unknown option 'fast'.";
    QTest::newRow("wrong value") << QStringList{"--drop-after", "soon"}
                                 << "--drop-after wants a duration";
}

void TestSimProcess::usageErrorExitsWithTheUsageCode() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    Start(arguments);
    QVERIFY(simulator_->waitForFinished(PatienceMs));
    QCOMPARE(simulator_->exitStatus(), QProcess::NormalExit);
    QCOMPARE(simulator_->exitCode(), 1);
    const QString error = QString::fromUtf8(simulator_->readAllStandardError());
    // Only the start and the end are fixed, so the message may go on after the expected text, as
    // it can after "wants a duration".
    QVERIFY2(error.startsWith("orvale-sensor-sim: " + message) &&
                 error.endsWith("\nTry 'orvale-sensor-sim --help'.\n"),
             qPrintable(error));
    QVERIFY(!QFileInfo::exists(LinkPath()));
}

void TestSimProcess::leavesLinkThatLeadsElsewhere() {
    Start({});
    QVERIFY(!WaitForDevice().isEmpty());
    // Swaps the link while the simulator runs. At its end it may remove only a link that still
    // leads to its own device.
    QVERIFY(QFile::remove(LinkPath()));
    QVERIFY(QFile::link("/dev/null", LinkPath()));
    simulator_->terminate();
    QVERIFY(simulator_->waitForFinished(PatienceMs));
    QCOMPARE(LinkTarget(), "/dev/null");
}

void TestSimProcess::dropsLineAndComesBack() {
    // Here the options alone take the line down and bring it back, with no signal sent.
    Start({"--drop-after", "300", "--return-after", "300"});
    const QString first = WaitForDevice();
    int line = OpenRaw(first);
    QVERIFY(line >= 0);
    QVERIFY(HangsUp(line));
    close(line);

    const QString second = WaitForDevice();
    QVERIFY(!second.isEmpty());
    QCOMPARE(LinkTarget(), second);

    // Under SIGUSR1 it stays down until the next one.
    line = OpenRaw(second);
    QVERIFY(line >= 0);
    kill(pid_t(simulator_->processId()), SIGUSR1);
    // Also keeps the two signals apart: the second is sent only once the first has taken effect.
    QVERIFY(HangsUp(line));
    close(line);
    kill(pid_t(simulator_->processId()), SIGUSR1);
    QCOMPARE(LinkTarget(), WaitForDevice());
}

void TestSimProcess::downLineKeepsItsNameFromTheHost() {
    // Without its link COM3 would lead to /dev/ttyS2, a serial device of the host.
    Start({});
    WaitForDevice();
    kill(pid_t(simulator_->processId()), SIGUSR1);
    // The expression is evaluated anew at each try, so it appends the new output and searches the
    // whole, even if the words came in two pieces.
    QTRY_VERIFY_WITH_TIMEOUT(
        (output_ += simulator_->readAllStandardOutput()).contains("line dropped"), PatienceMs);
    // A link that is there but leads to nothing: the first check looks at the link, the second
    // follows it.
    QVERIFY(QFileInfo(LinkPath()).isSymLink());
    QVERIFY(!QFileInfo::exists(LinkPath()));

    simulator_->terminate();
    QVERIFY(simulator_->waitForFinished(PatienceMs));
    QCOMPARE(simulator_->exitCode(), 0);
    QVERIFY(!QFileInfo(LinkPath()).isSymLink());
}

void TestSimProcess::putsBackTheDanglingLinkItReplaced() {
    // A link to an unplugged adapter keeps COM3 from falling back to a device of the host.
    MakePortMapFolder();
    const QString blocker = "../no-such-adapter";
    // The relative target is resolved from the ports folder, so it names a missing entry in
    // orvale-monitor and the link dangles.
    QVERIFY(QFile::link(blocker, LinkPath()));
    Start({});
    const QString first = WaitForDevice();
    QCOMPARE(LinkTarget(), first);

    // While the line is down the link leads nowhere; the one it replaced comes back at the end.
    kill(pid_t(simulator_->processId()), SIGUSR1);
    QTRY_COMPARE_WITH_TIMEOUT(RawLinkTarget(), QString("com3.unplugged"), PatienceMs);
    kill(pid_t(simulator_->processId()), SIGUSR1);
    QCOMPARE(LinkTarget(), WaitForDevice());

    simulator_->terminate();
    QVERIFY(simulator_->waitForFinished(PatienceMs));
    QCOMPARE(simulator_->exitCode(), 0);
    // Compared as written: a link put back with an absolute path would lead to the same place and
    // still be wrong.
    QCOMPARE(RawLinkTarget(), blocker);
}

void TestSimProcess::neverPutsBackALinkToAGoneTerminal_data() {
    // The two rows end the simulator with its link on the device or on com3.unplugged, as both
    // ways out must forget the stale link.
    QTest::addColumn<bool>("endsWhileDown");
    QTest::newRow("ends while up") << false;
    QTest::newRow("ends while down") << true;
}

// A simulator killed with SIGKILL leaves its link to a pseudo-terminal that is gone; the next
// terminal opened takes its number, often the next simulator's own.
void TestSimProcess::neverPutsBackALinkToAGoneTerminal() {
    QFETCH(bool, endsWhileDown);
    Start({});
    const QString killed = WaitForDevice();
    // SIGKILL cannot be caught, so the simulator has no chance to remove its link; the comparison
    // below confirms that the stale link is there.
    simulator_->kill();
    QVERIFY(simulator_->waitForFinished(PatienceMs));
    QCOMPARE(RawLinkTarget(), killed);

    // Keeps the output of the killed run from being taken for that of the next.
    output_.clear();
    Start({});
    QCOMPARE(LinkTarget(), WaitForDevice());
    if (endsWhileDown) {
        kill(pid_t(simulator_->processId()), SIGUSR1);
        QTRY_COMPARE_WITH_TIMEOUT(RawLinkTarget(), QString("com3.unplugged"), PatienceMs);
    }
    simulator_->terminate();
    QVERIFY(simulator_->waitForFinished(PatienceMs));
    QCOMPARE(simulator_->exitCode(), 0);
    QVERIFY2(!QFileInfo(LinkPath()).isSymLink(), qPrintable(RawLinkTarget()));
}

void TestSimProcess::comesBackUnderANewDevicePath() {
    Start({});
    QString device = WaitForDevice();
    for (int replug = 0; replug < 2; ++replug) {
        // One at a time: two pending signals of a kind are one.
        kill(pid_t(simulator_->processId()), SIGUSR1);
        QTRY_VERIFY_WITH_TIMEOUT(
            (output_ += simulator_->readAllStandardOutput()).contains("line dropped"), PatienceMs);
        // Cuts through the first letter of the match, leaving "ine dropped", so the next round can
        // only be satisfied by a new message.
        output_.remove(0, output_.indexOf("line dropped") + 1);
        kill(pid_t(simulator_->processId()), SIGUSR1);
        const QString back = WaitForDevice();
        QVERIFY(back.startsWith("/dev/pts/"));
        // Compared with the path of the round before, not with the first one of all.
        QVERIFY2(back != device, qPrintable(back));
        QCOMPARE(LinkTarget(), back);
        const int line = OpenRaw(back);
        QVERIFY(line >= 0);
        QCOMPARE(write(line, "\xB5\x01\x00\x25", 4), 4);
        QCOMPARE(ReadAtLeast(line, 8).left(4), QByteArray::fromHex("B50103A5"));
        close(line);
        device = back;
    }
}

namespace {

// Whether a client would find the line held: refused, or open with the flag set (for root,
// which the flag does not stop).
bool Held(const QString& device) {
    const int line = open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    // Any other failure to open, such as a missing device, counts as not held. Likewise exclusive
    // stays 0 if the ioctl fails.
    if (line < 0)
        return errno == EBUSY;
    int exclusive = 0;
    ioctl(line, TIOCGEXCL, &exclusive);
    close(line);
    return exclusive != 0;
}

} // namespace

void TestSimProcess::forgetsTheHoldOfAKilledClient() {
    Start({});
    const QString device = WaitForDevice();
    int ready[2];
    QCOMPARE(pipe(ready), 0);
    // Converted before the fork, so the child has only system calls to make.
    const QByteArray path = device.toLocal8Bit();
    const pid_t client = fork();
    if (client == 0) {
        const int line = open(path.constData(), O_RDWR | O_NOCTTY);
        // The byte is sent only once the exclusive flag is set. The child then sleeps with the
        // device open until it is killed.
        if (line >= 0 && ioctl(line, TIOCEXCL) == 0)
            (void)!write(ready[1], "x", 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char signal = 0;
    // Blocks until the child reports, so the checks below cannot run ahead of its hold.
    const bool holds = read(ready[0], &signal, 1) == 1;
    close(ready[0]);
    // A failed check returns from the test at once; the guard then still ends and collects the
    // child.
    auto reap = qScopeGuard([client] {
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
    });
    QVERIFY(holds);

    // Another client's close does not take the hold of one still there: by the answer to a
    // request sent after that close, the simulator has looked.
    QVERIFY(Held(device));
    const int line = OpenRaw(device);
    QVERIFY(line >= 0);
    QCOMPARE(write(line, "\xB5\x01\x00\x25", 4), 4);
    QCOMPARE(ReadAtLeast(line, 8).size(), 8);
    // The flag belongs to the terminal, not to a descriptor, so the child's hold can be read
    // through this one.
    int exclusive = 0;
    QCOMPARE(ioctl(line, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 1);

    kill(client, SIGKILL);
    QCOMPARE(waitpid(client, nullptr, 0), client);
    // The child has been collected and its number may be given to another process, which the guard
    // must not kill.
    reap.dismiss();
    // Closes the last descriptor this test has on the device, so that no client is left when the
    // release is awaited.
    close(line);
    QTRY_VERIFY_WITH_TIMEOUT(!Held(device), PatienceMs);
    const int again = OpenRaw(device);
    QVERIFY(again >= 0);
    QCOMPARE(write(again, "\xB5\x01\x00\x25", 4), 4);
    QCOMPARE(ReadAtLeast(again, 8).size(), 8);
    close(again);
    QTRY_VERIFY_WITH_TIMEOUT(
        (output_ += simulator_->readAllStandardOutput())
            .contains("a client that is gone left the line exclusive: released"),
        PatienceMs);
}

void TestSimProcess::answersAtTheLinePace() {
    Start({});
    const int line = OpenRaw(WaitForDevice());
    QVERIFY(line >= 0);
    // Parameters 1 to 20: an answer of 85 bytes, which take 44 ms on a 19200-baud line.
    QByteArray request = QByteArray::fromHex("B501142F");
    // Twenty numbers, matching the third header byte, 14 hex.
    for (char number = 1; number <= 20; ++number)
        request += number;
    // The closing byte is again the OR of the data: 1 to 20 together set the bits 1, 2, 4, 8 and
    // 16, which is 31, or 1F hex.
    request += char(0x1F);
    QElapsedTimer clock;
    // Started before the write, so the measured time cannot come out shorter than the reply delay
    // and the transfer.
    clock.start();
    QCOMPARE(write(line, request.constData(), size_t(request.size())), ssize_t(request.size()));
    const QByteArray answer = ReadAtLeast(line, 85);
    // At ten bits a byte, 84 bytes take 840 / 19200 s = 43.75 ms, rounded down to 43. With the
    // delay of 10 the limit is 53 ms.
    const qint64 elapsedMs = clock.elapsed();
    close(line);
    // Four header bytes, 80 of data (50 hex in the header, four for each parameter) and the
    // closing byte.
    QCOMPARE(answer.size(), 85);
    QCOMPARE(answer.left(4), QByteArray::fromHex("B50150AF"));
    // The reply delay and the 84 byte times after the first byte, at the least.
    QVERIFY2(elapsedMs >= 10 + 43, qPrintable(QString::number(elapsedMs)));
}

void TestSimProcess::keepsItsLogOffTheLineWithStandardDescriptorsClosed() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", config_->path());
    simulator_->setProcessEnvironment(environment);
    // The shell closes descriptors 0 to 2, and exec puts the simulator, passed as $0, in its own
    // place, so processId is the simulator's. A newly opened file gets the lowest free number, so
    // without care the terminal could become standard output.
    simulator_->start(
        "/bin/sh", {"-c", "exec \"$0\" --as COM3 --seed 1 <&- >&- 2>&-", orvale::SimulatorPath()});
    QVERIFY(simulator_->waitForStarted(PatienceMs));
    // With standard output closed no device is announced, so the path has to come from the link.
    QTRY_VERIFY_WITH_TIMEOUT(LinkTarget().startsWith("/dev/pts/"), PatienceMs);
    // Its messages go nowhere rather than to whatever it opened first.
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
        QCOMPARE(QFile::symLinkTarget(
                     QString("/proc/%1/fd/%2").arg(simulator_->processId()).arg(descriptor)),
                 "/dev/null");

    const int line = OpenRaw(LinkTarget());
    QVERIFY(line >= 0);
    // The log of the first answer is written before the second request is read, so a log on
    // the line would come between the two answers.
    QByteArray received;
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(write(line, "\xB5\x01\x00\x25", 4), 4);
        received += ReadAtLeast(line, 8);
    }
    close(line);
    QCOMPARE(received.size(), 16);
    QCOMPARE(received.left(4), QByteArray::fromHex("B50103A5"));
    // The second answer must start right at byte 8; log text between the two would shift it.
    QCOMPARE(received.mid(8, 4), QByteArray::fromHex("B50103A5"));

    simulator_->terminate();
    QVERIFY(simulator_->waitForFinished(PatienceMs));
    QCOMPARE(simulator_->exitCode(), 0);
}

// Makes a QCoreApplication, so the tests run without a display. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSimProcess)
#include "tst_simprocess.moc"
