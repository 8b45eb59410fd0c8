/*
 * Brings a store's tables up to the version this program works with, in SQLite or PostgreSQL. A
 * list of numbered migrations holds the statements, written once with placeholders that InDialect
 * replaces, and the schema_version table records which have been applied. MigrateUpTo compares the
 * two, refuses a store newer than the program and applies what lies between in one transaction. A
 * store that is up to date is left after a few reads.
 */
#include "results/Schema.h"

#include "results/StoredRun.h"

#include <QCoreApplication>
#include <QDateTime>

namespace orvale {

namespace {

// Serialises migrations of benches starting at once against one server.
constexpr qint64 MigrationLock = 0x4f5256414c45; // "ORVALE"

// One step from a version to the next. Apply runs the statements, then fill if there is one, then
// records the version and name.
struct Migration {
    // Compared with the highest version recorded in the store, so a number must not be used twice.
    int version;
    const char* name; // what an older program names when it refuses the store
    QStringList (*statements)(Dialect);
    void (*fill)(Database&); // data moved into the new form, or nothing
};

// The statements in the store's dialect: %id% a generated key, %uuid%, %time% a point in time,
// %bool%, %real%.
QStringList InDialect(Dialect dialect, const QStringList& statements) {
    // A placeholder is replaced wherever it occurs in a statement, and a statement without one
    // comes out unchanged.
    const bool sqlite = dialect == Dialect::Sqlite;
    QStringList out;
    for (QString statement : statements) {
        // In SQLite an INTEGER PRIMARY KEY is the row's own id and is assigned on insert, so both
        // dialects generate the key when the INSERT leaves it out.
        statement.replace(QStringLiteral("%id%"),
                          sqlite
                              ? QStringLiteral("INTEGER PRIMARY KEY")
                              : QStringLiteral("BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"));
        // For columns that refer to an %id% key: their type has to go with that of the key.
        statement.replace(QStringLiteral("%ref%"),
                          sqlite ? QStringLiteral("INTEGER") : QStringLiteral("BIGINT"));
        statement.replace(QStringLiteral("%uuid%"),
                          sqlite ? QStringLiteral("TEXT") : QStringLiteral("UUID"));
        statement.replace(QStringLiteral("%time%"),
                          sqlite ? QStringLiteral("TEXT") : QStringLiteral("TIMESTAMPTZ"));
        statement.replace(QStringLiteral("%bool%"),
                          sqlite ? QStringLiteral("INTEGER") : QStringLiteral("BOOLEAN"));
        // REAL in PostgreSQL has only single precision, so the double is asked for by name there.
        statement.replace(QStringLiteral("%real%"),
                          sqlite ? QStringLiteral("REAL") : QStringLiteral("DOUBLE PRECISION"));
        out << statement;
    }
    return out;
}

// Tables come in the order of their references: run, step, then step_check. Deleting a run is
// declared to take its steps, their checks and its outbox entry with it. The outbox's key is the
// run alone, so a run can wait for one destination at a time. Stores at version 1 or later skip
// these statements, so a change made here would not reach them and belongs in a new migration.
QStringList FirstSchema(Dialect dialect) {
    QStringList statements{
        QStringLiteral(
            "CREATE TABLE run ("
            " id %id%,"
            " uuid %uuid% NOT NULL UNIQUE,"
            " serial TEXT NOT NULL,"
            " address INTEGER NOT NULL,"
            " port TEXT NOT NULL,"
            " device TEXT NOT NULL,"
            " bench TEXT NOT NULL,"
            " operator TEXT NOT NULL,"
            " plan_name TEXT NOT NULL,"
            " plan_file TEXT NOT NULL,"
            " plan_sha256 TEXT NOT NULL,"
            " plan_text TEXT,"
            " program_version TEXT NOT NULL,"
            " started_at %time% NOT NULL,"
            " ended_at %time% NOT NULL,"
            " outcome TEXT NOT NULL CHECK (outcome IN ('PASS', 'FAIL', 'ERROR', 'ABORTED')),"
            " reason TEXT NOT NULL,"
            " report_json TEXT NOT NULL)"),
        QStringLiteral(
            "CREATE TABLE step ("
            " run_id %ref% NOT NULL REFERENCES run (id) ON DELETE CASCADE,"
            " position INTEGER NOT NULL,"
            " name TEXT NOT NULL,"
            " command TEXT NOT NULL,"
            " outcome TEXT NOT NULL CHECK (outcome IN ('passed', 'failed', 'error', 'not run')),"
            " answers_judged INTEGER NOT NULL,"
            " reason TEXT NOT NULL,"
            " PRIMARY KEY (run_id, position))"),
        QStringLiteral("CREATE TABLE step_check ("
                       " run_id %ref% NOT NULL,"
                       " step_position INTEGER NOT NULL,"
                       " position INTEGER NOT NULL,"
                       " what TEXT NOT NULL,"
                       " limit_text TEXT NOT NULL,"
                       " measured TEXT NOT NULL,"
                       " passed %bool% NOT NULL,"
                       " PRIMARY KEY (run_id, step_position, position),"
                       " FOREIGN KEY (run_id, step_position) REFERENCES step (run_id, position)"
                       " ON DELETE CASCADE)"),
        QStringLiteral("CREATE INDEX run_serial_started ON run (serial, started_at)"),
        QStringLiteral("CREATE INDEX run_started ON run (started_at)"),
        QStringLiteral("CREATE INDEX run_plan_started ON run (plan_name, started_at)"),
        QStringLiteral("CREATE INDEX run_bench_started ON run (bench, started_at)"),
        QStringLiteral("CREATE INDEX run_outcome_started ON run (outcome, started_at)"),
    };
    // The runs a bench has yet to hand to the lab's database, by where they go.
    if (dialect == Dialect::Sqlite)
        statements << QStringLiteral("CREATE TABLE outbox ("
                                     " run_id INTEGER PRIMARY KEY REFERENCES run (id)"
                                     " ON DELETE CASCADE,"
                                     " destination TEXT NOT NULL)");
    return InDialect(dialect, statements);
}

// A check's figure as a number, for plots and dashboards.
QStringList MeasuredValues(Dialect dialect) {
    // The column may be NULL: the rows already there have no value until FillMeasuredValues runs,
    // and a check without a number keeps none.
    return InDialect(dialect, {QStringLiteral("ALTER TABLE step_check ADD COLUMN "
                                              "measured_value %real%")});
}

// Uses the same MeasuredValue as InsertRun, so checks stored before and after the new column get
// their numbers by one rule.
void FillMeasuredValues(Database& database) {
    const QList<Row> rows = database.Exec(
        QStringLiteral("SELECT run_id, step_position, position, measured FROM step_check"));
    for (const Row& row : rows) {
        const auto value = MeasuredValue(row[3].toString());
        // A text without a number needs no update, as its new column is NULL already.
        if (value)
            database.Exec(QStringLiteral("UPDATE step_check SET measured_value = ? WHERE run_id "
                                         "= ? AND step_position = ? AND position = ?"),
                          {*value, row[0], row[1], row[2]});
    }
}

// MigrateUpTo applies these in the order of the list, so the versions must ascend. Migrate stops
// at SchemaVersion, which has to be raised along with a new entry for it to be applied.
const QList<Migration>& Migrations() {
    static const QList<Migration> migrations{
        {1, "runs, steps and checks", FirstSchema, nullptr},
        {2, "measured values as numbers", MeasuredValues, FillMeasuredValues},
    };
    return migrations;
}

// IF NOT EXISTS matters because the table may be there already, either from an earlier version or
// because another bench created it since the first look.
void CreateVersionTable(Database& database) {
    database.Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version ("
                                 " version INTEGER PRIMARY KEY,"
                                 " name TEXT NOT NULL,"
                                 " applied_at TEXT NOT NULL,"
                                 " program_version TEXT NOT NULL)"));
}

// The version is recorded last and in the caller's transaction, so a failure on the way leaves
// neither half-made tables nor a version that claims them. The fill needs the columns the
// statements have just added.
void Apply(Database& database, const Migration& migration) {
    for (const QString& statement : migration.statements(database.Kind()))
        database.Exec(statement);
    if (migration.fill)
        migration.fill(database);
    database.Exec(QStringLiteral("INSERT INTO schema_version (version, name, applied_at, "
                                 "program_version) VALUES (?, ?, ?, ?)"),
                  {migration.version, QString::fromUtf8(migration.name),
                   QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                   QCoreApplication::applicationVersion()});
}

// Asks the database's catalogue, because selecting from a missing table would be an error.
// PostgreSQL's to_regclass gives NULL for an unknown name instead of failing.
bool HasVersionTable(Database& database) {
    return database
               .Exec(database.Kind() == Dialect::Sqlite
                         ? QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                          "'table' AND name = 'schema_version'")
                         : QStringLiteral("SELECT CASE WHEN to_regclass('schema_version') IS "
                                          "NULL THEN 0 ELSE 1 END"))[0][0]
               .toInt() != 0;
}

// With SchemaVersion 2, a store at 2 or lower passes and one at 3 throws. The name comes from the
// store's own table, since this program's list does not know the newer migration.
void RefuseNewer(Database& database, int version) {
    if (version <= SchemaVersion)
        return;
    const QList<Row> newest = database.Exec(
        QStringLiteral("SELECT name FROM schema_version WHERE version = ?"), {version});
    throw StoreError(QStringLiteral("%1 has schema version %2 (\"%3\"), newer than this "
                                    "program's %4: use a newer orvale with it")
                         .arg(database.Name())
                         .arg(version)
                         .arg(newest.isEmpty() ? QString() : newest[0][0].toString())
                         .arg(SchemaVersion));
}

// A store of the schema already is only read: a role that may not create tables can use it.
void MigrateUpTo(Database& database, int target) {
    // This first look takes no lock and writes nothing. A store without the version table goes
    // straight on to the migration.
    if (HasVersionTable(database)) {
        const int version = StoredSchemaVersion(database);
        RefuseNewer(database, version);
        if (version >= target)
            return;
    }
    InTransaction(database, [&] {
        // PostgreSQL lets go of this lock by itself when the transaction ends, also when it fails.
        // It comes before the version table is created, so that benches starting together wait
        // here for one another.
        if (database.Kind() == Dialect::Postgres)
            database.Exec(QStringLiteral("SELECT pg_advisory_xact_lock(?)"), {MigrationLock});
        CreateVersionTable(database);
        // Read again, because another bench may have migrated the store between the first look and
        // the lock.
        const int version = StoredSchemaVersion(database);
        RefuseNewer(database, version);
        for (const Migration& migration : Migrations()) {
            // A store at version 1 with target 2 gets only the second migration; a new one starts
            // at 0 and gets both.
            if (migration.version > version && migration.version <= target)
                Apply(database, migration);
        }
    });
}

} // namespace

// The version table must exist. While it has no rows, MAX gives NULL and COALESCE turns that into
// 0, which lies below every migration.
int StoredSchemaVersion(Database& database) {
    const QList<Row> rows =
        database.Exec(QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
    return rows.isEmpty() ? 0 : rows[0][0].toInt();
}

void Migrate(Database& database) {
    MigrateUpTo(database, SchemaVersion);
}

// Stops at the version given, so a store of an older form can be made. A store already past that
// version is left as it is and not taken back.
void MigrateTo(Database& database, int version) {
    MigrateUpTo(database, version);
}

} // namespace orvale
