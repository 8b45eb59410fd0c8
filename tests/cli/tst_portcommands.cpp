// The companion's port commands (ports, map, unmap) and what its opens say, as a user runs them.

#include "link/PortLock.h"
#include "testing/SensorTerminal.h"
#include "testing/TemporaryPortMap.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>

#include <sys/ioctl.h>
#include <sys/stat.h>

using namespace orvale;

namespace {

// What one finished run leaves behind: exit code and both streams, decoded as UTF-8. The default
// of -1 lies outside the codes 0, 1 and 2 that the tests compare with.
struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the program at ORVALE_PATH and blocks until it ends, for up to a minute. The environment
// can be replaced for a single run without changing the test's own.
Result Orvale(const QStringList& arguments,
              const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(ORVALE_PATH, arguments);
    if (!process.waitForFinished(60000))
        process.kill();
    // A crashed program has no meaningful exit code, so -1 is given instead and can't pass for an
    // expected one.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// The exit code of an open failure.
constexpr int ExitPort = 2;

} // namespace

// Qt Test runs init and cleanup around each test, and around each data row too, so no row sees
// links made by the one before.
class TestPortCommands : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void mapRefusesWhatIsNoSerialPort_data();
    void mapRefusesWhatIsNoSerialPort();
    void portMapOthersCanChangeIsNeitherFollowedNorWritten();
    void unmapWithoutPortMapFails();
    void portsTableFitsLongPaths();
    void holderIsNamedInFull();

private:
    // Path of the link itself, so the tests can look at it without asking the program: 5 gives
    // "com5" in the map's folder.
    QString Link(int number) const { return map_->Folder() + "/com" + QString::number(number); }

    std::unique_ptr<TemporaryPortMap> map_;
};

void TestPortCommands::init() {
    map_ = std::make_unique<TemporaryPortMap>();
    QVERIFY(map_->IsValid());
}

void TestPortCommands::cleanup() {
    map_.reset();
}

// Qt Test calls this before init, when map_ is still null. The rows therefore hold the
// placeholders "(scratch)" and "(terminal)", which the test fills in.
void TestPortCommands::mapRefusesWhatIsNoSerialPort_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("refusal"); // empty: mapped without --force
    QTest::addColumn<QString>("openFailure");

    // A character device, but no terminal: it gets past the first kind of refusal and meets the
    // second.
    QTest::newRow("/dev/null") << "/dev/null"
                               << "/dev/null is no terminal"
                               << "not a terminal";
    QTest::newRow("/dev/zero") << "/dev/zero"
                               << "/dev/zero is no terminal"
                               << "not a terminal";
    QTest::newRow("ordinary file") << "(scratch)/file"
                                   << "is no character device"
                                   << "not a character device";
    // Nothing creates this path. Mapping refuses it just like an ordinary file, but opening it
    // later has its own message.
    QTest::newRow("missing device") << "(scratch)/unplugged"
                                    << "is no character device"
                                    << "gone";
    QTest::newRow("pseudo-terminal") << "(terminal)"
                                     << ""
                                     << "";
}

void TestPortCommands::mapRefusesWhatIsNoSerialPort() {
    QFETCH(QString, target);
    QFETCH(QString, refusal);
    QFETCH(QString, openFailure);

    SensorTerminal terminal;
    QVERIFY(terminal.IsValid());
    QFile file(map_->ScratchFolder() + "/file");
    QVERIFY(file.open(QIODevice::WriteOnly));
    target.replace("(scratch)", map_->ScratchFolder()).replace("(terminal)", terminal.SlavePath());
    // May be empty if there is no such link. A refusal has to leave whatever was there.
    const QString before = QFile::symLinkTarget(Link(5));

    Result result = Orvale({"map", "COM5", target});
    if (refusal.isEmpty()) {
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(QFile::symLinkTarget(Link(5)), target);
        return;
    }
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(refusal) && result.err.contains("--force"),
             qPrintable(result.err));
    QCOMPARE(QFile::symLinkTarget(Link(5)), before);

    // Mapped on purpose, it is still never opened.
    result = Orvale({"map", "COM5", target, "--force"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(QFile::symLinkTarget(Link(5)), target);
    result = Orvale({"send", "COM5"});
    QCOMPARE(result.exitCode, ExitPort);
    QVERIFY2(result.err.contains(openFailure), qPrintable(result.err));
}

// With the folder writable by its group, map and unmap must change nothing in it, and send must
// not trust the link it finds there.
void TestPortCommands::portMapOthersCanChangeIsNeitherFollowedNorWritten() {
    SensorTerminal terminal;
    QVERIFY(terminal.IsValid());
    QVERIFY(map_->Map(1, terminal.SlavePath()));
    const QByteArray folder = QFile::encodeName(map_->Folder());
    QCOMPARE(::chmod(folder.constData(), 0775), 0);

    const Result mapped = Orvale({"map", "COM5", terminal.SlavePath()});
    const Result unmapped = Orvale({"unmap", "COM1"});
    const Result sent = Orvale({"send", "COM1"});
    // A failing check returns from the test at once, so all three runs are done and the mode is
    // put back before their results are looked at.
    QCOMPARE(::chmod(folder.constData(), 0755), 0);

    QCOMPARE(mapped.exitCode, 1);
    QVERIFY2(mapped.err.contains("is not written into: others than its owner may write"),
             qPrintable(mapped.err));
    // Compared with the refused target, not with an empty string, so a link already present at
    // com5 does no harm.
    QVERIFY(QFile::symLinkTarget(Link(5)) != terminal.SlavePath());
    QCOMPARE(unmapped.exitCode, 1);
    QVERIFY(QFileInfo(Link(1)).isSymLink());
    QCOMPARE(sent.exitCode, ExitPort);
    QVERIFY2(sent.err.contains("is not followed: others than its owner may write"),
             qPrintable(sent.err));
}

void TestPortCommands::unmapWithoutPortMapFails() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A device can't have entries below it, so the lookup fails with an error other than "no such
    // file", whoever runs the test.
    environment.insert("XDG_CONFIG_HOME", "/dev/null");
    const Result result = Orvale({"unmap", "COM7"}, environment);
    QVERIFY(result.exitCode != 0);
    QVERIFY2(result.out.isEmpty(), qPrintable(result.out)); // no "had no link" either
    QVERIFY2(result.err.contains("/dev/null/orvale-monitor/ports cannot be read"),
             qPrintable(result.err));
}

void TestPortCommands::portsTableFitsLongPaths() {
    // Link paths in a temporary folder are long already; this one is longer still.
    const QString deep = map_->ScratchFolder() + "/" + QString(60, u'd');
    QVERIFY(QDir().mkpath(deep));
    QVERIFY(map_->Map(2, deep + "/unplugged"));
    const Result result = Orvale({"ports"});
    QCOMPARE(result.exitCode, 0);

    // The table ends at the first blank line: one heading and 14 ports make 15 lines.
    const QStringList lines = result.out.section("\n\n", 0, 0).split('\n');
    QCOMPARE(lines.size(), 15);
    // Every row's state must start exactly under its heading. A path wider than its column would
    // push the state to the right.
    const qsizetype stateColumn = lines[0].indexOf("STATE");
    // Rules out -1 for a missing heading, and keeps stateColumn - 1 below a valid index.
    QVERIFY(stateColumn > 0);
    for (const QString& line : lines.mid(1)) {
        const QString state = line.mid(stateColumn);
        QVERIFY2(state.startsWith("missing") || state.startsWith("free"), qPrintable(line));
        QCOMPARE(line.at(stateColumn - 1), u' ');
    }
}

void TestPortCommands::holderIsNamedInFull() {
    // Longer than the kernel's 15-character process name.
    const QString name = "orvale-port-holder-with-a-long-name";
    const QString program = map_->ScratchFolder() + "/" + name;
    // QFile::copy keeps the permissions, so the copy can be run, under the long name.
    QVERIFY(QFile::copy("/bin/sleep", program));
    QProcess holder;
    holder.start(program, {"600"});
    QVERIFY(holder.waitForStarted());
    const qint64 pid = holder.processId();
    SensorTerminal terminal;
    QVERIFY(terminal.IsValid());
    QVERIFY(map_->Map(6, terminal.SlavePath()));
    // The holder's way: its lock file, and the exclusive flag, which lets no flock be seen.
    QFile lock(qEnvironmentVariable("ORVALE_LOCK_DIR") + "/" + LockFileName(terminal.SlavePath()));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    // The pid is padded on the left to ten characters: 4321 becomes six spaces, the number and a
    // newline. The test writes this for the sleeping process, which never touches the port.
    lock.write(QByteArray::number(pid).rightJustified(10, ' ') + '\n');
    lock.close();
    // From here on, further opens of the terminal by unprivileged processes fail with EBUSY. Both
    // runs below need this and a living holder.
    QCOMPARE(::ioctl(terminal.SlaveDescriptor(), TIOCEXCL), 0);

    const Result listing = Orvale({"ports", "--json"});
    const Result sent = Orvale({"send", "COM6"});
    ::ioctl(terminal.SlaveDescriptor(), TIOCNXCL);
    // The holder is ended and reaped before the checks, any of which may leave the function early.
    holder.kill();
    holder.waitForFinished();

    QCOMPARE(listing.exitCode, 0);
    // The ports are listed from COM1, so COM6 is at index 5.
    const QJsonObject com6 = QJsonDocument::fromJson(listing.out.toUtf8())
                                 .object()
                                 .value("ports")
                                 .toArray()[5]
                                 .toObject();
    QCOMPARE(com6.value("state").toString(), "held");
    QCOMPARE(com6.value("holder_pid").toInteger(), pid);
    QCOMPARE(com6.value("holder_program").toString(), name);
    QCOMPARE(sent.exitCode, ExitPort);
    const QString said = QStringLiteral("held by pid %1 (%2)").arg(pid).arg(name);
    QVERIFY2(sent.err.contains(said), qPrintable(sent.err));
}

QTEST_GUILESS_MAIN(TestPortCommands)
#include "tst_portcommands.moc"
