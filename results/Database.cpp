#include "results/Database.h"

namespace orvale {

QList<Row> Database::Exec(const QString& sql, const QVariantList& values) {
    QList<Row> rows;
    ForEachRow(sql, values, [&](const Row& row) { rows << row; });
    return rows;
}

void Database::Rollback() noexcept {
    try {
        Exec(QStringLiteral("ROLLBACK"));
    } catch (const StoreError&) {
        // A lost connection rolls back by itself.
    }
}

} // namespace orvale
