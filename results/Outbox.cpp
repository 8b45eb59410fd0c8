/*
 * Keeps the runs still owed to a lab database as rows of the bench's outbox table and sends them
 * in run order, dropping each row only after the lab has committed its run.
 */
#include "results/Outbox.h"

#include "results/LabDatabase.h"
#include "results/RunWriter.h"

namespace orvale {

int WaitingRuns(LocalStore& local, const QString& lab) {
    return local
        .Exec(QStringLiteral("SELECT COUNT(*) FROM outbox WHERE destination = ?"), {lab})[0][0]
        .toInt();
}

void MarkUnsent(LocalStore& local, qint64 runId, const QString& lab) {
    // A run already in the outbox keeps its first destination.
    local.Exec(QStringLiteral("INSERT INTO outbox (run_id, destination) VALUES (?, ?) ON "
                              "CONFLICT (run_id) DO NOTHING"),
               {runId, lab});
}

Sending SendWaiting(LocalStore& local, const QString& lab) {
    const QList<Row> waiting = local.Exec(
        QStringLiteral("SELECT run_id FROM outbox WHERE destination = ? ORDER BY run_id"), {lab});
    Sending sending;
    sending.waiting = int(waiting.size());
    if (waiting.isEmpty())
        return sending;
    std::optional<LabDatabase> database;
    for (const Row& row : waiting) {
        const qint64 id = row[0].toLongLong();
        const StoredRun run = ReadRun(local, id);
        try {
            // Connecting inside the try turns an unreachable lab into a failure text, not an
            // exception.
            if (!database)
                database.emplace(lab);
            InTransaction(*database, [&] { InsertRun(*database, run); });
        } catch (const StoreError& error) {
            // With three waiting and the second refused, sent is 1 and waiting 2; the third is not
            // tried.
            sending.failure = error.Message();
            return sending;
        }
        local.Exec(QStringLiteral("DELETE FROM outbox WHERE run_id = ?"), {id});
        ++sending.sent;
        --sending.waiting;
    }
    return sending;
}

} // namespace orvale
