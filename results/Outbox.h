#pragma once

#include "results/LocalStore.h"

namespace orvale {

// The runs of the bench's store that wait for the lab's database `lab`.
[[nodiscard]] int WaitingRuns(LocalStore& local, const QString& lab);

// Marks a run of the bench's store as waiting for `lab`, in the caller's transaction.
void MarkUnsent(LocalStore& local, qint64 runId, const QString& lab);

// Hands every run waiting for `lab` to it, each in a transaction of its own there, and takes
// it off the list once the lab's database has it: a run sent again after a kill between the
// two is stored once, by its UUID. When the lab's database cannot be reached or refuses, the
// runs not yet sent wait still. Throws StoreError only for the bench's store.
struct Sending {
    int sent = 0;
    int waiting = 0;
    QString failure; // why the lab's database did not take the runs waiting, or empty
};
[[nodiscard]] Sending SendWaiting(LocalStore& local, const QString& lab);

} // namespace orvale
