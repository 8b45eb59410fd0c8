#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <stdexcept>

namespace orvale {

// A store that cannot be used; the message names it and says why.
class StoreError : public std::runtime_error {
public:
    explicit StoreError(const QString& message)
        : std::runtime_error(message.toStdString())
        , message_(message) {}
    [[nodiscard]] const QString& Message() const { return message_; }

private:
    QString message_;
};

enum class Dialect { Sqlite, Postgres };

// A row of a query: each column as text, or null.
using Row = QList<QVariant>;

// One connection to a results store. Statements take `?` for each value and values only as
// bound parameters.
class Database {
public:
    virtual ~Database() = default;

    [[nodiscard]] virtual Dialect Kind() const = 0;
    // Names the store in messages: a path, or the server without credentials.
    [[nodiscard]] virtual QString Name() const = 0;
    // Hands each row to `take` as it comes, so that a long answer needs no room for all of it.
    virtual void ForEachRow(const QString& sql, const QVariantList& values,
                            const std::function<void(const Row&)>& take) = 0;
    QList<Row> Exec(const QString& sql, const QVariantList& values = {});

    // SQLite takes its write lock at once, so that two writers wait for each other instead of
    // failing on the upgrade from reading.
    void Begin() {
        Exec(Kind() == Dialect::Sqlite ? QStringLiteral("BEGIN IMMEDIATE")
                                       : QStringLiteral("BEGIN"));
    }
    void Commit() { Exec(QStringLiteral("COMMIT")); }
    void Rollback() noexcept;
};

// Runs `work` in one transaction: all of it, or nothing when it throws.
template <typename Work> void InTransaction(Database& database, Work&& work) {
    database.Begin();
    try {
        work();
        database.Commit();
    } catch (...) {
        database.Rollback();
        throw;
    }
}

} // namespace orvale
