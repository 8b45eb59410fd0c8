/*
 * Makes a throwaway PostgreSQL cluster for a test and runs the server's own programs on it. The
 * constructor checks the installation and the folder, then chains initdb and Start; a step that
 * fails leaves its reason in failure_ and the later ones are skipped. initdb, pg_ctl and psql all
 * go through Run, which starts them as nobody when the test is root and turns a bad end into
 * failure_. running_ tells the destructor whether a server is left to stop.
 */
#include "testing/PostgresServer.h"

#include "testing/AsNobody.h"
#include "testing/ChildSignals.h"
#include "testing/Waiting.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace orvale {

namespace {

const char* const Role = "orvale";

} // namespace

QString PostgresServer::Programs() {
    const QString folder = QStringLiteral("/usr/lib/postgresql/15/bin");
    return QFileInfo(folder + QStringLiteral("/pg_ctl")).isExecutable() ? folder : QString();
}

PostgresServer::PostgresServer(bool durable)
    : durable_(durable) {
    if (Programs().isEmpty()) {
        failure_ = QStringLiteral("postgresql-15 is not installed");
        return;
    }
    if (!folder_.isValid()) {
        failure_ = QStringLiteral("no temporary folder");
        return;
    }
    // The server's user owns the folder its cluster and socket go into.
    if (::geteuid() == 0 &&
        ::chown(QFile::encodeName(folder_.path()).constData(), 65534, 65534) != 0) {
        failure_ = QStringLiteral("cannot give the folder to nobody");
        return;
    }
    if (Run(QStringLiteral("initdb"), {"-D", folder_.path() + "/data", "-U", Role, "--auth=trust",
                                       "-E", "UTF8", "--locale=C", "--no-sync"}))
        Start();
}

// The body runs before folder_ is destroyed, so the server is asked to stop while its data folder
// still exists.
PostgresServer::~PostgresServer() {
    if (running_)
        Stop();
}

bool PostgresServer::Start() {
    running_ =
        Run(QStringLiteral("pg_ctl"),
            {"start", "-w", "-t", "120", "-D", folder_.path() + "/data", "-l",
             folder_.path() + "/server.log", "-o",
             QStringLiteral("-k %1 -c listen_addresses='' -c fsync=off").arg(folder_.path())});
    return running_;
}

bool PostgresServer::Stop() {
    // The fast mode ends open sessions instead of waiting for the clients, so a connection a test
    // left open does not hold up the stop.
    const bool stopped = Run(QStringLiteral("pg_ctl"), {"stop", "-w", "-t", "120", "-m", "fast",
                                                        "-D", folder_.path() + "/data"});
    // A failed stop leaves running_ as it was, so the destructor tries again.
    running_ &= !stopped;
    return stopped;
}

QString PostgresServer::Connection(const QString& database) const {
    return QStringLiteral("host=%1 dbname=%2 user=%3")
        .arg(folder_.path(), database, QString::fromLatin1(Role));
}

bool PostgresServer::CreateDatabase(const QString& name) {
    return !Psql(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(name))
                .isNull();
}

QString PostgresServer::Psql(const QString& database, const QString& sql) {
    QString output;
    if (!Run(QStringLiteral("psql"),
             {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", Connection(database), "-c",
              sql},
             &output))
        return {};
    // SQL without output gives an empty text, not a null one: CreateDatabase tells success from
    // failure by isNull() alone.
    return output.isNull() ? QStringLiteral("") : output;
}

bool PostgresServer::Run(const QString& program, const QStringList& arguments, QString* output) {
    QProcess process;
    ResetSignalsInChild(process, [] {
        if (::geteuid() == 0 && !DropToNobody())
            ::_exit(126);
    });
    process.setWorkingDirectory(folder_.path());
    process.start(Programs() + u'/' + program, arguments);
    // The wait is 15000 * 8 = 120000 ms, the same 120 seconds that pg_ctl gets with -t.
    if (!process.waitForFinished(PatienceMs * 8) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        // A program that outlasted the wait is killed and reaped before its output is read for the
        // message.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        failure_ = QStringLiteral("%1 failed: %2%3")
                       .arg(program, QString::fromUtf8(process.readAllStandardError()),
                            QString::fromUtf8(process.readAllStandardOutput()));
        return false;
    }
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    return true;
}

} // namespace orvale
