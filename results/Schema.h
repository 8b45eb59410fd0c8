#pragma once

#include "results/Database.h"

namespace orvale {

// The schema this program writes and reads; a store of a newer one is refused.
constexpr int SchemaVersion = 2;

// Brings the store's schema up to SchemaVersion in one transaction, from nothing or from any
// earlier version. Throws StoreError for a store of a newer schema, naming it.
void Migrate(Database& database);

// The schema's version in the store, 0 for none.
[[nodiscard]] int StoredSchemaVersion(Database& database);

// Only for tests of migrations: brings an empty store up to `version` alone.
void MigrateTo(Database& database, int version);

} // namespace orvale
