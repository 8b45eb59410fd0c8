// The lab's PostgreSQL: Debian's server started by the test in a temporary folder, the bench's
// store beside it; runs sent, kept while the server is away, and sent once when it is back.

#include "diagnostics/Messages.h"
#include "results/Keeping.h"
#include "results/LabDatabase.h"
#include "results/LocalStore.h"
#include "results/Outbox.h"
#include "results/Queries.h"
#include "results/RunWriter.h"
#include "results/Schema.h"
#include "testing/PostgresServer.h"
#include "testing/StandardErrorCapture.h"
#include "testing/Waiting.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <thread>

using namespace orvale;

namespace {

// A failed run of one step with two checks, one failed and one passed, so tests can see both
// booleans come back. The uuid is new on each call, which makes two runs of the same serial two
// different runs.
StoredRun SampleRun(const QString& serial, const QString& bench = QStringLiteral("bench 1")) {
    StoredRun run;
    run.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    run.serial = serial;
    run.address = 1;
    run.port = QStringLiteral("COM1");
    run.device = QStringLiteral("/dev/pts/3");
    run.bench = bench;
    run.planName = QStringLiteral("Quick check");
    run.planFile = QStringLiteral("/plans/quick.toml");
    run.planSha256 = QStringLiteral("ab");
    run.version = QStringLiteral("1.0.0.0");
    run.start = QDateTime::currentDateTime();
    run.end = run.start.addSecs(12);
    run.outcome = QStringLiteral("FAIL");
    run.reportJson = "{}\n";
    run.steps = {{QStringLiteral("filling"),
                  QStringLiteral("filling"),
                  QStringLiteral("failed"),
                  4,
                  {},
                  {{QStringLiteral("filling_percent"), QStringLiteral("[45, 55]"),
                    QStringLiteral("80"), false},
                   {QStringLiteral("latency_ms median"), QStringLiteral("<= 100 ms"),
                    QStringLiteral("31.5 ms"), true}}}};
    return run;
}

// A table's name can't be bound as a value, so it is put into the text; callers pass fixed names.
// COUNT gives a row even for an empty table, so [0][0] exists.
int Count(Database& database, const QString& table) {
    return database.Exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table))[0][0].toInt();
}

} // namespace

class TestLabDatabase : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void runKeptWholeAndOnce();
    void databaseAwayAndBack();
    void benchesWritingAtOnce_data();
    void benchesWritingAtOnce();
    void refusesANewerSchemaByName();
    void benchRoleInsertsAndReadsButCannotDrop();

private:
    // Put together anew on each call from the current folder and database, so it must not be used
    // before init() has set both.
    [[nodiscard]] StoreChoice Choice() const;

    // One server for all cases, since each case has a database of its own on it. It stays null
    // when the programs aren't installed.
    std::unique_ptr<PostgresServer> server_;
    std::unique_ptr<QTemporaryDir> bench_;
    QString database_;
    // Counts up and is not reset, so no database name comes twice on the shared server: lab1, lab2
    // and so on.
    int databases_ = 0;
};

void TestLabDatabase::initTestCase() {
    // A skip in initTestCase() skips every test of the class, so none of them runs with a null
    // server_.
    if (PostgresServer::Programs().isEmpty())
        QSKIP("Debian's postgresql-15 is not installed (scripts/setup installs it)");
    server_ = std::make_unique<PostgresServer>();
    QVERIFY2(server_->Failure().isEmpty(), qPrintable(server_->Failure()));
}

// Each case with a database of its own, empty, and a bench's store of its own.
void TestLabDatabase::init() {
    database_ = QStringLiteral("lab%1").arg(++databases_);
    QVERIFY2(server_->CreateDatabase(database_), qPrintable(server_->Failure()));
    bench_ = std::make_unique<QTemporaryDir>();
    QVERIFY(bench_->isValid());
}

// Removes the bench's folder and store after each case; the database stays on the server.
void TestLabDatabase::cleanup() {
    bench_.reset();
}

// The path is the one the program itself uses when XDG_DATA_HOME is the bench's folder.
// databaseAwayAndBack() depends on this to have the separate program find the same store.
StoreChoice TestLabDatabase::Choice() const {
    return {true, bench_->path() + QStringLiteral("/orvale/results.sqlite"),
            server_->Connection(database_)};
}

// Sent with its steps and checks; sent again after a kill between the server's commit and
// the bench's note of it, it is there once.
void TestLabDatabase::runKeptWholeAndOnce() {
    // The quotes and the DROP TABLE stay plain text only if the serial is passed as a value; the
    // counts below would fail otherwise.
    const QString serial = QStringLiteral("A'1\"2; DROP TABLE run; -- Füll-測");
    QVERIFY(KeepRuns({SampleRun(serial)}, Choice()));
    LocalStore local(Choice().localPath);
    QCOMPARE(WaitingRuns(local, Choice().lab), 0);
    // Puts the sent run back in the outbox, the state a kill before the bench's note leaves.
    // Sending again reports 1 sent, while the server's count of runs stays at 1.
    local.Exec(QStringLiteral("INSERT INTO outbox (run_id, destination) SELECT id, ? FROM run"),
               {Choice().lab});
    const Sending again = SendWaiting(local, Choice().lab);
    QCOMPARE(again.sent, 1);

    LabDatabase lab(Choice().lab);
    QCOMPARE(Count(lab, QStringLiteral("run")), 1);
    QCOMPARE(Count(lab, QStringLiteral("step_check")), 2);
    QList<RunLine> history;
    History(lab, serial, [&](const RunLine& line) { history << line; });
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0].serial, serial);
    // The bench's store is new, so its only run has the id 1. The server numbers its runs itself,
    // so its id is taken from the history line.
    QCOMPARE(history[0].start, ReadRun(local, 1).start);
    QCOMPARE(history[0].figures.size(), 2);
    QCOMPARE(history[0].figures[0].passed, false);
    QCOMPARE(history[0].figures[1].value, 31.5);
    // value(0) gives an empty step if there is none, so a missing step fails the comparison
    // instead of reading past the list.
    QCOMPARE(ReadRun(lab, history[0].id).steps.value(0).checks.size(), 2);
    // What history --plot draws from: the same checks, the booleans and figures as stored.
    QList<RunFigure> figures;
    RunFigures(lab, serial, [&](const RunFigure& figure) { figures << figure; });
    QCOMPARE(figures.size(), 2);
    QCOMPARE(figures[0].run, history[0].id);
    QCOMPARE(figures[0].start, history[0].start);
    QCOMPARE(figures[0].figure.passed, false);
    QCOMPARE(figures[1].figure.passed, true);
    QCOMPARE(figures[1].figure.value, 31.5);
    QCOMPARE(figures[1].figure.limit, QStringLiteral("<= 100 ms"));
}

// Away during a run: the run waits, said on one line; orvale results sync sends it, and every
// run arrives once.
void TestLabDatabase::databaseAwayAndBack() {
    // Sent while the server is up, so the lab already holds one run before the server goes away.
    QVERIFY(KeepRuns({SampleRun(QStringLiteral("A1"))}, Choice()));
    QVERIFY2(server_->Stop(), qPrintable(server_->Failure()));
    StandardErrorCapture said;
    // Only noted here and checked after the server is up again: a failed check returns from the
    // test at once and would leave the server stopped for the cases that follow.
    const bool kept = KeepRuns({SampleRun(QStringLiteral("A1"))}, Choice());
    // Lines for people reach standard error through their outlet's own thread.
    FlushMessages();
    const QString text = said.Text();
    QVERIFY2(server_->Start(), qPrintable(server_->Failure()));
    QVERIFY(kept);
    QCOMPARE(text.count(u'\n'), 1);
    QVERIFY2(text.contains(QStringLiteral("1 run(s) wait")), qPrintable(text));
    {
        // The block ends this use of the store before the separate program opens the same file.
        LocalStore local(Choice().localPath);
        QCOMPARE(WaitingRuns(local, Choice().lab), 1);
    }
    QProcess sync;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set for the child alone; the test's own environment stays as it is.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), bench_->path());
    sync.setProcessEnvironment(environment);
    sync.start(QStringLiteral(ORVALE_PATH), {"results", "sync"});
    // False both when the time runs out and when the program could not be started.
    QVERIFY(sync.waitForFinished(PatienceMs));
    QVERIFY2(sync.exitCode() == 0, sync.readAllStandardError().constData());
    QVERIFY2(sync.readAllStandardOutput().startsWith("1 run(s) sent"),
             sync.readAllStandardError().constData());
    // A third run, sent directly now that the server is back. With the one sent before and the one
    // by sync, the lab must hold 3.
    QVERIFY(KeepRuns({SampleRun(QStringLiteral("A1"))}, Choice()));
    LocalStore local(Choice().localPath);
    QCOMPARE(WaitingRuns(local, Choice().lab), 0);
    LabDatabase lab(Choice().lab);
    QCOMPARE(Count(lab, QStringLiteral("run")), 3);
    // As many different uuids as rows, so none of the three arrived twice.
    QCOMPARE(lab.Exec(QStringLiteral("SELECT COUNT(DISTINCT uuid) FROM run"))[0][0].toInt(), 3);
}

void TestLabDatabase::benchesWritingAtOnce_data() {
    QTest::addColumn<int>("benches");
    QTest::newRow("two") << 2;
    QTest::newRow("four") << 4;
}

// Benches starting at once on an empty database: one of them makes the schema, and every run
// of each arrives.
void TestLabDatabase::benchesWritingAtOnce() {
    QFETCH(int, benches);
    constexpr int RunsEach = 25;
    const QString connection = Choice().lab;
    // A slot for each thread, made before any starts, so the threads write without a lock and the
    // vector doesn't move under them.
    std::vector<QString> failures(static_cast<std::size_t>(benches));
    std::vector<std::thread> threads;
    // The bench's number is captured by value, as the loop goes on changing it. The rest is
    // captured by reference and outlives the threads, which are joined below.
    for (int b = 0; b < benches; ++b)
        threads.emplace_back([&, b] {
            // An exception that leaves a thread's function ends the whole process, so the message
            // is kept for the main thread to check.
            try {
                // Each thread has its own connection, and opening it is where the threads compete
                // to make the schema.
                LabDatabase lab(connection);
                for (int r = 0; r < RunsEach; ++r) {
                    const StoredRun run =
                        SampleRun(QStringLiteral("S%1").arg(r), QStringLiteral("bench %1").arg(b));
                    InTransaction(lab, [&] { InsertRun(lab, run); });
                }
            } catch (const StoreError& error) {
                failures[std::size_t(b)] = error.Message();
            }
        });
    // All are joined before the first check, since a failed check returns and destroying a running
    // thread object ends the process.
    for (std::thread& thread : threads)
        thread.join();
    for (const QString& failure : failures)
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    LabDatabase lab(connection);
    QCOMPARE(Count(lab, QStringLiteral("run")), benches * RunsEach);
    // The table has a row for each schema version, so a schema made twice would give more rows
    // than SchemaVersion.
    QCOMPARE(Count(lab, QStringLiteral("schema_version")), SchemaVersion);
    // Counts the benches with exactly 25 runs. Together with the total, 50 for two benches, this
    // shows that no bench lost a run to another.
    const QList<Row> perBench = lab.Exec(
        QStringLiteral("SELECT COUNT(*) FROM run GROUP BY bench HAVING COUNT(*) = ?"), {RunsEach});
    QCOMPARE(perBench.size(), benches);
}

void TestLabDatabase::refusesANewerSchemaByName() {
    {
        // Opening makes the current schema first; then a row one version higher is added, as a
        // newer program would leave it. The connection ends with the block, before the next one is
        // tried.
        LabDatabase lab(Choice().lab);
        lab.Exec(QStringLiteral("INSERT INTO schema_version VALUES (?, ?, ?, ?)"),
                 {SchemaVersion + 1, QStringLiteral("runs by the batch"), QStringLiteral("now"),
                  QStringLiteral("9.0")});
    }
    try {
        LabDatabase lab(Choice().lab);
        QFAIL("opened");
    } catch (const StoreError& error) {
        // The message must name both the newer version's description and the database, so that a
        // reader knows what was refused and where.
        QVERIFY2(error.Message().contains(u"\"runs by the batch\"") &&
                     error.Message().contains(database_),
                 qPrintable(error.Message()));
    }
}

// The roles of docs/lab.md: the owner makes the schema, a bench's role sends and reads runs and
// can change nothing else.
void TestLabDatabase::benchRoleInsertsAndReadsButCannotDrop() {
    {
        LabDatabase owner(Choice().lab); // the schema, made by the database's owner
    }
    // Roles belong to the whole server, not to one database, so this CREATE ROLE can succeed only
    // once per server; a second case would need another name.
    const QString grants =
        QStringLiteral("CREATE ROLE bench LOGIN; GRANT CONNECT ON DATABASE %1 TO bench; "
                       "GRANT SELECT, INSERT ON run, step, step_check TO bench; "
                       "GRANT SELECT ON schema_version TO bench;")
            .arg(database_);
    // Null stands for failure; a success without output is empty but not null.
    QVERIFY2(!server_->Psql(database_, grants).isNull(), qPrintable(server_->Failure()));
    // Relies on the connection text naming user=orvale. Without it nothing would be replaced, the
    // owner would connect and the statements below would not be refused.
    const QString asBench =
        Choice().lab.replace(QStringLiteral("user=orvale"), QStringLiteral("user=bench"));
    QVERIFY(KeepRuns({SampleRun(QStringLiteral("A1"))}, {true, Choice().localPath, asBench}));
    LabDatabase bench(asBench);
    QCOMPARE(Count(bench, QStringLiteral("run")), 1);
    // DELETE and UPDATE need rights that were not granted, DROP and ALTER need the table's owner,
    // and CREATE needs a right on the schema.
    for (const char* statement :
         {"DROP TABLE step_check", "DELETE FROM run", "UPDATE run SET outcome = 'PASS'",
          "CREATE TABLE mine (x INTEGER)", "ALTER TABLE run ADD COLUMN x INTEGER"}) {
        QVERIFY_THROWS_EXCEPTION(StoreError, bench.Exec(QString::fromLatin1(statement)));
    }
    // The two checks of the one run are still there, and the connection still answers after the
    // refusals.
    QCOMPARE(Count(bench, QStringLiteral("step_check")), 2);
}

QTEST_GUILESS_MAIN(TestLabDatabase)
#include "tst_labdatabase.moc"
