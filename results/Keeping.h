#pragma once

#include "results/Outbox.h"
#include "results/StoredRun.h"

namespace orvale {

class CommandParser;

// Where `orvale test` keeps its runs.
struct StoreChoice {
    bool keep = true;  // --no-db leaves every store out
    QString localPath; // the bench's own store
    QString lab;       // the lab's PostgreSQL (a URL or connection string), or none
};

// --db and --no-db.
void AddStoreOptions(CommandParser& parser);
// Throws UsageError for a --db that is no PostgreSQL connection or carries a password.
[[nodiscard]] StoreChoice ReadStoreOptions(const CommandParser& parser);

// Keeps each run in the bench's store, one transaction a run, and hands the runs to the lab's
// database with the earlier ones still waiting; a database away is said on one line and the
// runs wait for the next try. False when a run could not be kept (said on standard error).
[[nodiscard]] bool KeepRuns(const QList<StoredRun>& runs, const StoreChoice& choice);

// The one line that says the lab's database did not take the runs.
[[nodiscard]] QString UnsentLine(const Sending& sending, const QString& store);

} // namespace orvale
