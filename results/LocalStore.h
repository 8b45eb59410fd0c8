#pragma once

#include "results/Database.h"

#include <QSqlDatabase>

namespace orvale {

// The bench's own results store: a SQLite file of this program's alone (mode 0600, owned by the
// user who runs it), in write-ahead logging, its schema brought up to date on opening.
class LocalStore : public Database {
public:
    // $XDG_DATA_HOME/orvale/results.sqlite, ~/.local/share when the variable is not set.
    [[nodiscard]] static QString DefaultPath();

    // Opens the store at `path`, made new when there is none unless it is to be read only.
    // Throws StoreError, naming the file, for a file that is not this program's store, is
    // another user's, is open to others, or is of a newer schema.
    enum class Use { Keep, Read };
    explicit LocalStore(const QString& path = DefaultPath(), Use use = Use::Keep);
    ~LocalStore() override;
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    [[nodiscard]] Dialect Kind() const override { return Dialect::Sqlite; }
    [[nodiscard]] QString Name() const override { return path_; }
    void ForEachRow(const QString& sql, const QVariantList& values,
                    const std::function<void(const Row&)>& take) override;

    // Opens the file alone, without checking or migrating it; for tests of old schemas.
    struct Unchecked {};
    LocalStore(const QString& path, Unchecked);

private:
    void Connect();
    void CheckOurs();

    QString path_;
    QString connection_;
    QSqlDatabase database_;
};

} // namespace orvale
