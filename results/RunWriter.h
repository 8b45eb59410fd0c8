#pragma once

#include "results/Database.h"
#include "results/StoredRun.h"

namespace orvale {

// A point in time as the stores keep it: UTC, ISO 8601 with milliseconds.
[[nodiscard]] QString StoredTime(const QDateTime& time);
// The same read back, also in PostgreSQL's own form ("2026-03-01 10:00:00.123+00").
[[nodiscard]] QDateTime ReadStoredTime(const QString& text);

// Adds a run with its steps and checks, in the caller's transaction. A run whose UUID the store
// has already is left as it is: its id, and whether it was new.
struct Inserted {
    qint64 id = 0;
    bool added = false;
};
Inserted InsertRun(Database& database, const StoredRun& run);

// A run read back whole from the store by its id.
[[nodiscard]] StoredRun ReadRun(Database& database, qint64 id);

} // namespace orvale
