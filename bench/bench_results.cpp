// The results store: runs stored per second (the bench's SQLite store and the lab's PostgreSQL,
// both syncing to disk), and a sensor's history among a million runs. PostgreSQL is Debian's
// postgresql-15, started in a temporary folder (as nobody when run as root); its cases are left
// out without it.

#include "results/LabDatabase.h"
#include "results/LocalStore.h"
#include "results/Queries.h"
#include "results/RunWriter.h"
#include "testing/PostgresServer.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <memory>

using namespace orvale;

namespace {

constexpr int MillionRuns = 1'000'000;
// This gives 100,000 serials, A0 to A99999, taken by remainder in stored and generated runs alike:
// run 123,456 belongs to A23456.
constexpr int RunsPerSerial = 10;

// A run as the quick-check plan leaves it: three steps, eleven checks.
StoredRun QuickCheckRun(int number) {
    StoredRun run;
    // A fresh identifier for each run, since the serial comes back after 100,000 runs and the
    // bench name after 100.
    run.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    run.serial = QStringLiteral("A%1").arg(number % (MillionRuns / RunsPerSerial));
    run.address = 1;
    run.port = QStringLiteral("COM1");
    run.device = QStringLiteral("/dev/ttyUSB0");
    run.bench = QStringLiteral("bench-%1").arg(number % 100);
    run.planName = QStringLiteral("Quick check");
    run.planFile = QStringLiteral("/srv/plans/quick-check.toml");
    run.planSha256 = QStringLiteral("9f2c").repeated(16);
    run.planText = QString(900, u'x');
    run.version = QStringLiteral("1.0.0.0");
    run.start = QDateTime::currentDateTime();
    run.end = run.start.addSecs(15);
    run.outcome = QStringLiteral("PASS");
    run.reportJson = QByteArray(60'000, 'j'); // a report with its 4000 points of the run
    for (int s = 0; s < 3; ++s) {
        StoredStep step{QStringLiteral("step %1").arg(s),
                        QStringLiteral("filling"),
                        QStringLiteral("passed"),
                        30,
                        {},
                        {}};
        // Five checks in the first step and three in each of the other two: 5 + 3 + 3 = 11.
        for (int c = 0; c < (s == 0 ? 5 : 3); ++c)
            step.checks << StoredCheck{QStringLiteral("latency_ms median"),
                                       QStringLiteral("<= 100 ms"), QStringLiteral("39.5 ms"),
                                       true};
        run.steps << step;
    }
    return run;
}

// One transaction per run, so that the rate carries a commit for each run and not one shared by
// many. Building the run lies inside the timed loop too and is part of the figure.
void StoreRuns(benchmark::State& state, Database& database) {
    int number = 0;
    for (auto _ : state) {
        const StoredRun run = QuickCheckRun(number++);
        InTransaction(database, [&] { InsertRun(database, run); });
    }
    state.SetItemsProcessed(state.iterations());
}

// The folder is declared before the store, so the store is destroyed first and its directory
// removed after it. The library may call this function several times to settle the iteration
// count; each call begins in a new folder.
void BM_StoreRunSqlite(benchmark::State& state) {
    QTemporaryDir folder;
    LocalStore store(folder.path() + QStringLiteral("/results.sqlite"));
    StoreRuns(state, store);
}
// Wall-clock time: a thread waiting for the disk uses no CPU, and a rate taken from CPU time would
// leave that wait out.
BENCHMARK(BM_StoreRunSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Started by the first call and shared by the later ones. A failed start is kept as well: later
// calls do not start another server, and the callers skip their cases on null.
PostgresServer* Server() {
    static const auto server = std::make_unique<PostgresServer>(true);
    return server->Failure().isEmpty() ? server.get() : nullptr;
}

void BM_StoreRunPostgres(benchmark::State& state) {
    if (!Server()) {
        state.SkipWithError("no PostgreSQL server (postgresql-15)");
        return;
    }
    LabDatabase lab(Server()->Connection());
    StoreRuns(state, lab);
}
BENCHMARK(BM_StoreRunPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

// A million runs of 100,000 sensors, each with two checks, made by the database itself; then
// the history of one sensor (its ten runs with their figures).
void FillMillion(Database& database) {
    const bool sqlite = database.Kind() == Dialect::Sqlite;
    // Both forms yield 1 to 1,000,000. The recursive one tests i before adding one, so 999,999
    // still produces the last number.
    const QString numbers =
        sqlite ? QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                "WHERE i < %1) SELECT i FROM n")
                     .arg(MillionRuns)
               : QStringLiteral("SELECT generate_series(1, %1) AS i").arg(MillionRuns);
    // The run's number makes the identifier unique: run 7 ends in 000000000007 in SQLite, while
    // PostgreSQL pads the hexadecimal digits to 32 and casts them.
    const QString uuid = sqlite ? QStringLiteral("printf('00000000-0000-4000-8000-%012d', i)")
                                : QStringLiteral("CAST(lpad(to_hex(i), 32, '0') AS UUID)");
    const QString time = sqlite
                             ? QStringLiteral("strftime('%Y-%m-%dT%H:%M:%fZ', 1700000000 + i * 60, "
                                              "'unixepoch')")
                             : QStringLiteral("to_timestamp(1700000000 + i * 60)");
    InTransaction(database, [&] {
        // The four values go into one arg call on purpose: it fills the places in a single pass,
        // whereas chained calls would take the %01 of the inserted printf format for a place of
        // their own. QString::arg has no escape for a percent sign, so the doubled ones survive it
        // and are halved by the replace afterwards.
        database.Exec(
            QStringLiteral(
                "INSERT INTO run (uuid, serial, address, port, device, bench, operator, "
                "plan_name, plan_file, plan_sha256, plan_text, program_version, started_at, "
                "ended_at, outcome, reason, report_json) SELECT %1, 'A' || (i %% %2), 1, 'COM1', "
                "'/dev/ttyUSB0', 'bench-' || (i %% 100), '', 'Quick check', '/p.toml', 'ab', "
                "NULL, '1.0.0.0', %3, %3, CASE WHEN i %% 50 = 0 THEN 'FAIL' ELSE 'PASS' END, '', "
                "'{}' FROM (%4) AS numbers")
                .arg(uuid, QString::number(MillionRuns / RunsPerSerial), time, numbers)
                .replace(QStringLiteral("%%"), QStringLiteral("%")));
        // Steps and checks select their ids from run, so the runs must be inserted first. These
        // inserts name no columns: their values have to follow the order of the table's columns,
        // and a change to the schema must be carried over here.
        database.Exec(QStringLiteral("INSERT INTO step SELECT id, 1, 'filling', 'filling', "
                                     "'passed', 30, '' FROM run"));
        database.Exec(QStringLiteral("INSERT INTO step_check SELECT id, 1, 1, 'latency_ms median', "
                                     "'<= 100 ms', '39.5 ms', %1, 39.5 FROM run")
                          .arg(sqlite ? QStringLiteral("1") : QStringLiteral("TRUE")));
        database.Exec(QStringLiteral("INSERT INTO step_check SELECT id, 1, 2, 'filling_percent', "
                                     "'[45, 55]', '50.2', %1, 50.2 FROM run")
                          .arg(sqlite ? QStringLiteral("1") : QStringLiteral("TRUE")));
    });
    // Gives PostgreSQL's planner statistics of the tables just filled, so that the timed queries
    // are not planned on outdated ones.
    if (!sqlite)
        database.Exec(QStringLiteral("ANALYZE"));
}

// Stepping by 7919, which shares no factor with 100,000, scatters the lookups and meets each
// serial once before one repeats: 0, 7919, 15838, and at the fourteenth query 102,947 wraps to
// A2947.
void AskHistories(benchmark::State& state, Database& database) {
    int serial = 0;
    int runs = 0;
    for (auto _ : state) {
        runs = 0;
        History(database,
                QStringLiteral("A%1").arg(serial++ * 7919 % (MillionRuns / RunsPerSerial)),
                [&](const RunLine&) { ++runs; });
    }
    // The count starts anew in each iteration, so this checks the last history asked for, outside
    // the timed loop.
    if (runs != RunsPerSerial)
        state.SkipWithError("a history of the wrong length");
}

void BM_HistoryOfAMillionSqlite(benchmark::State& state) {
    static QTemporaryDir folder;
    // Static, so that the million runs are made once however often the library calls this
    // function, and before timing starts. The folder is constructed first and therefore outlives
    // the store.
    static const auto store = [] {
        auto made = std::make_unique<LocalStore>(folder.path() + QStringLiteral("/results.sqlite"));
        FillMillion(*made);
        return made;
    }();
    AskHistories(state, *store);
}
BENCHMARK(BM_HistoryOfAMillionSqlite)->Unit(benchmark::kMillisecond);

void BM_HistoryOfAMillionPostgres(benchmark::State& state) {
    if (!Server()) {
        state.SkipWithError("no PostgreSQL server (postgresql-15)");
        return;
    }
    // A database of its own: the runs of the storing case use the same serials and would lengthen
    // the histories past ten. The server was constructed by the check above, so this connection is
    // destroyed before it at exit.
    static const auto lab = [] {
        Server()->CreateDatabase(QStringLiteral("million"));
        auto made = std::make_unique<LabDatabase>(Server()->Connection(QStringLiteral("million")));
        FillMillion(*made);
        return made;
    }();
    AskHistories(state, *lab);
}
BENCHMARK(BM_HistoryOfAMillionPostgres)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char* argv[]) {
    const QCoreApplication application(argc, argv);
    // Takes the library's own flags out of argc and argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
