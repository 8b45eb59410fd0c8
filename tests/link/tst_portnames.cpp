/*
 * Checks which device a port name leads to: through the link in the user's port map if there is
 * one, otherwise to a name under /dev, or to no device at all. It also checks that consoles and
 * the program's own terminal are refused. Lookups are steered through XDG_CONFIG_HOME, and a
 * refused one gives an empty path together with a problem text. The tests share one port map,
 * built before the first of them runs. The own-terminal test starts this same program again as a
 * child, and main picks that role from an environment variable.
 */
#include "link/PortCheck.h"
#include "link/PortMap.h"
#include "link/PortNames.h"
#include "link/RefusedTerminals.h"
#include "testing/AsNobody.h"
#include "testing/SensorTerminal.h"
#include "testing/TemporaryPortMap.h"
#include "tests/link/Recorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace orvale;

namespace {

constexpr const char* OwnTerminalVariable = "ORVALE_TEST_OWN_TERMINAL";

// Sets or unsets (null) an environment variable while it lives.
class ScopedEnvironment {
public:
    // A null value removes the variable, while an empty but non-null one sets it to nothing; the
    // rows for an unset and an empty XDG_CONFIG_HOME rely on that difference. The old value is
    // read in the initialiser list, before the body changes anything.
    ScopedEnvironment(const char* name, const QByteArray& value)
        : name_(name)
        , saved_(qgetenv(name))
        , wasSet_(qEnvironmentVariableIsSet(name)) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // qgetenv gives an empty array both for an unset variable and for one set to nothing, so
    // wasSet_ decides whether the old value is put back or the variable removed.
    ~ScopedEnvironment() {
        if (wasSet_)
            qputenv(name_, saved_);
        else
            qunsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    QByteArray saved_;
    bool wasSet_;
};

// Goes by the real user id and the passwd database and not by HOME, so it gives the expected
// folder for rows where HOME is unset or relative. Without a passwd entry the result is a null
// string.
QString PasswdHome() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? QFile::decodeName(entry->pw_dir) : QString();
}

// Where COM1 leads for an unprivileged user (nobody), in a child process: "device|problem".
QString LookUpAsNobody() {
    return QString::fromUtf8(orvale::RunAsNobody([] {
        const orvale::ComPortDevice com = orvale::LookUpComPort("COM1");
        return QByteArray::fromStdString(com.device.string() + '|' + com.problem);
    }));
}

// The child's part of refusesOwnTerminal: makes the pseudo-terminal its controlling terminal,
// then tries every name that leads there and prints what each open said, one a line.
int TryOwnTerminal(const QString& terminal, const QString& linkToIt) {
    // A terminal can become the controlling one only for a session leader that has none yet, so a
    // new session comes first. The steps of the set-up have their own exit codes, 3 to 5, so the
    // parent's comparison with 0 shows which one failed.
    if (::setsid() < 0)
        return 3;
    const int fd = ::open(QFile::encodeName(terminal).constData(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0)
        return 4;
    if (!orvale::ControllingTerminal())
        return 5;
    // Three routes to one device: the kernel's alias for the controlling terminal, the device path
    // itself and a symbolic link. Comparing names would not show that they are the same terminal.
    for (const QString& name : {QString("/dev/tty"), terminal, linkToIt}) {
        TSerialComm comm;
        comm.CommPort = name;
        const orvale::PortCheck check = orvale::CheckPort(name);
        std::printf("%s|%d\n", qPrintable(OpenFailureText(comm)), int(check.state));
    }
    return 0;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, initTestCase first, and calls
// a slot once for each row of its _data partner. Environment changes reach the whole process, so a
// test has to undo its own before the next one runs.
class TestPortNames : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void mapsNameToDevice_data();
    void mapsNameToDevice();
    void portMapDefaultsToHomeConfig();
    void portMapFolderFollowsEnvironment_data();
    void portMapFolderFollowsEnvironment();
    void lookUpFallsBackOnlyForMissingLink_data();
    void lookUpFallsBackOnlyForMissingLink();
    void unreadablePortMapIsNoFallback();
    void followsOnlyPortMapsNobodyElseCanChange_data();
    void followsOnlyPortMapsNobodyElseCanChange();
    void createdPortMapIsFollowedWhateverTheUmask();
    void refusesConsoles_data();
    void refusesConsoles();
    void refusesOwnTerminal();

private:
    std::unique_ptr<TemporaryPortMap> map_;
};

// COM1 gets a link to a pseudo-terminal number that need not exist, because the name lookup reads
// the link and not its target. The link for COM3 is taken away to leave one COM name without a
// link; the removal must succeed, so the map has to come with that link.
void TestPortNames::initTestCase() {
    map_ = std::make_unique<TemporaryPortMap>(QMap<int, QString>{{1, "/dev/pts/999"}});
    QVERIFY(map_->IsValid());
    QVERIFY(QFile::remove(map_->Folder() + "/com3"));
}

void TestPortNames::mapsNameToDevice_data() {
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("expected");

    const QString map = map_->Folder();
    QTest::newRow("empty name: no device") << ""
                                           << "";
    QTest::newRow("name with a zero character: no device") << QString("COM1") + QChar(0) << "";
    QTest::newRow("COM name through its link") << "COM1" << map + "/com1";
    QTest::newRow("any letter case") << "cOm1" << map + "/com1";
    QTest::newRow("a link to a missing target still decides") << "COM2" << map + "/com2";
    QTest::newRow("COM name without link") << "COM3"
                                           << "/dev/ttyS2";
    // COM names count from 1 and ttyS devices from 0, so COM15 falls back to /dev/ttyS14, just as
    // COM3 above falls back to /dev/ttyS2.
    QTest::newRow("COM name beyond the probe") << "COM15"
                                               << "/dev/ttyS14";
    QTest::newRow("COM0 is an ordinary name") << "COM0"
                                              << "/dev/COM0";
    QTest::newRow("a leading zero makes an ordinary name") << "COM01"
                                                           << "/dev/COM01";
    // Catches a pattern whose end anchor also matches before a final line break: the name would
    // then pass for COM1 and follow its link.
    QTest::newRow("a trailing line break makes an ordinary name") << "COM1\n"
                                                                  << "/dev/COM1\n";
    QTest::newRow("other name under /dev") << "ttyUSB0"
                                           << "/dev/ttyUSB0";
    QTest::newRow("absolute path as typed") << "/dev/ttyACM0"
                                            << "/dev/ttyACM0";
    QTest::newRow("relative path as typed") << "ports/sensor"
                                            << "ports/sensor";
    QTest::newRow("shell text is only a name") << "$(reboot);x"
                                               << "/dev/$(reboot);x";
}

void TestPortNames::mapsNameToDevice() {
    QFETCH(QString, portName);
    QFETCH(QString, expected);
    QCOMPARE(DevicePathForPort(portName).path, expected);
}

void TestPortNames::portMapDefaultsToHomeConfig() {
    // The variable is put back before the comparison, since a failing QCOMPARE returns at once and
    // would leave it unset for the tests that follow.
    const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    const QString folder = QString::fromStdString(PortMapFolder().string());
    qputenv("XDG_CONFIG_HOME", configHome);
    QCOMPARE(folder, QDir::homePath() + "/.config/orvale-monitor/ports");
}

// The rows walk the order of choice: an absolute XDG_CONFIG_HOME, then an absolute HOME, then the
// passwd entry. A relative value counts as missing, and so does an empty XDG_CONFIG_HOME: with
// config and /home/t the folder lies under /home/t/.config.
void TestPortNames::portMapFolderFollowsEnvironment_data() {
    QTest::addColumn<QByteArray>("configHome"); // null: unset
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("expected"); // (passwd): the home of the user's passwd entry

    const QByteArray unset;
    QTest::newRow("absolute XDG_CONFIG_HOME")
        << QByteArray("/tmp/config") << QByteArray("/home/t") << "/tmp/config/orvale-monitor/ports";
    QTest::newRow("relative XDG_CONFIG_HOME is ignored")
        << QByteArray("config") << QByteArray("/home/t") << "/home/t/.config/orvale-monitor/ports";
    QTest::newRow("empty XDG_CONFIG_HOME")
        << QByteArray("") << QByteArray("/home/t") << "/home/t/.config/orvale-monitor/ports";
    QTest::newRow("no XDG_CONFIG_HOME, no HOME")
        << unset << unset << "(passwd)/.config/orvale-monitor/ports";
    QTest::newRow("relative HOME")
        << unset << QByteArray("home") << "(passwd)/.config/orvale-monitor/ports";
}

void TestPortNames::portMapFolderFollowsEnvironment() {
    QFETCH(QByteArray, configHome);
    QFETCH(QByteArray, home);
    QFETCH(QString, expected);

    expected.replace("(passwd)", PasswdHome());
    const ScopedEnvironment config("XDG_CONFIG_HOME", configHome);
    const ScopedEnvironment homeFolder("HOME", home);
    QCOMPARE(QString::fromStdString(PortMapFolder().string()), expected);
}

// A host device takes the place of a link only when the lookup finds that there is no link. If the
// map cannot be read for another reason, here because the path runs through something that is not
// a folder, the answer must be no device: the user may have mapped the port elsewhere.
void TestPortNames::lookUpFallsBackOnlyForMissingLink_data() {
    QTest::addColumn<QString>("configHome"); // (map): the test's port map
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("expected"); // empty: no device
    QTest::addColumn<QString>("problem");

    QTest::newRow("a link") << "(map)"
                            << "COM1"
                            << "(map)/orvale-monitor/ports/com1"
                            << "";
    QTest::newRow("no link in the port map") << "(map)"
                                             << "COM3"
                                             << "/dev/ttyS2"
                                             << "";
    QTest::newRow("no port map at all") << "(map)/scratch"
                                        << "COM2"
                                        << "/dev/ttyS1"
                                        << "";
    QTest::newRow("XDG_CONFIG_HOME is a device")
        << "/dev/null"
        << "COM1"
        << ""
        << "the port map folder /dev/null/orvale-monitor/ports cannot be read";
    QTest::newRow("XDG_CONFIG_HOME is a file") << "(map)/scratch/file"
                                               << "COM1"
                                               << ""
                                               << "cannot be read: Not a directory";
}

void TestPortNames::lookUpFallsBackOnlyForMissingLink() {
    QFETCH(QString, configHome);
    QFETCH(QString, portName);
    QFETCH(QString, expected);
    QFETCH(QString, problem);

    const QString root = QFileInfo(map_->Folder() + "/../..").canonicalFilePath();
    QFile file(map_->ScratchFolder() + "/file");
    QVERIFY(file.open(QIODevice::WriteOnly));
    configHome.replace("(map)", root);
    expected.replace("(map)", root);
    const ScopedEnvironment config("XDG_CONFIG_HOME", QFile::encodeName(configHome));

    const orvale::PortDevice device = DevicePathForPort(portName);
    QCOMPARE(device.path, expected);
    // Any text contains the empty string, so contains() alone would accept an unexpected problem
    // in the rows that expect none. The second half demands a problem exactly when the row names
    // one.
    QVERIFY2(device.problem.contains(problem) && device.problem.isEmpty() == problem.isEmpty(),
             qPrintable(device.problem));
    if (device.path.isEmpty()) {
        // An open failure like a missing port, never a host device instead.
        TSerialComm comm;
        comm.CommPort = portName;
        StandardErrorCapture standardError;
        QCOMPARE(OpenFailureText(comm), QStringLiteral("Ошибка открытия порта"));
        QVERIFY(standardError.Text().contains(problem));
    }
}

void TestPortNames::unreadablePortMapIsNoFallback() {
    if (::geteuid() != 0)
        QSKIP("needs root to look up as another user");
    // The port map folder belongs to root and lets nobody in.
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.path() + "/orvale-monitor/ports"));
    // Others may pass through the outer folder but not into orvale-monitor, so the lookup fails
    // with a permission error at the inner one. Root is not held up by these modes, which is why
    // the lookup runs as another user.
    QVERIFY(QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                   QFile::ExeOwner | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(root.path() + "/orvale-monitor",
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const ScopedEnvironment config("XDG_CONFIG_HOME", QFile::encodeName(root.path()));
    const QString answer = LookUpAsNobody();
    QCOMPARE(answer.section('|', 0, 0), QString());
    QVERIFY2(answer.section('|', 1).contains("cannot be read: Permission denied"),
             qPrintable(answer));
}

// A port map is followed only if its folder is a real folder of the right owner that others cannot
// write, and if the link has the right owner too. mapWrites is a column of its own because writing
// depends on the folder alone: in the last row com1 is refused, yet com2 can be written.
void TestPortNames::followsOnlyPortMapsNobodyElseCanChange_data() {
    QTest::addColumn<QString>("setUp");
    QTest::addColumn<QString>("problem"); // empty: followed
    QTest::addColumn<bool>("mapWrites");

    QTest::newRow("folder of the user alone (0700)") << "0700"
                                                     << "" << true;
    QTest::newRow("folder others may read (0755)") << "0755"
                                                   << "" << true;
    QTest::newRow("group may write (0775)")
        << "0775"
        << "the port map folder (folder) is not followed: others than its owner may write" << false;
    QTest::newRow("others may write (0757)")
        << "0757"
        << "is not followed: others than its owner may write" << false;
    QTest::newRow("folder is a link") << "folder link"
                                      << "is not followed: it is a link, not a folder" << false;
    QTest::newRow("folder of another user") << "folder of nobody"
                                            << "is not followed: it belongs to nobody" << false;
    QTest::newRow("link of another user")
        << "link of nobody"
        << "the port map link (folder)/com1 is not followed: it belongs to nobody" << true;
}

void TestPortNames::followsOnlyPortMapsNobodyElseCanChange() {
    QFETCH(QString, setUp);
    QFETCH(QString, problem);
    QFETCH(bool, mapWrites);

    if (setUp.contains("nobody") && ::geteuid() != 0)
        QSKIP("needs root to hand files to another user");
    QTemporaryDir root;
    const QString folder = root.path() + "/orvale-monitor/ports";
    const QString real = root.path() + "/elsewhere";
    QVERIFY(QDir().mkpath(folder) && QDir().mkpath(real));
    QVERIFY(QFile::link("/dev/pts/999", folder + "/com1"));
    const QByteArray encoded = QFile::encodeName(folder);
    // A set-up that starts with 0 is read as an octal mode, so 0775 lets the group write; the
    // named set-ups get 0755. chmod sets it because the mode mkpath leaves depends on the umask.
    QCOMPARE(::chmod(encoded.constData(), setUp.startsWith('0') ? setUp.toUInt(nullptr, 8) : 0755),
             0);
    // The link com1 moves to the new target, so it can still be found through the folder link and
    // the refusal has to come from the folder being a link. rmdir needs an empty folder, hence the
    // order.
    if (setUp == "folder link") {
        QVERIFY(QFile::rename(folder + "/com1", real + "/com1"));
        QVERIFY(QDir().rmdir(folder));
        QVERIFY(QFile::link(real, folder));
    }
    if (setUp == "folder of nobody")
        QCOMPARE(::chown(encoded.constData(), 65534, 65534), 0);
    if (setUp == "link of nobody")
        QCOMPARE(::lchown(QFile::encodeName(folder + "/com1").constData(), 65534, 65534), 0);
    problem.replace("(folder)", folder);
    const ScopedEnvironment config("XDG_CONFIG_HOME", QFile::encodeName(root.path()));

    const orvale::PortDevice device = DevicePathForPort("COM1");
    QCOMPARE(device.path, problem.isEmpty() ? folder + "/com1" : QString());
    QVERIFY2(device.problem.contains(problem) && device.problem.isEmpty() == problem.isEmpty(),
             qPrintable(device.problem));

    // map writes only into a folder whose links the programs would follow.
    const std::filesystem::path com2 = PortMapLink("COM2").value();
    try {
        (void)ReplacePort(com2, "/dev/pts/998");
        QVERIFY2(mapWrites, "wrote into a port map that is not followed");
    } catch (const PortMapError& error) {
        QVERIFY2(!mapWrites && QString(error.what()).contains("is not written into"), error.what());
        QVERIFY(!QFileInfo(QString::fromStdString(com2.string())).isSymLink());
    }
}

// With umask 0002 a folder created with mode 0777 ends up as 0775, which the lookup refuses
// because the group may write. RegisterPort must therefore create folders that pass the lookup
// whatever the umask is.
void TestPortNames::createdPortMapIsFollowedWhateverTheUmask() {
    QTemporaryDir root;
    const ScopedEnvironment config("XDG_CONFIG_HOME", QFile::encodeName(root.path()));
    const mode_t previous = ::umask(0002);
    try {
        RegisterPort(PortMapLink("COM1").value(), "/dev/pts/999");
    } catch (const PortMapError& error) {
        ::umask(previous);
        QFAIL(error.what());
    }
    ::umask(previous);
    const orvale::PortDevice device = DevicePathForPort("COM1");
    QVERIFY2(device.problem.isEmpty(), qPrintable(device.problem));
    QCOMPARE(device.path, root.path() + "/orvale-monitor/ports/com1");
}

void TestPortNames::refusesConsoles_data() {
    QTest::addColumn<uint>("deviceMajor");
    QTest::addColumn<uint>("deviceMinor");
    QTest::addColumn<bool>("refused");

    QTest::newRow("/dev/tty") << 5u << 0u << true;
    QTest::newRow("/dev/console") << 5u << 1u << true;
    QTest::newRow("/dev/ptmx") << 5u << 2u << false;
    QTest::newRow("/dev/tty0, the current console") << 4u << 0u << true;
    QTest::newRow("/dev/tty1") << 4u << 1u << true;
    QTest::newRow("/dev/tty63") << 4u << 63u << true;
    // Consoles and serial ports share major number 4 and are told apart by the minor number: 63 is
    // the last console and 64 the first serial port, so both sides of the limit are tested.
    QTest::newRow("/dev/ttyS0") << 4u << 64u << false;
    QTest::newRow("/dev/ttyUSB0") << 188u << 0u << false;
    QTest::newRow("a pseudo-terminal") << 136u << 3u << false;
    QTest::newRow("our controlling terminal") << 136u << 7u << true;
}

void TestPortNames::refusesConsoles() {
    QFETCH(uint, deviceMajor);
    QFETCH(uint, deviceMinor);
    QFETCH(bool, refused);
    const dev_t controlling = makedev(136, 7);
    QCOMPARE(orvale::IsRefusedTerminal(makedev(deviceMajor, deviceMinor), controlling), refused);
}

void TestPortNames::refusesOwnTerminal() {
    // A child process of its own session whose controlling terminal is a pseudo-terminal of the
    // test: the operator's terminal, with its line discipline and a line typed but not read.
    SensorTerminal terminal;
    QVERIFY(terminal.IsValid());
    const int slave = terminal.SlaveDescriptor();
    termios before{};
    QCOMPARE(::tcgetattr(slave, &before), 0);
    before.c_lflag |= ICANON | ECHO | ISIG;
    QCOMPARE(::tcsetattr(slave, TCSANOW, &before), 0);
    // tcsetattr reports success even if it could apply only part of a request, so the settings are
    // read again. The comparison at the end then uses what was really in force.
    QCOMPARE(::tcgetattr(slave, &before), 0);
    QVERIFY(terminal.Send("typed\n"));
    int waiting = 0;
    QTRY_VERIFY_WITH_TIMEOUT(::ioctl(slave, FIONREAD, &waiting) == 0 && waiting == 6, 5000);
    const QString link = map_->ScratchFolder() + "/terminal-link";
    QFile::remove(link);
    QVERIFY(QFile::link(terminal.SlavePath(), link));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(OwnTerminalVariable, terminal.SlavePath() + "|" + link);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitCode(), 0);
    const QString refused =
        QStringLiteral("Ошибка открытия порта|%1").arg(int(orvale::PortState::NotSerial));
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
             QStringList({refused, refused, refused}));

    termios after{};
    QCOMPARE(::tcgetattr(slave, &after), 0);
    // A refused open must leave the terminal as it was. Unchanged local flags show that it was not
    // switched to raw mode, and the 6 bytes still waiting show that its input was neither read nor
    // flushed.
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(after.c_iflag, before.c_iflag);
    QCOMPARE(cfgetispeed(&after), cfgetispeed(&before));
    QCOMPARE(::ioctl(slave, FIONREAD, &waiting), 0);
    QCOMPARE(waiting, 6);
}

int main(int argc, char* argv[]) {
    // Decided before the application object and the tests exist: the child needs neither, and
    // running the tests there would start further children. This branch is why main is written out
    // here instead of coming from a Qt Test macro.
    if (qEnvironmentVariableIsSet(OwnTerminalVariable)) {
        const QString names = qEnvironmentVariable(OwnTerminalVariable);
        return TryOwnTerminal(names.section('|', 0, 0), names.section('|', 1));
    }
    QCoreApplication application(argc, argv);
    TestPortNames test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_portnames.moc"
