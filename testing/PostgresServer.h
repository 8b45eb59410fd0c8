#pragma once

#include <QString>
#include <QTemporaryDir>

namespace orvale {

// Debian's PostgreSQL 15 for a test: a cluster made by initdb in a temporary folder, served by
// pg_ctl on a socket in that folder alone (no TCP port), as nobody when the test runs as root
// (the server refuses root), and removed at the end. Its one role, orvale, is trusted on the
// socket.
class PostgresServer {
public:
    // Where Debian puts the server's programs; empty when postgresql-15 is not installed.
    [[nodiscard]] static QString Programs();

    // Durable: the server syncs its commits to disk as a lab's does; otherwise (for tests) it
    // does not wait for the disk.
    explicit PostgresServer(bool durable = false);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Why the cluster could not be made, or empty.
    [[nodiscard]] const QString& Failure() const { return failure_; }

    // pg_ctl's start and stop, each waiting until done; false with Failure() set otherwise.
    bool Start();
    bool Stop();

    // A libpq connection string for the cluster's database `database` (made by CreateDatabase,
    // or postgres).
    [[nodiscard]] QString Connection(const QString& database = QStringLiteral("postgres")) const;
    bool CreateDatabase(const QString& name);
    // Runs SQL through psql as the role orvale; its output, or empty with Failure() set.
    QString Psql(const QString& database, const QString& sql);

private:
    bool Run(const QString& program, const QStringList& arguments, QString* output = nullptr);

    QTemporaryDir folder_;
    bool durable_ = false;
    QString failure_;
    bool running_ = false;
};

} // namespace orvale
