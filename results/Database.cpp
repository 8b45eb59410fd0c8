#include "results/Database.h"

namespace orvale {

void Database::Rollback() noexcept {
    try {
        Exec(QStringLiteral("ROLLBACK"));
    } catch (const StoreError&) {
        // A lost connection rolls back by itself.
    }
}

} // namespace orvale
