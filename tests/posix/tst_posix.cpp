/*
 * Checks the POSIX layer against the real kernel: descriptors, a tty's raw settings, a
 * pseudo-terminal pair and signal handling. Two small helpers ask the kernel directly, so a check
 * need not rest on what the class under test says of itself. Tests with a _data slot run once per
 * row of it, and QFETCH picks the row's values. Signal dispositions belong to the whole process,
 * so the tests on SIGUSR1 and SIGUSR2 count on finding and leaving them at their defaults. The one
 * that has to die by a signal does so in a forked child.
 */
#include "posix/PseudoTerminal.h"
#include "posix/RawLine.h"
#include "posix/SignalIntake.h"
#include "posix/UniqueFd.h"

#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace orvale;
using namespace std::chrono_literals;

namespace {

bool IsOpenDescriptor(int fd) {
    // F_GETFD changes nothing and fails on a closed number. Numbers are reused, so the answer
    // tells of the old descriptor only while nothing else has been opened since.
    return ::fcntl(fd, F_GETFD) >= 0;
}

// A tty's settings as a freshly plugged port has them: echo, line editing, XON/XOFF.
termios FreshTerminalSettings() {
    PseudoTerminal terminal;
    terminal.Open();
    termios settings{};
    ::tcgetattr(terminal.Device(), &settings);
    return settings;
}

sighandler_t CurrentHandler(int signal) {
    // With a null new action sigaction only reports; std::signal would have to replace the handler
    // to reveal it.
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

} // namespace

class TestPosix : public QObject {
    Q_OBJECT

private slots:
    void descriptorGuardClosesWhatItOwns();

    void rawLineSettings_data();
    void rawLineSettings();

    void newPseudoTerminalAvoidsThePathBefore();
    void pseudoTerminalCarriesBytesBothWays();
    void closedMasterHangsUpTheDevice();
    void abandonedExclusiveHold_data();
    void abandonedExclusiveHold();

    void signalIntake_data();
    void signalIntake();
    void secondSignalEndsAtOnceOnlyWhenAsked_data();
    void secondSignalEndsAtOnceOnlyWhenAsked();
    void intakeGivesTheSignalsBackWhenItGoes();
    void endBySignalEndsByThatSignalDespiteHandler();
};

void TestPosix::descriptorGuardClosesWhatItOwns() {
    int kept = -1;
    int replaced = -1;
    int moved = -1;
    {
        // After release() the guard no longer owns the number, so the test itself has to close it
        // at the end.
        UniqueFd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        kept = released.release();
        UniqueFd target(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        replaced = target.get();
        UniqueFd source(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        moved = source.get();
        // Were the two numbers 6 and 7, this closes 6, leaves 7 in target and -1 in source. The
        // check on 6 comes before any further open, which could be given 6 again.
        target = std::move(source);
        QVERIFY(!IsOpenDescriptor(replaced));
        QCOMPARE(target.get(), moved);
        QCOMPARE(source.get(), -1);
    }
    QVERIFY(!IsOpenDescriptor(moved));
    QVERIFY(IsOpenDescriptor(kept));
    ::close(kept);
}

void TestPosix::rawLineSettings_data() {
    QTest::addColumn<quint32>("baudRate");
    QTest::addColumn<quint32>("dataBits");
    QTest::addColumn<speed_t>("speed");
    QTest::addColumn<tcflag_t>("size");

    const termios fresh = FreshTerminalSettings();
    QTest::newRow("the sensor's line") << 19200u << 8u << speed_t(B19200) << tcflag_t(CS8);
    QTest::newRow("7 bits at 9600") << 9600u << 7u << speed_t(B9600) << tcflag_t(CS7);
    QTest::newRow("the fastest") << 2000000u << 5u << speed_t(B2000000) << tcflag_t(CS5);
    // No constant stands for 12345, so the expected speed is read from a fresh terminal instead of
    // being written down here.
    QTest::newRow("no such speed: kept") << 12345u << 8u << cfgetospeed(&fresh) << tcflag_t(CS8);
    QTest::newRow("no such size: raw's") << 19200u << 9u << speed_t(B19200) << tcflag_t(CS8);
}

void TestPosix::rawLineSettings() {
    QFETCH(quint32, baudRate);
    QFETCH(quint32, dataBits);
    QFETCH(speed_t, speed);
    QFETCH(tcflag_t, size);

    termios settings = FreshTerminalSettings();
    // Switched on first because a fresh terminal may have them off, and the checks for zero below
    // would then prove nothing.
    settings.c_cflag |= CSTOPB | CRTSCTS;
    settings.c_iflag |= IXOFF | IXANY | INPCK;
    MakeRawLine(settings, baudRate, dataBits);

    QCOMPARE(cfgetispeed(&settings), speed);
    QCOMPARE(cfgetospeed(&settings), speed);
    QCOMPARE(settings.c_cflag & CSIZE, size);
    QCOMPARE(settings.c_cflag & (CSTOPB | PARENB | CRTSCTS), tcflag_t(0));
    QCOMPARE(settings.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    QCOMPARE(settings.c_iflag & (IXON | IXOFF | IXANY | INPCK | ICRNL | ISTRIP), tcflag_t(0));
    QCOMPARE(settings.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(settings.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), tcflag_t(0));
    // One byte is enough to end a blocking read, and no timer cuts the wait short.
    QCOMPARE(settings.c_cc[VMIN], cc_t(1));
    QCOMPARE(settings.c_cc[VTIME], cc_t(0));
}

void TestPosix::newPseudoTerminalAvoidsThePathBefore() {
    PseudoTerminal terminal;
    terminal.Open();
    // A copy of the path, to compare with after the second Open.
    const std::string before = terminal.DevicePath();
    QVERIFY(!before.empty());
    // The kernel would hand the number just given up out again.
    terminal.Open(before);
    QVERIFY(terminal.IsOpen());
    QVERIFY(terminal.DevicePath() != before);
}

void TestPosix::pseudoTerminalCarriesBytesBothWays() {
    PseudoTerminal terminal;
    terminal.Open();
    terminal.MakeRaw(19200, 8);
    // 0x11 and 0x13 are XON and XOFF, 0x0D a carriage return: raw, they pass as they are.
    const std::string frame("\xB5\x11\x13\x0D\x00\x21", 6);
    // The frame is built with its length, 6, because it ends in a zero byte followed by 0x21; as a
    // plain C string it would stop after four bytes.
    QVERIFY(terminal.WriteAll(frame, 5s));
    std::string arrived(frame.size(), '\0');
    std::size_t count = 0;
    // A tty read may return less than asked, say 4 bytes and then 2, so reading goes on until the
    // whole frame is there.
    while (count < arrived.size()) {
        const ssize_t n = ::read(terminal.Device(), arrived.data() + count, arrived.size() - count);
        QVERIFY(n > 0);
        count += std::size_t(n);
    }
    QCOMPARE(arrived, frame);

    QCOMPARE(::write(terminal.Device(), frame.data(), frame.size()), ssize_t(frame.size()));
    QCOMPARE(terminal.Read(frame.size(), 5s), frame);
    // Nothing may be left over, such as an echo of the bytes sent the other way.
    QCOMPARE(terminal.ReadAvailable(), std::string());
}

void TestPosix::closedMasterHangsUpTheDevice() {
    PseudoTerminal terminal;
    terminal.Open();
    // O_NOCTTY keeps the device from becoming the test's controlling terminal, whose hangup could
    // bring a SIGHUP.
    const int client = ::open(terminal.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(client >= 0);
    const UniqueFd guard(client);
    terminal.CloseMaster();
    QVERIFY(!terminal.IsOpen());
    QVERIFY(!terminal.WriteAll("x", 1s));
    // POLLHUP is reported without being asked for. The zero timeout demands that the hangup is
    // already there when CloseMaster returns.
    pollfd watched{client, POLLIN, 0};
    QCOMPARE(::poll(&watched, 1, 0), 1);
    QVERIFY(watched.revents & POLLHUP);
}

void TestPosix::abandonedExclusiveHold_data() {
    QTest::addColumn<bool>("clientGone");
    QTest::newRow("the client is gone") << true;
    QTest::newRow("the client still holds it") << false;
}

void TestPosix::abandonedExclusiveHold() {
    QFETCH(bool, clientGone);
    PseudoTerminal terminal;
    terminal.Open();
    terminal.WatchCloses();
    UniqueFd client(::open(terminal.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    QVERIFY(client.get() >= 0);
    // The exclusive mark sits on the tty, not on the client's descriptor, so it can outlive the
    // client while the device is held open elsewhere.
    QCOMPARE(::ioctl(client.get(), TIOCEXCL), 0);
    if (clientGone)
        client.reset();

    QCOMPARE(terminal.ReleaseAbandonedHold(), clientGone);
    int exclusive = -1;
    // Asked through the terminal's own descriptor, since a new open could be refused while the
    // mark is set.
    QCOMPARE(::ioctl(terminal.Device(), TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive != 0, !clientGone);
    QVERIFY(terminal.IsOpen());
}

void TestPosix::signalIntake_data() {
    QTest::addColumn<bool>("ignoredByParent");
    QTest::addColumn<bool>("always");
    QTest::addColumn<bool>("taken");

    QTest::newRow("wanted") << false << false << true;
    QTest::newRow("ignored by the parent: stays ignored") << true << false << false;
    QTest::newRow("always taken, ignored or not") << true << true << true;
}

void TestPosix::signalIntake() {
    QFETCH(bool, ignoredByParent);
    QFETCH(bool, always);
    QFETCH(bool, taken);

    // Set before the intake is built, because unlessIgnored depends on the disposition found at
    // that moment.
    std::signal(SIGUSR2, ignoredByParent ? SIG_IGN : SIG_DFL);
    {
        SignalIntake intake(always ? SignalIntake::Setup{.always = {SIGUSR2}}
                                   : SignalIntake::Setup{.unlessIgnored = {SIGUSR2}});
        QVERIFY(intake.Descriptor() >= 0);
        QCOMPARE(IsIgnored(SIGUSR2), !taken);
        std::raise(SIGUSR2);
        // raise returns only after a handler has run, so a taken signal is ready here at once. An
        // ignored one is discarded and Take gives 0, as it does once the signal has been taken.
        QCOMPARE(intake.Take(), taken ? SIGUSR2 : 0);
        QCOMPARE(intake.Take(), 0);
    }
    std::signal(SIGUSR2, SIG_DFL);
}

void TestPosix::secondSignalEndsAtOnceOnlyWhenAsked_data() {
    QTest::addColumn<bool>("secondEndsAtOnce");
    QTest::newRow("asked") << true;
    QTest::newRow("not asked") << false;
}

void TestPosix::secondSignalEndsAtOnceOnlyWhenAsked() {
    QFETCH(bool, secondEndsAtOnce);
    SignalIntake intake({.always = {SIGUSR2}, .secondEndsAtOnce = secondEndsAtOnce});
    const sighandler_t handler = CurrentHandler(SIGUSR2);
    QVERIFY(handler != SIG_DFL && handler != SIG_IGN);
    std::raise(SIGUSR2);
    QCOMPARE(intake.Take(), SIGUSR2);
    // Looks at the disposition instead of raising again: with SIG_DFL a second SIGUSR2 would end
    // the test program.
    QCOMPARE(CurrentHandler(SIGUSR2) == SIG_DFL, secondEndsAtOnce);
}

void TestPosix::intakeGivesTheSignalsBackWhenItGoes() {
    std::signal(SIGUSR2, SIG_IGN);
    {
        const SignalIntake intake({.always = {SIGUSR1}, .unlessIgnored = {SIGUSR2}});
        // SIGUSR2 was ignored beforehand, so it is left out of the handled list.
        QCOMPARE(intake.Handled(), std::vector<int>{SIGUSR1});
    }
    QVERIFY(CurrentHandler(SIGUSR1) == SIG_DFL);
    QVERIFY(CurrentHandler(SIGUSR2) == SIG_IGN);
    std::signal(SIGUSR2, SIG_DFL);
}

void TestPosix::endBySignalEndsByThatSignalDespiteHandler() {
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        SignalIntake intake({.always = {SIGTERM}});
        // Both a handler and a block stand in the way: a plain raise would stay pending, and once
        // unblocked would reach the handler.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        EndBySignal(SIGTERM);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // Tells death by the signal from an ordinary exit with a code such as 143, which shells use
    // for SIGTERM.
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGTERM);
}

QTEST_GUILESS_MAIN(TestPosix)
#include "tst_posix.moc"
