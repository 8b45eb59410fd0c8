/*
 * Turns the --db and --no-db options into a StoreChoice and carries it out once there are runs to
 * keep. Each run is first committed to the bench's own store, with a mark in the outbox when a lab
 * is named. Only then is the lab tried, with everything that waits for it, so a lab out of reach
 * costs no run.
 */
#include "results/Keeping.h"

#include "diagnostics/Messages.h"
#include "options/CommandParser.h"
#include "results/LabDatabase.h"
#include "results/Outbox.h"
#include "results/RunWriter.h"

namespace orvale {

QString UnsentLine(const Sending& sending, const QString& store) {
    return QStringLiteral("%1; %2 run(s) wait in %3 for the next run or 'orvale results sync'")
        .arg(sending.failure)
        .arg(sending.waiting)
        .arg(store);
}

void AddStoreOptions(CommandParser& parser) {
    parser.AddOption(QStringLiteral("db"), QStringLiteral("url"),
                     QStringLiteral("Also send each run to the lab's PostgreSQL, such as "
                                    "postgresql://db.lab/orvale?sslmode=verify-full or "
                                    "service=lab; the password goes into ~/.pgpass, never here. "
                                    "A run it cannot take waits in the bench's store for the "
                                    "next run or 'orvale results sync'."));
    parser.AddFlag(QStringLiteral("no-db"),
                   QStringLiteral("Keep the runs in no database, not even the bench's own "
                                  "(default: $XDG_DATA_HOME/orvale/results.sqlite)."));
}

StoreChoice ReadStoreOptions(const CommandParser& parser) {
    StoreChoice choice;
    choice.keep = !parser.IsSet(QStringLiteral("no-db"));
    choice.lab = parser.Value(QStringLiteral("db"));
    if (!choice.keep && !choice.lab.isEmpty())
        throw UsageError(QStringLiteral("--db and --no-db do not go together"));
    // Unfit is asked even when --db is empty, but its answer counts only when a lab was named.
    if (const QString why = LabDatabase::Unfit(choice.lab); !choice.lab.isEmpty() && !why.isEmpty())
        throw UsageError(QStringLiteral("--db names no PostgreSQL database this program can "
                                        "use: %1")
                             .arg(why));
    choice.localPath = LocalStore::DefaultPath();
    return choice;
}

bool KeepRuns(const QList<StoredRun>& runs, const StoreChoice& choice) {
    if (!choice.keep)
        return true;
    try {
        LocalStore local(choice.localPath);
        for (const StoredRun& run : runs) {
            // The run and its outbox mark commit together, so a crash cannot leave a kept run
            // without its mark. If the third of five runs fails, the first two stay kept and the
            // last two are not tried.
            InTransaction(local, [&] {
                const Inserted inserted = InsertRun(local, run);
                if (!choice.lab.isEmpty())
                    MarkUnsent(local, inserted.id, choice.lab);
            });
        }
        if (choice.lab.isEmpty())
            return true;
        const Sending sending = SendWaiting(local, choice.lab);
        // A lab that fails is reported, yet the result stays true, since the runs are already kept
        // here.
        if (!sending.failure.isEmpty())
            Complain(UnsentLine(sending, local.Name()));
    } catch (const StoreError& error) {
        Complain(QStringLiteral("cannot keep the runs: %1").arg(error.Message()));
        return false;
    }
    return true;
}

} // namespace orvale
