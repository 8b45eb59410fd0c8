#include "results/LocalStore.h"

#include "diagnostics/SystemReason.h"
#include "results/Schema.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace {

// SQLite's application_id of this program's stores, "ORVL": a file of another program is told
// apart from a store before anything is written into it.
constexpr int ApplicationId = 0x4f52564c;

// How long a run waits for another program writing into the same store.
constexpr int BusyTimeoutMs = 30'000;

QString ModeText(mode_t mode) {
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QChar(u'0'));
}

// The store's folder is the user's and closed to others: no one else can put another file in
// the store's place between its check and its opening.
void MakeFolder(const QString& folder) {
    const QFileInfo parent(QFileInfo(folder).path());
    if (!parent.isDir() && !QDir().mkpath(parent.filePath()))
        throw StoreError(QStringLiteral("cannot make the folder %1").arg(parent.filePath()));
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        throw StoreError(
            QStringLiteral("cannot make the folder %1: %2").arg(folder, SystemReason(errno)));
    struct stat status {};
    if (::lstat(name.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw StoreError(
            QStringLiteral("%1 is no folder; the results store goes there").arg(folder));
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)))
        throw StoreError(QStringLiteral("the folder %1 is open to other users (mode %2, user %3); "
                                        "the results store goes only into a folder of this "
                                        "user's own that others cannot write into")
                             .arg(folder, ModeText(status.st_mode))
                             .arg(status.st_uid));
}

// The store's file is this user's alone: a regular file (no link to elsewhere), owned by the
// user, readable and writable by that user only. A missing one is made so.
void CheckOrMakeFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    for (;;) {
        struct stat status {};
        if (::lstat(name.constData(), &status) == 0) {
            if (!S_ISREG(status.st_mode))
                throw StoreError(QStringLiteral("%1 is not a plain file; the results store "
                                                "must be one")
                                     .arg(path));
            if (status.st_uid != ::geteuid())
                throw StoreError(QStringLiteral("%1 belongs to user %2, not to this user (%3); "
                                                "the results store must be this user's own")
                                     .arg(path)
                                     .arg(status.st_uid)
                                     .arg(::geteuid()));
            if ((status.st_mode & 07777) != 0600)
                throw StoreError(QStringLiteral("%1 has mode %2; the results store must have "
                                                "0600 (chmod 600 %1)")
                                     .arg(path, ModeText(status.st_mode)));
            return;
        }
        if (errno != ENOENT)
            throw StoreError(QStringLiteral("cannot use %1: %2").arg(path, SystemReason(errno)));
        const int fd =
            ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        if (errno != EEXIST)
            throw StoreError(QStringLiteral("cannot make %1: %2").arg(path, SystemReason(errno)));
    }
}

} // namespace

QString LocalStore::DefaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/orvale/results.sqlite");
}

LocalStore::LocalStore(const QString& path, Use use)
    : path_(path) {
    if (use == Use::Read && !QFileInfo::exists(path))
        throw StoreError(QStringLiteral("no results store at %1 yet: orvale test keeps its runs "
                                        "there")
                             .arg(path));
    MakeFolder(QFileInfo(path).path());
    CheckOrMakeFile(path);
    Connect();
    CheckOurs();
    Exec(QStringLiteral("PRAGMA journal_mode = WAL"));
    // A finished run survives a crash of the machine, not only of the program.
    Exec(QStringLiteral("PRAGMA synchronous = FULL"));
    Exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    Migrate(*this);
}

LocalStore::LocalStore(const QString& path, Unchecked)
    : path_(path) {
    Connect();
}

LocalStore::~LocalStore() {
    database_.close();
    database_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
}

void LocalStore::Connect() {
    connection_ = QStringLiteral("orvale-results-") + QUuid::createUuid().toString();
    database_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    if (!database_.isValid())
        throw StoreError(QStringLiteral("cannot open %1: Qt's SQLite driver is missing "
                                        "(Debian package libqt6sql6-sqlite)")
                             .arg(path_));
    database_.setDatabaseName(path_);
    database_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    if (!database_.open())
        throw StoreError(
            QStringLiteral("cannot open %1: %2").arg(path_, database_.lastError().text()));
}

// An empty file becomes a store; anything else must be one already.
void LocalStore::CheckOurs() {
    int id = 0;
    int objects = 0;
    try {
        id = Exec(QStringLiteral("PRAGMA application_id"))[0][0].toInt();
        objects = Exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"))[0][0].toInt();
    } catch (const StoreError& error) {
        throw StoreError(QStringLiteral("%1 is not orvale's results store (%2); move it away "
                                        "or name another store")
                             .arg(path_, error.Message()));
    }
    if (id == ApplicationId)
        return;
    if (id != 0 || objects != 0)
        throw StoreError(QStringLiteral("%1 is not orvale's results store (a database of "
                                        "another program); move it away or name another store")
                             .arg(path_));
    Exec(QStringLiteral("PRAGMA application_id = %1").arg(ApplicationId));
}

void LocalStore::ForEachRow(const QString& sql, const QVariantList& values,
                            const std::function<void(const Row&)>& take) {
    QSqlQuery query(database_);
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        throw StoreError(QStringLiteral("%1: %2").arg(path_, query.lastError().text()));
    // Qt binds an empty QString made without text as NULL; a text left empty is still a text.
    for (const QVariant& value : values)
        query.addBindValue(value.typeId() == QMetaType::QString && value.toString().isNull()
                               ? QVariant(QStringLiteral(""))
                               : value);
    if (!query.exec())
        throw StoreError(QStringLiteral("%1: %2").arg(path_, query.lastError().text()));
    const int columns = query.record().count();
    Row row;
    while (query.next()) {
        row.clear();
        for (int column = 0; column < columns; ++column)
            row << query.value(column);
        take(row);
    }
    if (query.lastError().isValid())
        throw StoreError(QStringLiteral("%1: %2").arg(path_, query.lastError().text()));
}

} // namespace orvale
