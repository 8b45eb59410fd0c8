/*
 * Checks what the monitor does as it starts: it writes a manifest beside its executable, ends with
 * an error text when that fails, and otherwise goes on to its window. Some tests call the writer
 * in this process, some in forked children or as another user, and others start a copy of the real
 * executable and read its exit code and output. Data rows name an obstacle or a place, the test
 * sets it up on disk, runs the write and compares the files afterwards. Folder modes and size
 * limits are put back before the comparisons, because a failed comparison returns from the test.
 */
#include "link/PortLock.h"
#include "startup/ApplicationError.h"
#include "startup/ManifestFile.h"
#include "testing/AsNobody.h"
#include "testing/FileHelpers.h"
#include "testing/ModalBoxes.h"
#include "testing/SensorTerminal.h"
#include "testing/StandardErrorCapture.h"
#include "testing/TemporaryPortMap.h"
#include "window/Unit1.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

using namespace orvale;

namespace {

// The manifest as it must lie on disk, line by line.
QByteArray ExpectedManifest() {
    const QList<QByteArray> lines{
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)",
        R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1")",
        R"(manifestVersion="1.0">)",
        R"(<assemblyIdentity)",
        R"(name="test_Orvale")",
        R"(processorArchitecture="x86")",
        R"(version="1.0.0.0")",
        R"(type="win32"/>)",
        R"(<description>KESTORA</description>)",
        R"(<dependency>)",
        R"(<dependentAssembly>)",
        R"(<assemblyIdentity)",
        R"(type="win32")",
        R"(name="Microsoft.Windows.Common-Controls")",
        R"(version="6.0.0.0")",
        R"(processorArchitecture="x86")",
        R"(publicKeyToken="6595b64144ccf1df")",
        R"(language="*")",
        R"(/>)",
        R"(</dependentAssembly>)",
        R"(</dependency>)",
        R"(</assembly>)",
    };
    QByteArray text;
    // Each line ends in CR LF, the last one too, which makes 22 line ends. The name and the
    // description in the text are those the tests pass to the writer.
    for (const QByteArray& line : lines)
        text += line + "\r\n";
    return text;
}

// What stands in the manifest's way, set up beside an executable in `folder`.
enum class Obstacle {
    // Rows carry the value as int and the test casts it back. manifestFailures sets up three of
    // these and failedManifestEndsStartUp six, with DiskFull in both; each fails on a value it
    // does not set up.
    ReadOnlyFile,
    ReadOnlyFolder,
    FolderInTheWay,
    DiskFull,
    HeldByAnother,
    Fifo,
    FileOfAGroup,   // only the owner and a group the user is not in may write it
    FolderOfAGroup, // no manifest yet, and only the owner and that group may create one
};

// The usual numbers of nobody and its group on Linux. Files are given to them to have an owner
// other than the user who runs the test.
constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;
const bool RunningAsRoot = ::geteuid() == 0;

// A file may grow to 100 bytes only, like a full disk: the 533 bytes of the manifest do not fit.
void LimitFileSize() {
    // Going over the limit raises SIGXFSZ, which ends a process by default. With the signal
    // ignored, the write fails with an error instead. Both the ignored signal and the limit last
    // through exec, so they hold for the monitor started afterwards.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, RLIM_INFINITY};
    // This runs in a child before exec, where a failure is told by the exit code: 98 here and 99
    // for a failed change of user, neither of them the 1 that the test expects.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        ::_exit(98);
}

// Turns the result into text, empty for success, so that it can be compared, counted in a forked
// child or handed back from a run as another user. Errors of other types still pass through.
QByteArray WriteManifestAt(const QString& path) {
    try {
        orvale::WriteManifestFileAt(path.toStdString(), "test_Orvale", "KESTORA");
        return {};
    } catch (const EManifestError& error) {
        return error.what();
    }
}

bool MakeFifo(const QString& path) {
    return ::mkfifo(QFile::encodeName(path).constData(), 0666) == 0;
}

// A listening socket bound to path, open as long as the returned descriptor.
int MakeSocket(const QString& path) {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // At most one byte less than sun_path holds is copied, so a zero set above still ends the
    // name.
    std::memcpy(address.sun_path, name.constData(),
                std::min<std::size_t>(std::size_t(name.size()), sizeof address.sun_path - 1));
    // bind creates the socket file at path. Closing the descriptor does not remove the file; it
    // goes with the test's folder.
    if (socket >= 0 &&
        ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return socket;
    ::close(socket);
    return -1;
}

// Where the manifest goes and what lies around it: an install folder holding the manifest path,
// and a folder elsewhere with a victim file that no link may lead the writer to, and the file a
// permitted link leads to.
enum class Place {
    RegularFile,
    LinkInFolderWritableByOthers,
    LinkInFolderWritableByGroup,
    LinkInStickyFolder,
    LinkOwnedByAnother,
    LinkInFolderOwnedByAnother,
    DanglingLinkInFolderWritableByOthers,
    // A link is followed when it and its folder belong to root or to the user and no one else may
    // write the folder. The link cases above each break one of these rules; the permitted ones
    // keep them and vary the target.
    PermittedLink,
    PermittedRelativeLink,
    PermittedDanglingLink,
    LinkBehindPermittedLink,
    PermittedLinkToReadOnlyFile,
    PermittedLinkToFifo,
    PermittedLinkToDevice,
    Fifo,
    FifoWithReader,
    Socket,
    Device,
    Folder,
    ReadOnlyFile,
    ReadOnlyFolder,
    ReadOnlyFolderWithWritableFile,
};

// The monitor's environment with no display but the given one (none when empty).
QProcessEnvironment EnvironmentWithDisplay(const QString& display) {
    // Each of the three names could give the toolkit a screen, so they are taken out of the copy;
    // the rest, such as PATH, stays.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(name);
    if (!display.isEmpty())
        environment.insert("DISPLAY", display);
    return environment;
}

// A virtual X display of its own, for the few tests that must get past the about box of the real
// monitor: a key press closes it, as an operator would.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int numberPipe[2];
        if (::pipe(numberPipe) != 0)
            return;
        // With -displayfd, Xvfb picks a free display itself and writes its number and a newline to
        // the pipe. This side's copy of the write end is closed after the start, so that read
        // reports the end if the server dies, instead of the loop waiting for its timeout.
        server_.start("Xvfb", {"-displayfd", QString::number(numberPipe[1]), "-nolisten", "tcp",
                               "-screen", "0", "800x600x24"});
        ::close(numberPipe[1]);
        QByteArray number;
        pollfd readable{numberPipe[0], POLLIN, 0};
        // The number may come in pieces, so reading goes on to the newline: "99\n" becomes ":99".
        // A wait of 30 seconds without data, an error or the end of the pipe leaves name empty,
        // which the test checks.
        while (!number.endsWith('\n') && ::poll(&readable, 1, 30000) == 1) {
            char buffer[16];
            const ssize_t got = ::read(numberPipe[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            number.append(buffer, got);
        }
        ::close(numberPipe[0]);
        if (number.endsWith('\n'))
            name = ":" + QString::fromLatin1(number.trimmed());
    }
    ~VirtualDisplay() {
        server_.terminate();
        server_.waitForFinished();
    }

    // Runs xdotool on this display; its output's words.
    QStringList XdoTool(const QStringList& arguments) const {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", name);
        tool.setProcessEnvironment(environment);
        tool.start("xdotool", arguments);
        // Blocks until xdotool ends, for up to 30 seconds. Words are split at spaces only, so a
        // newline stays in the word and the caller has to trim it.
        tool.waitForFinished(30000);
        return QString::fromLocal8Bit(tool.readAllStandardOutput()).split(' ', Qt::SkipEmptyParts);
    }

    QString name;

private:
    QProcess server_;
};

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void writesManifestBesideExecutable();
    void replacesAnyManifest_data();
    void replacesAnyManifest();
    void manifestFailures_data();
    void manifestFailures();
    void manifestPathSafety_data();
    void manifestPathSafety();
    void packageLinkServesItsGroup();
    void applicationErrorNamesKindModuleAndAddress();
    void failedManifestEndsStartUp_data();
    void failedManifestEndsStartUp();
    void othersOnTheManifestDoNotStopTheWrite_data();
    void othersOnTheManifestDoNotStopTheWrite();
    void simultaneousStartsAllWriteAndReadersSeeItWhole();
    void withoutDisplay_data();
    void withoutDisplay();
    void noPortFoundSaysSoOnStandardError();

    void toolkitOptionsAreIgnored();
    void terminationSignalsReleaseThePort_data();
    void terminationSignalsReleaseThePort();

    void applicationErrorBoxHasNoOwner();

private:
    QString manifestPath_;
};

void TestStartup::init() {
    // The path follows the running program, so the tests that use it write beside tst_startup and
    // not beside the monitor.
    manifestPath_ = QString::fromStdString(ManifestFilePath().string());
}

void TestStartup::cleanup() {
    // remove_all, because some tests leave a folder at the path. Given an error_code, it does not
    // throw when the removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(manifestPath_.toStdString(), ignored);
}

void TestStartup::writesManifestBesideExecutable() {
    QCOMPARE(manifestPath_, QCoreApplication::applicationFilePath() + ".manifest");
    WriteManifestFile("test_Orvale", "KESTORA");
    const QByteArray written = ReadAll(manifestPath_);
    QCOMPARE(written, ExpectedManifest());
    // Fixed numbers beside the comparison, so that the expected text cannot change unnoticed
    // together with the writer.
    QCOMPARE(written.size(), 533);
    QCOMPARE(written.count("\r\n"), 22);
}

void TestStartup::replacesAnyManifest_data() {
    QTest::addColumn<QByteArray>("before");
    // Longer than the 533 bytes written, so the old tail would show if the file were not cut.
    QTest::newRow("longer text") << QByteArray(4096, 'x');
    QTest::newRow("shorter text") << QByteArray("<assembly/>");
    QTest::newRow("the same manifest") << ExpectedManifest();
}

void TestStartup::replacesAnyManifest() {
    QFETCH(QByteArray, before);
    QVERIFY(WriteFile(manifestPath_, before));
    WriteManifestFile("test_Orvale", "KESTORA");
    QCOMPARE(ReadAll(manifestPath_), ExpectedManifest());
}

void TestStartup::manifestFailures_data() {
    QTest::addColumn<int>("obstacle");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("folder in the way") << int(Obstacle::FolderInTheWay) << "EFCreateError"
                                       << "Cannot create file \"%1\". Is a directory";
    // The system's text for EAGAIN, the error of a lock that cannot be had at once. The holder
    // keeps its lock throughout, so waiting for it does not help.
    QTest::newRow("held by another writer")
        << int(Obstacle::HeldByAnother) << "EFCreateError"
        << "Cannot create file \"%1\". Resource temporarily unavailable";
    QTest::newRow("disk full") << int(Obstacle::DiskFull) << "EWriteError"
                               << "Stream write error";
}

void TestStartup::manifestFailures() {
    QFETCH(int, obstacle);
    QFETCH(QString, kind);
    QFETCH(QString, message);

    int holder = -1;
    switch (Obstacle(obstacle)) {
    case Obstacle::FolderInTheWay:
        QVERIFY(QDir().mkpath(manifestPath_));
        break;
    case Obstacle::HeldByAnother:
        QVERIFY(WriteFile(manifestPath_, "being written"));
        // A flock lock belongs to the open file, not to the process. A lock taken through this
        // descriptor therefore also keeps out the writer in the same process, which opens the file
        // for itself.
        holder = ::open(manifestPath_.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        QCOMPARE(::flock(holder, LOCK_EX), 0);
        break;
    case Obstacle::DiskFull:
        break;
    default:
        QFAIL("not an in-process case");
    }

    rlimit unlimited{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    // Without this, the write past the limit would end the test program.
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    if (Obstacle(obstacle) == Obstacle::DiskFull) {
        // Just the soft limit is lowered. A lowered hard limit could not be raised again without
        // root, and later tests would be stuck with it.
        const rlimit full{100, unlimited.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &full), 0);
    }
    // The limit is lifted on both ways out before a result is checked: QFAIL and a failed QCOMPARE
    // return at once, and their own output may go to a file that the limit would cut off.
    try {
        WriteManifestFile("test_Orvale", "KESTORA");
        ::setrlimit(RLIMIT_FSIZE, &unlimited);
        QFAIL("no error raised");
    } catch (const EManifestError& error) {
        ::setrlimit(RLIMIT_FSIZE, &unlimited);
        QCOMPARE(QString::fromLatin1(error.Kind()), kind);
        QCOMPARE(QString::fromLocal8Bit(error.what()), message.replace("%1", manifestPath_));
    }
    std::signal(SIGXFSZ, oldSignal);
    if (holder >= 0) {
        // The holder's text is untouched, so the file is not cut before the lock is had. Reading
        // works despite the lock, as flock binds only those who ask for one.
        QCOMPARE(ReadAll(manifestPath_), QByteArray("being written"));
        ::close(holder);
    }
}

void TestStartup::manifestPathSafety_data() {
    QTest::addColumn<int>("place");
    QTest::addColumn<QString>("error");   // empty: written
    QTest::addColumn<QString>("written"); // the file that holds the manifest afterwards
    QTest::addColumn<bool>("rootOnly");

    const QString denied = "Permission denied";
    // The system's text for ENXIO, which Linux gives when a socket, or a FIFO without a reader, is
    // opened for writing without blocking. A FIFO with a reader and the null device would open,
    // yet their rows expect the same error, so the kind of file has to be checked as well.
    const QString notRegular = "No such device or address";
    const QString manifest = "install/orvale-monitor.manifest";
    const QString packaged = "elsewhere/packaged";
    // A row that leaves written empty expects a refusal; the test then checks that packaged, where
    // it is still a plain file, kept its text.
    const auto row = [](const char* name, Place place, const QString& error,
                        const QString& written = {}, bool rootOnly = false) {
        QTest::newRow(name) << int(place) << error << written << rootOnly;
    };
    row("regular file", Place::RegularFile, {}, manifest);
    row("link in a folder writable by others", Place::LinkInFolderWritableByOthers, denied);
    row("link in a folder writable by the group", Place::LinkInFolderWritableByGroup, denied);
    row("link in a sticky shared folder", Place::LinkInStickyFolder, denied);
    row("link owned by another user", Place::LinkOwnedByAnother, denied, {}, true);
    row("link in a folder of another user", Place::LinkInFolderOwnedByAnother, denied, {}, true);
    row("dangling link in a folder writable by others", Place::DanglingLinkInFolderWritableByOthers,
        denied);
    row("permitted link", Place::PermittedLink, {}, packaged);
    row("permitted relative link", Place::PermittedRelativeLink, {}, packaged);
    row("permitted dangling link", Place::PermittedDanglingLink, {}, packaged);
    // The first link is permitted, but the file it names is a link as well, and only one is
    // followed.
    row("link behind a permitted link", Place::LinkBehindPermittedLink,
        "Too many levels of symbolic links");
    // The system itself would let root write such a file. The row runs for root too and expects
    // the same refusal.
    row("permitted link to a read-only file", Place::PermittedLinkToReadOnlyFile, denied);
    row("permitted link to a FIFO", Place::PermittedLinkToFifo, notRegular);
    row("permitted link to a device", Place::PermittedLinkToDevice, notRegular);
    row("FIFO", Place::Fifo, notRegular);
    row("FIFO with a reader", Place::FifoWithReader, notRegular);
    row("socket", Place::Socket, notRegular);
    row("device", Place::Device, notRegular, {}, true);
    row("folder", Place::Folder, "Is a directory");
    row("read-only file", Place::ReadOnlyFile, denied);
    row("read-only folder", Place::ReadOnlyFolder, denied);
    // Writing a file that exists needs no right to change the folder, so this works where a
    // missing manifest in such a folder is refused.
    row("read-only folder, writable file", Place::ReadOnlyFolderWithWritableFile, {}, manifest);
}

// Each case must end at once: a FIFO that blocked would hang the test.
void TestStartup::manifestPathSafety() {
    QFETCH(int, place);
    QFETCH(QString, error);
    QFETCH(QString, written);
    QFETCH(bool, rootOnly);
    if (rootOnly && !RunningAsRoot)
        QSKIP("only root can give files away or make device nodes");

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir folder(root.path());
    QVERIFY(folder.mkdir("install") && folder.mkdir("elsewhere"));
    const QString install = folder.filePath("install");
    const QString manifest = folder.filePath("install/orvale-monitor.manifest");
    const QString victim = folder.filePath("elsewhere/victim");
    const QString packaged = folder.filePath("elsewhere/packaged");
    QVERIFY(WriteFile(victim, "precious"));
    QVERIFY(WriteFile(packaged, "old"));
    const auto setMode = [](const QString& path, mode_t mode) {
        return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    };
    // mkdir follows the umask, and one of 002 would leave the folder writable by its group. That
    // alone gets a link refused, so the mode is set here for the cases that expect it to be
    // followed.
    QVERIFY(setMode(install, 0755));

    int reader = -1;
    int socket = -1;
    switch (Place(place)) {
    case Place::RegularFile:
        QVERIFY(WriteFile(manifest, QByteArray(4096, 'x')));
        break;
    case Place::LinkInFolderWritableByOthers:
        // Others may write the folder but its group may not, so this case cannot pass on the
        // strength of the group's rule.
        QVERIFY(QFile::link(victim, manifest) && setMode(install, 0757));
        break;
    case Place::LinkInFolderWritableByGroup:
        QVERIFY(QFile::link(victim, manifest) && setMode(install, 0775));
        break;
    case Place::LinkInStickyFolder:
        // The mode /tmp usually has. The sticky bit keeps others from removing or renaming the
        // link, yet a link in such a folder is refused all the same.
        QVERIFY(QFile::link(victim, manifest) && setMode(install, 01777));
        break;
    case Place::LinkOwnedByAnother:
        QVERIFY(QFile::link(victim, manifest));
        // lchown changes the link itself; chown would follow it and give the victim away instead.
        QCOMPARE(::lchown(QFile::encodeName(manifest).constData(), Nobody, NoGroup), 0);
        break;
    case Place::LinkInFolderOwnedByAnother:
        QVERIFY(QFile::link(victim, manifest));
        QCOMPARE(::chown(QFile::encodeName(install).constData(), Nobody, NoGroup), 0);
        break;
    case Place::DanglingLinkInFolderWritableByOthers:
        QVERIFY(QFile::link(folder.filePath("elsewhere/planted"), manifest));
        QVERIFY(setMode(install, 0777));
        break;
    case Place::PermittedLink:
        QVERIFY(QFile::link(packaged, manifest));
        break;
    case Place::PermittedRelativeLink:
        // The target is stored as written and counts from the link's folder, so it leads from
        // install to elsewhere/packaged whatever the current folder is.
        QCOMPARE(::symlink("../elsewhere/packaged", QFile::encodeName(manifest).constData()), 0);
        break;
    case Place::PermittedDanglingLink:
        // The link keeps a name with no file behind it, so writing through it has to create that
        // file.
        QVERIFY(QFile::remove(packaged) && QFile::link(packaged, manifest));
        break;
    case Place::LinkBehindPermittedLink:
        QVERIFY(QFile::remove(packaged) && QFile::link(victim, packaged));
        QVERIFY(QFile::link(packaged, manifest));
        break;
    case Place::PermittedLinkToReadOnlyFile:
        QVERIFY(setMode(packaged, 0444) && QFile::link(packaged, manifest));
        break;
    case Place::PermittedLinkToFifo:
        QVERIFY(QFile::remove(packaged) && MakeFifo(packaged) && QFile::link(packaged, manifest));
        break;
    case Place::PermittedLinkToDevice:
        QVERIFY(QFile::link("/dev/null", manifest));
        break;
    case Place::Fifo:
        QVERIFY(MakeFifo(manifest));
        break;
    case Place::FifoWithReader:
        QVERIFY(MakeFifo(manifest));
        // O_NONBLOCK lets the reader open with no writer there. With a reader in place a writer's
        // open would succeed, so this case is refused for the kind of file alone.
        reader = ::open(QFile::encodeName(manifest).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        break;
    case Place::Socket:
        socket = MakeSocket(manifest);
        QVERIFY(socket >= 0);
        break;
    case Place::Device:
        // Character device 1, 3 is the null device on Linux. Making a device node needs root,
        // hence rootOnly in its row.
        QCOMPARE(::mknod(QFile::encodeName(manifest).constData(), S_IFCHR | 0666, ::makedev(1, 3)),
                 0);
        break;
    case Place::Folder:
        QVERIFY(folder.mkdir("install/orvale-monitor.manifest"));
        break;
    case Place::ReadOnlyFile:
        QVERIFY(WriteFile(manifest, "old"));
        QVERIFY(setMode(manifest, 0444));
        break;
    case Place::ReadOnlyFolder:
        QVERIFY(setMode(install, 0555));
        break;
    case Place::ReadOnlyFolderWithWritableFile:
        QVERIFY(WriteFile(manifest, "old"));
        QVERIFY(setMode(install, 0555));
        break;
    }
    const QStringList elsewhereBefore = QDir(folder.filePath("elsewhere")).entryList(QDir::System);

    const QByteArray raised = WriteManifestAt(manifest);
    // Lets QTemporaryDir clear the folder, and comes ahead of the checks because they return when
    // they fail.
    setMode(install, 0755);
    if (reader >= 0)
        ::close(reader);
    if (socket >= 0)
        ::close(socket);

    if (error.isEmpty())
        QCOMPARE(raised, QByteArray());
    else
        QCOMPARE(QString::fromLocal8Bit(raised),
                 QStringLiteral("Cannot create file \"%1\". %2").arg(manifest, error));
    QCOMPARE(ReadAll(victim), QByteArray("precious"));
    if (!written.isEmpty()) {
        QCOMPARE(ReadAll(folder.filePath(written)), ExpectedManifest());
    } else {
        QCOMPARE(QDir(folder.filePath("elsewhere")).entryList(QDir::System), elsewhereBefore);
        // Some cases turn packaged into a link or a FIFO, and reading a FIFO that has no writer
        // would block.
        if (QFileInfo(packaged).isFile() && !QFileInfo(packaged).isSymLink())
            QCOMPARE(ReadAll(packaged), QByteArray("old"));
    }
}

// As the package installs it: a root-owned link in a root-owned folder leads to a file that the
// members of its group may write. A member who is not root writes through it.
void TestStartup::packageLinkServesItsGroup() {
    if (!RunningAsRoot)
        QSKIP("needs root to hand the file to a group");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir folder(root.path());
    QVERIFY(folder.mkdir("lib") && folder.mkdir("var"));
    const QString shared = folder.filePath("var/orvale-monitor.manifest");
    const QString manifest = folder.filePath("lib/orvale-monitor.manifest");
    QVERIFY(WriteFile(shared, "old"));
    // QTemporaryDir makes its folder for the owner alone, so nobody could not get through to the
    // link.
    QCOMPARE(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    QCOMPARE(::chown(QFile::encodeName(shared).constData(), 0, NoGroup), 0);
    // Set by chmod because the umask may have taken the group's write bit off when the file was
    // made.
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 0664), 0);
    QVERIFY(QFile::link(shared, manifest));

    QCOMPARE(RunAsNobody([&] { return WriteManifestAt(manifest); }), QByteArray());
    QCOMPARE(ReadAll(shared), ExpectedManifest());
    // Still a link, so the text went through it and no file was put in its place.
    QVERIFY(QFileInfo(manifest).isSymLink());
}

void TestStartup::applicationErrorNamesKindModuleAndAddress() {
    QVERIFY(QDir().mkpath(manifestPath_));
    try {
        WriteManifestFile("test_Orvale", "KESTORA");
        QFAIL("no error raised");
    } catch (const EFCreateError& error) {
        const QStringList lines = ApplicationErrorText(error).split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY2(QRegularExpression(
                     R"(^Exception EFCreateError in module tst_startup at [0-9A-F]{8}\.$)")
                     .match(lines[0])
                     .hasMatch(),
                 qPrintable(lines[0]));
        QVERIFY(error.CodeAddress() != 0);
        // The error's own text has no full stop, as manifestFailures shows; ApplicationErrorText
        // adds it.
        QCOMPARE(lines[1],
                 QStringLiteral("Cannot create file \"%1\". Is a directory.").arg(manifestPath_));
    }
}

void TestStartup::failedManifestEndsStartUp_data() {
    QTest::addColumn<int>("obstacle");
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<QString>("display"); // empty: none at all
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("fix"); // the line after the box's text; empty: none
    const QString denied = "Cannot create file \"%1\". Permission denied.";
    const QString notRegular = "Cannot create file \"%1\". No such device or address.";
    const QString writeError = "Stream write error.";
    // The same failure for every user, root included.
    for (const bool asNobody : {false, true}) {
        // The user is part of the row's name, so the four calls below give eight rows with names
        // of their own.
        const char* user = asNobody ? "nobody" : "the test's user";
        const auto row = [&](const char* what, Obstacle obstacle, const char* kind,
                             const QString& message) {
            QTest::addRow("%s, as %s", what, user)
                << int(obstacle) << asNobody << QString() << kind << message << QString();
        };
        row("read-only manifest file", Obstacle::ReadOnlyFile, "EFCreateError", denied);
        row("read-only folder", Obstacle::ReadOnlyFolder, "EFCreateError", denied);
        row("disk full", Obstacle::DiskFull, "EWriteError", writeError);
        row("FIFO", Obstacle::Fifo, "EFCreateError", notRegular);
    }
    QTest::newRow("read-only manifest file, display unreachable")
        << int(Obstacle::ReadOnlyFile) << false << ":59999"
        << "EFCreateError" << denied << QString();
    // As the package installs it, for a user whose session is not yet in the group.
    const QString groupFix = "orvale-monitor: %1: permission denied: the user is not in the group "
                             "dialout (fix: sudo usermod -aG dialout $USER, then log in again)";
    QTest::newRow("manifest only dialout may write, as nobody")
        << int(Obstacle::FileOfAGroup) << true << QString() << "EFCreateError" << denied
        << groupFix;
    QTest::newRow("folder only dialout may write, as nobody")
        << int(Obstacle::FolderOfAGroup) << true << QString() << "EFCreateError" << denied
        << groupFix;
}

// The real executable, copied into a folder of its own: it must end with exit code 1 before
// the application object exists, with the text on standard error. Started without a display, a
// window or an about box would make the toolkit abort the process instead; with a display that
// cannot be reached, the error box is given up, but not the exit code.
void TestStartup::failedManifestEndsStartUp() {
    QFETCH(int, obstacle);
    QFETCH(bool, asNobody);
    QFETCH(QString, display);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QFETCH(QString, fix);
    if (asNobody && !RunningAsRoot)
        QSKIP("only root can start a process as nobody");
    const group* dialout = ::getgrnam("dialout");
    if (!fix.isEmpty() && dialout == nullptr)
        QSKIP("needs the group dialout");
    // ":59999" without its colon gives /tmp/.X11-unix/X59999, the socket that an X server with
    // that number would have.
    if (!display.isEmpty() && QFileInfo::exists("/tmp/.X11-unix/X" + display.mid(1)))
        QSKIP("that display runs here");

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString executable = folder.filePath("orvale-monitor");
    const QString manifest = executable + ".manifest";
    // The manifest's path follows the executable, so a copy in a fresh folder gets a manifest of
    // its own and the folder of the built program stays as it is.
    QVERIFY(QFile::copy(ORVALE_MONITOR_PATH, executable));
    const auto everyoneRuns = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                              QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                              QFile::ExeOther;
    QVERIFY(QFile::setPermissions(executable, everyoneRuns));
    QVERIFY(QFile::setPermissions(folder.path(), everyoneRuns));
    switch (Obstacle(obstacle)) {
    case Obstacle::ReadOnlyFile:
        QVERIFY(WriteFile(manifest, "old"));
        QVERIFY(QFile::setPermissions(manifest, QFile::ReadOwner | QFile::ReadOther));
        break;
    case Obstacle::ReadOnlyFolder:
        QVERIFY(QFile::setPermissions(folder.path(), everyoneRuns & ~QFile::WriteOwner));
        break;
    case Obstacle::DiskFull:
        QVERIFY(WriteFile(manifest, "old"));
        // Writable for everyone, so that opening works as nobody too and the failure comes from
        // the write itself.
        QVERIFY(QFile::setPermissions(manifest, QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ReadOther | QFile::WriteOther));
        break;
    case Obstacle::Fifo:
        QVERIFY(MakeFifo(manifest));
        break;
    case Obstacle::FileOfAGroup:
        // The rows with this obstacle run as nobody and are skipped without root, so the test may
        // set the group here.
        QVERIFY(WriteFile(manifest, "old"));
        QCOMPARE(::chown(QFile::encodeName(manifest).constData(), 0, dialout->gr_gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(manifest).constData(), 0664), 0);
        break;
    case Obstacle::FolderOfAGroup:
        QCOMPARE(::chown(QFile::encodeName(folder.path()).constData(), 0, dialout->gr_gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(folder.path()).constData(), 0775), 0);
        break;
    default:
        QFAIL("not a process case");
    }

    QProcess monitor;
    monitor.setProcessEnvironment(EnvironmentWithDisplay(display));
    const bool diskFull = Obstacle(obstacle) == Obstacle::DiskFull;
    // Runs in the child between fork and exec. The limit comes first, since setting its hard part
    // to unlimited may need the root rights that DropToNobody gives up.
    monitor.setChildProcessModifier([asNobody, diskFull] {
        if (diskFull)
            LimitFileSize();
        if (asNobody && !DropToNobody())
            ::_exit(99);
    });
    monitor.start(executable, {});
    QVERIFY(monitor.waitForFinished(30000));
    // Lets the folder be removed even if a check below returns early.
    QFile::setPermissions(folder.path(), everyoneRuns);

    QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(monitor.exitCode(), 1);
    const QStringList lines =
        QString::fromLocal8Bit(monitor.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    // With a display that cannot be reached the toolkit may add lines of its own, so the exact
    // count is checked just for the rows without one.
    if (display.isEmpty())
        QCOMPARE(lines.size(), fix.isEmpty() ? 2 : 3);
    QVERIFY(lines.size() >= 2);
    QVERIFY2(QRegularExpression(QStringLiteral("^Exception %1 in module orvale-monitor at "
                                               "[0-9A-F]{8}\\.$")
                                    .arg(kind))
                 .match(lines[0])
                 .hasMatch(),
             qPrintable(lines[0]));
    QCOMPARE(lines[1], message.replace("%1", manifest));
    if (!fix.isEmpty())
        QCOMPARE(lines[2], fix.arg(manifest));
    if (Obstacle(obstacle) == Obstacle::ReadOnlyFile)
        QCOMPARE(ReadAll(manifest), QByteArray("old"));
}

void TestStartup::othersOnTheManifestDoNotStopTheWrite_data() {
    QTest::addColumn<int>("lock");
    QTest::addColumn<bool>("letGo"); // within the wait
    // manifestFailures shows the other side: a writer that keeps its exclusive lock does stop the
    // write.
    QTest::newRow("a reader that keeps its shared lock") << LOCK_SH << false;
    QTest::newRow("a writer that finishes within the wait") << LOCK_EX << true;
}

// Anyone who may read the installed manifest may also lock it for reading, for as long as they
// like: that must not keep the monitor from starting.
void TestStartup::othersOnTheManifestDoNotStopTheWrite() {
    QFETCH(int, lock);
    QFETCH(bool, letGo);
    QVERIFY(WriteFile(manifestPath_, "old"));
    // flock does not ask for write access, so a descriptor opened for reading can take even the
    // exclusive lock on a local file.
    const int other = ::open(QFile::encodeName(manifestPath_).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(other >= 0);
    QCOMPARE(::flock(other, lock), 0);
    std::thread release;
    if (letGo)
        release = std::thread([other] {
            // A quarter of the writer's wait, which leaves it time to get the lock and write.
            std::this_thread::sleep_for(ManifestWriterWait / 4);
            ::flock(other, LOCK_UN);
        });
    const QByteArray raised = WriteManifestAt(manifestPath_);
    // Joined before the descriptor is closed, as the thread still unlocks it, and before the
    // checks, since destroying a thread object that was not joined ends the program.
    if (release.joinable())
        release.join();
    ::close(other);
    QCOMPARE(raised, QByteArray());
    QCOMPARE(ReadAll(manifestPath_), ExpectedManifest());
}

// Monitors started together, as a desktop session may restore them, all start; a reader that
// locks the manifest meanwhile finds it whole every time.
void TestStartup::simultaneousStartsAllWriteAndReadersSeeItWhole() {
    constexpr int Starts = 4;
    constexpr int WritesEach = 100;
    // The file has to be whole before the first start, as the reading loop may get in ahead of the
    // children.
    QVERIFY(WriteFile(manifestPath_, ExpectedManifest()));
    QList<pid_t> starts;
    for (int i = 0; i < Starts; ++i) {
        // Each child runs the writer itself, without exec, and leaves by _exit, so it neither goes
        // on with the test nor flushes output copied from the parent. Its exit code is 0 if none
        // of its 100 writes failed.
        const pid_t child = ::fork();
        if (child == 0) {
            int failed = 0;
            for (int n = 0; n < WritesEach; ++n)
                failed += WriteManifestAt(manifestPath_).isEmpty() ? 0 : 1;
            ::_exit(failed == 0 ? 0 : 1);
        }
        QVERIFY(child > 0);
        starts.append(child);
    }
    int reads = 0;
    int broken = 0;
    QList<int> ends(Starts, -1); // each start's wait status once it ended
    while (ends.contains(-1)) {
        QFile reader(manifestPath_);
        QVERIFY(reader.open(QIODevice::ReadOnly));
        // Waits while a writer holds the file, then keeps writers out until the reader is closed.
        // A manifest cut short would thus be seen if a writer changed it without holding the lock.
        QCOMPARE(::flock(reader.handle(), LOCK_SH), 0);
        broken += reader.readAll() == ExpectedManifest() ? 0 : 1;
        ++reads;
        reader.close();
        for (int i = 0; i < Starts; ++i) {
            // waitpid with WNOHANG returns 0 while the child runs, and -1 then keeps that child in
            // the loop. A child that ends well stores 0, which is a result and no longer counts as
            // running.
            if (ends[i] == -1 && ::waitpid(starts[i], &ends[i], WNOHANG) != starts[i])
                ends[i] = -1;
        }
    }
    for (const int end : ends)
        QVERIFY2(WIFEXITED(end) && WEXITSTATUS(end) == 0, "a start could not write");
    QVERIFY2(broken == 0,
             qPrintable(QStringLiteral("%1 of %2 reads broken").arg(broken).arg(reads)));
    QCOMPARE(ReadAll(manifestPath_), ExpectedManifest());
}

void TestStartup::withoutDisplay_data() {
    QTest::addColumn<QString>("display"); // empty: not set
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // how standard output begins
    QTest::addColumn<QString>("error");
    const QString advice = "start it from a desktop session, or in a virtual display with "
                           "'xvfb-run orvale-monitor'\n";
    QTest::newRow("DISPLAY not set")
        << QString() << QStringList() << 1 << QString()
        << "orvale-monitor: no display to show the window on (DISPLAY is not set, as over SSH): " +
               advice;
    QTest::newRow("display unreachable")
        << ":59999" << QStringList() << 1 << QString()
        << "orvale-monitor: the display :59999 (DISPLAY) cannot be reached: " + advice;
    QTest::newRow("--version") << QString() << QStringList{"--version"} << 0
                               << "orvale-monitor 1.0.0.0\n"
                               << QString();
    QTest::newRow("-v") << QString() << QStringList{"-v"} << 0 << "orvale-monitor 1.0.0.0\n"
                        << QString();
    QTest::newRow("--help") << QString() << QStringList{"--help"} << 0
                            << "Usage: orvale-monitor [--help | --version]\n"
                            << QString();
    // The help option is found behind options meant for the toolkit, and nothing is said about
    // those on standard error.
    QTest::newRow("-h among options the window ignores")
        << QString() << QStringList{"-platform", "xcb", "-h"} << 0
        << "Usage: orvale-monitor [--help | --version]\n"
        << QString();
}

// Over SSH or on a console, the toolkit would abort the process with advice to reinstall.
void TestStartup::withoutDisplay() {
    QFETCH(QString, display);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, error);
    if (!display.isEmpty() && QFileInfo::exists("/tmp/.X11-unix/X" + display.mid(1)))
        QSKIP("that display runs here");

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString executable = folder.filePath("orvale-monitor");
    QVERIFY(QFile::copy(ORVALE_MONITOR_PATH, executable));
    const TemporaryPortMap noPorts;
    QVERIFY(noPorts.IsValid());
    QProcess monitor;
    monitor.setProcessEnvironment(EnvironmentWithDisplay(display));
    monitor.start(executable, arguments);
    QVERIFY(monitor.waitForFinished(30000));

    QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(monitor.exitCode(), exitCode);
    const QString said = QString::fromLocal8Bit(monitor.readAllStandardOutput());
    // The beginning is enough here, since the help may go on after its first line; standard error
    // has to match in full.
    QVERIFY2(said.startsWith(out), qPrintable(said));
    QCOMPARE(QString::fromLocal8Bit(monitor.readAllStandardError()), error);
    // Asking for help or the version needs no right to write the manifest.
    QCOMPARE(QFileInfo::exists(executable + ".manifest"), exitCode != 0);
}

// With no COM name to open, the selector stays empty and opening that fails: the line on
// standard error says so instead of naming an empty port and device.
void TestStartup::noPortFoundSaysSoOnStandardError() {
    const TemporaryPortMap noPorts;
    QVERIFY(noPorts.IsValid());
    // Without it the boxes that TForm1 shows would wait for someone to close them. It keeps what
    // it closed, in order, in seen.
    ModalBoxCloser closer;
    StandardErrorCapture standardError;
    { const TForm1 form; }
    const QString said = standardError.Text();
    QCOMPARE(closer.seen.size(), 2);
    QCOMPARE(closer.seen[1].text, QStringLiteral("Ошибка открытия порта."));
    QCOMPARE(said, QStringLiteral("tst_startup: no port named, nothing to open ('orvale ports' "
                                  "tells what COM1 to COM14 open)\n"));
}

// Started with an option that the toolkit would act on (a platform that cannot start here),
// the monitor still comes up on the platform its environment names.
void TestStartup::toolkitOptionsAreIgnored() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString executable = folder.filePath("orvale-monitor");
    QVERIFY(QFile::copy(ORVALE_MONITOR_PATH, executable));
    QVERIFY(QFile::setPermissions(executable, QFile::ReadOwner | QFile::ExeOwner));

    const TemporaryPortMap noPorts;
    QVERIFY(noPorts.IsValid());
    QProcess monitor;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The environment asks for one platform and the command line for another, so the plugin that
    // gets loaded shows which of the two counted.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(display);
    monitor.setProcessEnvironment(environment);
    monitor.start(executable, {"-platform", "xcb"});
    QVERIFY(monitor.waitForStarted());
    // Linux lists there the libraries a process has mapped, so the platform plugin in use can be
    // told from outside.
    const QString maps = QStringLiteral("/proc/%1/maps").arg(monitor.processId());
    // Tried again until the plugin is loaded. Before that, the absence of the other plugin checked
    // next would prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(ReadAll(maps).contains("libqoffscreen.so"), 30000);
    QVERIFY(!ReadAll(maps).contains("libqxcb.so"));
    QCOMPARE(monitor.state(), QProcess::Running);
    monitor.kill();
    monitor.waitForFinished();
    QCOMPARE(ReadAll(executable + ".manifest").size(), 533);
}

void TestStartup::applicationErrorBoxHasNoOwner() {
    ModalBoxCloser closer;
    ShowApplicationError("Exception EWriteError in module m at 00001234.\nStream write error.");
    QCOMPARE(closer.seen.size(), 1);
    QCOMPARE(closer.seen[0].title, QStringLiteral("Application Error"));
    QCOMPARE(closer.seen[0].text,
             QStringLiteral("Exception EWriteError in module m at 00001234.\nStream write error."));
    QCOMPARE(closer.seen[0].icon, QMessageBox::Critical);
    QVERIFY(closer.seen[0].owner.isNull());
}

void TestStartup::terminationSignalsReleaseThePort_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

// Ended by a signal while a port is open, the monitor first closes it: its lock file is gone.
// It still ends by that signal, as its parent expects.
void TestStartup::terminationSignalsReleaseThePort() {
    QFETCH(int, signal);
    if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
        QStandardPaths::findExecutable("xdotool").isEmpty())
        QSKIP("needs Xvfb and xdotool to get past the about box");
    const VirtualDisplay display;
    QVERIFY(!display.name.isEmpty());
    SensorTerminal sensor;
    // Makes COM1 lead to the sensor's terminal, so that the monitor has a port to open and lock.
    const TemporaryPortMap ports({{1, sensor.SlavePath()}});
    QVERIFY(ports.IsValid());
    const QString locks = ports.ScratchFolder() + "/locks";
    QVERIFY(QDir().mkpath(locks));
    const QString lock = locks + "/" + orvale::LockFileName(sensor.SlavePath());
    QTemporaryDir folder;
    const QString executable = folder.filePath("orvale-monitor");
    QVERIFY(QFile::copy(ORVALE_MONITOR_PATH, executable));

    QProcess monitor;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display.name);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    // The locks go to a folder of the test's own, where the file's name is known from the device's
    // path.
    environment.insert("ORVALE_LOCK_DIR", locks);
    monitor.setProcessEnvironment(environment);
    // An ignored signal stays ignored through exec, and nohup ignores SIGHUP. In a test run under
    // it, the monitor would otherwise start with that signal ignored.
    monitor.setChildProcessModifier([signal] { std::signal(signal, SIG_DFL); }); // not nohup's
    monitor.start(executable, {});
    // With --sync xdotool waits until a window of that name is there, so the key is not sent too
    // early.
    const QStringList aboutBox = display.XdoTool({"search", "--sync", "--name", "О программе..."});
    QVERIFY(!aboutBox.isEmpty());
    // No window manager is started on this display to give the box the keyboard, so the focus is
    // set before the key is sent.
    display.XdoTool({"windowfocus", "--sync", aboutBox.first().trimmed()});
    display.XdoTool({"key", "Return"});
    // The lock file is there once the port is open, so the signal below arrives while there is
    // something to release.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(lock), 30000);

    QCOMPARE(::kill(pid_t(monitor.processId()), signal), 0);
    QVERIFY(monitor.waitForFinished(30000));
    // On Unix QProcess reports an end by a signal as CrashExit, with the signal's number as the
    // exit code. A monitor that closed its port and then simply exited would show NormalExit.
    QCOMPARE(monitor.exitStatus(), QProcess::CrashExit);
    QCOMPARE(monitor.exitCode(), signal);
    QVERIFY(!QFileInfo::exists(lock));
}

// Creates a full application object with widgets, which TForm1 and the message boxes need.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
