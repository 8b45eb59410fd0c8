#pragma once

#include "results/Database.h"

typedef struct pg_conn PGconn;

namespace orvale {

// The lab's PostgreSQL, by libpq: the connection string or URL names the server, and libpq
// finds the rest by PostgreSQL's own conventions (the service file, ~/.pgpass, the PG*
// variables, sslmode and its certificates). Every value goes as a bound parameter.
class LabDatabase : public Database {
public:
    // Connects and brings the schema up to date. Throws StoreError, naming the server, when it
    // cannot be reached or refuses.
    explicit LabDatabase(const QString& connection);
    ~LabDatabase() override;
    LabDatabase(const LabDatabase&) = delete;
    LabDatabase& operator=(const LabDatabase&) = delete;

    [[nodiscard]] Dialect Kind() const override { return Dialect::Postgres; }
    [[nodiscard]] QString Name() const override { return name_; }
    void ForEachRow(const QString& sql, const QVariantList& values,
                    const std::function<void(const Row&)>& take) override;

    // Why `connection` cannot name the lab's database (it does not parse, or it carries a
    // password, which belongs in ~/.pgpass), or nothing.
    [[nodiscard]] static QString Unfit(const QString& connection);

private:
    PGconn* connection_ = nullptr;
    QString name_;
};

} // namespace orvale
