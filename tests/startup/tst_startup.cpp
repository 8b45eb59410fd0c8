#include "AboutBox.h"
#include "ApplicationError.h"
#include "ErrorBox.h"
#include "ManifestFile.h"
#include "ModalBoxes.h"
#include "TemporaryPortMap.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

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
    for (const QByteArray& line : lines)
        text += line + "\r\n";
    return text;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

// What stands in the manifest's way, set up beside an executable in `folder`.
enum class Obstacle { ReadOnlyFile, ReadOnlyFolder, FolderInTheWay, DiskFull, HeldByAnother };

// Root writes through every permission bit: a child started by root runs as nobody instead.
void RunAsNobodyWhenRoot() {
    if (::geteuid() != 0)
        return;
    const gid_t nogroup = 65534;
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0)
        ::_exit(99);
}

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
    void applicationErrorNamesKindModuleAndAddress();
    void failedManifestEndsStartUp_data();
    void failedManifestEndsStartUp();

    void toolkitOptionsAreIgnored();

    void fullStopRule_data();
    void fullStopRule();
    void errorBoxShowsMessageUnderApplicationTitle();
    void applicationErrorBoxHasNoOwner();
    void aboutBox();

private:
    QString manifestPath;
};

void TestStartup::init() {
    manifestPath = QString::fromStdString(ManifestFilePath().string());
}

void TestStartup::cleanup() {
    std::error_code ignored;
    std::filesystem::remove_all(manifestPath.toStdString(), ignored);
}

void TestStartup::writesManifestBesideExecutable() {
    QCOMPARE(manifestPath, QCoreApplication::applicationFilePath() + ".manifest");
    WriteManifestFile("test_Orvale", "KESTORA");
    const QByteArray written = ReadAll(manifestPath);
    QCOMPARE(written, ExpectedManifest());
    QCOMPARE(written.size(), 533);
    QCOMPARE(written.count("\r\n"), 22);
}

void TestStartup::replacesAnyManifest_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::newRow("longer text") << QByteArray(4096, 'x');
    QTest::newRow("shorter text") << QByteArray("<assembly/>");
    QTest::newRow("the same manifest") << ExpectedManifest();
}

void TestStartup::replacesAnyManifest() {
    QFETCH(QByteArray, before);
    WriteFile(manifestPath, before);
    WriteManifestFile("test_Orvale", "KESTORA");
    QCOMPARE(ReadAll(manifestPath), ExpectedManifest());
}

void TestStartup::manifestFailures_data() {
    QTest::addColumn<int>("obstacle");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("folder in the way") << int(Obstacle::FolderInTheWay) << "EFCreateError"
                                       << "Cannot create file \"%1\". Is a directory";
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
        QVERIFY(QDir().mkpath(manifestPath));
        break;
    case Obstacle::HeldByAnother:
        WriteFile(manifestPath, "being written");
        holder = ::open(manifestPath.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(holder >= 0);
        QCOMPARE(::flock(holder, LOCK_EX), 0);
        break;
    case Obstacle::DiskFull:
        QVERIFY(QFile::link("/dev/full", manifestPath));
        break;
    default:
        QFAIL("not an in-process case");
    }

    try {
        WriteManifestFile("test_Orvale", "KESTORA");
        QFAIL("no error raised");
    } catch (const EManifestError& error) {
        QCOMPARE(QString::fromLatin1(error.Kind()), kind);
        QCOMPARE(QString::fromLocal8Bit(error.what()), message.replace("%1", manifestPath));
    }
    if (holder >= 0) {
        QCOMPARE(ReadAll(manifestPath), QByteArray("being written"));
        ::close(holder);
    }
}

void TestStartup::applicationErrorNamesKindModuleAndAddress() {
    QVERIFY(QDir().mkpath(manifestPath));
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
        QCOMPARE(lines[1],
                 QStringLiteral("Cannot create file \"%1\". Is a directory.").arg(manifestPath));
    }
}

void TestStartup::failedManifestEndsStartUp_data() {
    QTest::addColumn<int>("obstacle");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    const QString denied = "Cannot create file \"%1\". Permission denied.";
    QTest::newRow("read-only manifest file")
        << int(Obstacle::ReadOnlyFile) << "EFCreateError" << denied;
    QTest::newRow("read-only folder") << int(Obstacle::ReadOnlyFolder) << "EFCreateError" << denied;
    QTest::newRow("disk full") << int(Obstacle::DiskFull) << "EWriteError"
                               << "Stream write error.";
}

// The real executable, copied into a folder of its own: it must end with exit code 1 before
// the application object exists. Started without a display, a window or an about box would make
// the toolkit abort the process instead.
void TestStartup::failedManifestEndsStartUp() {
    QFETCH(int, obstacle);
    QFETCH(QString, kind);
    QFETCH(QString, message);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString executable = folder.filePath("orvale-monitor");
    const QString manifest = executable + ".manifest";
    QVERIFY(QFile::copy(ORVALE_MONITOR_PATH, executable));
    const auto everyoneRuns = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                              QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                              QFile::ExeOther;
    QVERIFY(QFile::setPermissions(executable, everyoneRuns));
    QVERIFY(QFile::setPermissions(folder.path(), everyoneRuns));
    switch (Obstacle(obstacle)) {
    case Obstacle::ReadOnlyFile:
        WriteFile(manifest, "old");
        QVERIFY(QFile::setPermissions(manifest, QFile::ReadOwner | QFile::ReadOther));
        break;
    case Obstacle::ReadOnlyFolder:
        QVERIFY(QFile::setPermissions(folder.path(), everyoneRuns & ~QFile::WriteOwner));
        break;
    case Obstacle::DiskFull:
        QVERIFY(QFile::link("/dev/full", manifest));
        break;
    default:
        QFAIL("not a process case");
    }

    QProcess monitor;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* display : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(display);
    monitor.setProcessEnvironment(environment);
    monitor.setChildProcessModifier(RunAsNobodyWhenRoot);
    monitor.start(executable, {});
    QVERIFY(monitor.waitForFinished(30000));
    QFile::setPermissions(folder.path(), everyoneRuns);

    QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(monitor.exitCode(), 1);
    const QStringList lines =
        QString::fromLocal8Bit(monitor.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(QRegularExpression(QStringLiteral("^Exception %1 in module orvale-monitor at "
                                               "[0-9A-F]{8}\\.$")
                                    .arg(kind))
                 .match(lines[0])
                 .hasMatch(),
             qPrintable(lines[0]));
    QCOMPARE(lines[1], message.replace("%1", manifest));
    if (Obstacle(obstacle) == Obstacle::ReadOnlyFile)
        QCOMPARE(ReadAll(manifest), QByteArray("old"));
}

// Started with an option that the toolkit would act on (a platform that cannot start here),
// the monitor still comes up on the platform its environment names and waits at the about box.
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
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(display);
    monitor.setProcessEnvironment(environment);
    monitor.start(executable, {"-platform", "xcb"});
    QVERIFY(monitor.waitForStarted());
    QVERIFY2(!monitor.waitForFinished(3000), monitor.readAllStandardError().constData());
    monitor.kill();
    monitor.waitForFinished();
    QCOMPARE(ReadAll(executable + ".manifest").size(), 533);
}

void TestStartup::fullStopRule_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ends in a letter") << "Ошибка открытия порта"
                                      << "Ошибка открытия порта.";
    QTest::newRow("ends in a blank") << "Неверный указатель. "
                                     << "Неверный указатель. ";
    QTest::newRow("ends in a full stop") << "Stream write error."
                                         << "Stream write error.";
    QTest::newRow("ends in a digit") << "COM5"
                                     << "COM5.";
    QTest::newRow("ends in a slash, just above") << "/dev/"
                                                 << "/dev/.";
    QTest::newRow("ends in a comma, just below") << "a,"
                                                 << "a,";
    QTest::newRow("empty") << ""
                           << "";
}

void TestStartup::fullStopRule() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(WithFullStop(message), shown);
}

void TestStartup::errorBoxShowsMessageUnderApplicationTitle() {
    QWidget owner;
    ModalBoxCloser closer;
    ShowErrorBox(&owner, "Ошибка открытия порта");
    QCOMPARE(closer.seen.size(), 1);
    QCOMPARE(closer.seen[0].title, QStringLiteral("tst_startup"));
    QCOMPARE(closer.seen[0].text, QStringLiteral("Ошибка открытия порта."));
    QCOMPARE(closer.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(closer.seen[0].buttons, QMessageBox::Ok);
    QCOMPARE(closer.seen[0].owner.data(), &owner);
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

void TestStartup::aboutBox() {
    QWidget owner;
    ModalBoxCloser closer;
    ShowAboutBox(&owner);
    QCOMPARE(closer.seen.size(), 1);
    QCOMPARE(closer.seen[0].title, QStringLiteral("О программе..."));
    QCOMPARE(closer.seen[0].text, QStringLiteral("Тестовый монитор датчика уровня жидкости Orvale\n"
                                                 "Автор: разработчики orvale-monitor\n") +
                                      QString::fromLatin1(WebAddress));
    QCOMPARE(closer.seen[0].icon, QMessageBox::NoIcon);
    QCOMPARE(closer.seen[0].buttons, QMessageBox::Ok);
    QCOMPARE(closer.seen[0].owner.data(), &owner);
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
