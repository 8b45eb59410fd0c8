// The bench's results store on real SQLite files in a temporary folder.

#include "results/LabDatabase.h"
#include "results/LocalStore.h"
#include "results/RunWriter.h"
#include "results/Schema.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvale;

namespace {

StoredRun SampleRun(const QString& serial) {
    StoredRun run;
    run.uuid = QStringLiteral("5f0e2b8c-3c1a-4d7e-9a55-0c6f1e2d3b4a");
    run.serial = serial;
    run.address = 7;
    run.port = QStringLiteral("COM3");
    run.device = QStringLiteral("/dev/pts/4");
    run.bench = QStringLiteral("Prüfplatz 2");
    run.operatorName = {};
    run.planName = QStringLiteral("Quick check");
    run.planFile = QStringLiteral("/plans/quick check.toml");
    run.planSha256 = QStringLiteral("ab12");
    run.planText = QStringLiteral("name = \"Quick check\"\n");
    run.version = QStringLiteral("1.0.0.0");
    run.start = QDateTime(QDate(2026, 3, 1), QTime(9, 58, 1, 250), QTimeZone(3600));
    run.end = run.start.addSecs(75);
    run.outcome = QStringLiteral("FAIL");
    run.reason = {};
    run.reportJson = "{\"serial\": \"x\"}\n";
    run.steps = {
        {QStringLiteral("Answers the filling"),
         QStringLiteral("filling"),
         QStringLiteral("failed"),
         10,
         {},
         {{QStringLiteral("filling_percent"), QStringLiteral("[45, 55]"), QStringLiteral("80"),
           false},
          {QStringLiteral("latency_ms median"), QStringLiteral("<= 100 ms"),
           QStringLiteral("39.25 ms of 10 answers"), true}}},
        {QStringLiteral("Operator looks"),
         {},
         QStringLiteral("not run"),
         0,
         QStringLiteral("not run: the test was interrupted"),
         {}},
    };
    return run;
}

void CompareRuns(const StoredRun& got, const StoredRun& want) {
    QCOMPARE(got.uuid, want.uuid);
    QCOMPARE(got.serial, want.serial);
    QCOMPARE(got.address, want.address);
    QCOMPARE(got.bench, want.bench);
    QCOMPARE(got.operatorName, QString());
    QCOMPARE(got.planFile, want.planFile);
    QCOMPARE(got.planText, want.planText);
    QCOMPARE(got.start, want.start);
    QCOMPARE(got.end, want.end);
    QCOMPARE(got.outcome, want.outcome);
    QCOMPARE(got.reportJson, want.reportJson);
    QCOMPARE(got.steps.size(), want.steps.size());
    for (qsizetype s = 0; s < want.steps.size(); ++s) {
        QCOMPARE(got.steps[s].name, want.steps[s].name);
        QCOMPARE(got.steps[s].outcome, want.steps[s].outcome);
        QCOMPARE(got.steps[s].judged, want.steps[s].judged);
        QCOMPARE(got.steps[s].reason, want.steps[s].reason);
        QCOMPARE(got.steps[s].checks.size(), want.steps[s].checks.size());
        for (qsizetype c = 0; c < want.steps[s].checks.size(); ++c) {
            QCOMPARE(got.steps[s].checks[c].measured, want.steps[s].checks[c].measured);
            QCOMPARE(got.steps[s].checks[c].passed, want.steps[s].checks[c].passed);
        }
    }
}

qint64 Keep(LocalStore& store, const StoredRun& run) {
    qint64 id = 0;
    InTransaction(store, [&] { id = InsertRun(store, run).id; });
    return id;
}

QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// What a refusal must name: the file, and a word of why.
QString Refusal(const QString& path) {
    try {
        LocalStore store(path);
    } catch (const StoreError& error) {
        return error.Message();
    }
    return QStringLiteral("(opened)");
}

} // namespace

class TestResultStore : public QObject {
    Q_OBJECT

private slots:
    void init();

    void keepsARunWhole_data();
    void keepsARunWhole();
    void sameUuidKeptOnce();
    void aFailedRunLeavesNothing();
    void newStoreIsPrivate();
    void refusesAFileNotItsStore_data();
    void refusesAFileNotItsStore();
    void migratesFromTheFirstSchema();
    void refusesANewerSchemaByName();
    void labConnectionWithoutPassword_data();
    void labConnectionWithoutPassword();

private:
    QString Path() const { return folder_->path() + QStringLiteral("/orvale/results.sqlite"); }

    std::unique_ptr<QTemporaryDir> folder_;
};

void TestResultStore::init() {
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
}

void TestResultStore::keepsARunWhole_data() {
    QTest::addColumn<QString>("serial");
    QTest::newRow("plain") << QStringLiteral("A1234");
    QTest::newRow("quotes and SQL") << QStringLiteral("A'12\"34'); DROP TABLE run; --");
    QTest::newRow("not ASCII") << QStringLiteral("Füllstand-Ω-測定-😀");
}

// Written, closed and opened again: the run as it went in, also in a new process's view.
void TestResultStore::keepsARunWhole() {
    QFETCH(QString, serial);
    const StoredRun run = SampleRun(serial);
    qint64 id = 0;
    {
        LocalStore store(Path());
        id = Keep(store, run);
    }
    LocalStore store(Path());
    CompareRuns(ReadRun(store, id), run);
    const QList<Row> bySerial =
        store.Exec(QStringLiteral("SELECT COUNT(*) FROM run WHERE serial = ?"), {serial});
    QCOMPARE(bySerial[0][0].toInt(), 1);
}

void TestResultStore::sameUuidKeptOnce() {
    LocalStore store(Path());
    const StoredRun run = SampleRun(QStringLiteral("A1"));
    Inserted first;
    Inserted again;
    InTransaction(store, [&] { first = InsertRun(store, run); });
    InTransaction(store, [&] { again = InsertRun(store, run); });
    QVERIFY(first.added);
    QVERIFY(!again.added);
    QCOMPARE(again.id, first.id);
    QCOMPARE(store.Exec(QStringLiteral("SELECT COUNT(*) FROM step"))[0][0].toInt(), 2);
}

// A step the schema refuses takes its run with it: a run is kept whole or not at all.
void TestResultStore::aFailedRunLeavesNothing() {
    LocalStore store(Path());
    StoredRun run = SampleRun(QStringLiteral("A1"));
    run.steps[1].outcome = QStringLiteral("maybe");
    QVERIFY_THROWS_EXCEPTION(StoreError, Keep(store, run));
    QCOMPARE(store.Exec(QStringLiteral("SELECT COUNT(*) FROM run"))[0][0].toInt(), 0);
    QCOMPARE(store.Exec(QStringLiteral("SELECT COUNT(*) FROM step_check"))[0][0].toInt(), 0);
}

// Made by a process whose umask lets anyone read and write.
void TestResultStore::newStoreIsPrivate() {
    const mode_t previous = ::umask(0);
    {
        LocalStore store(Path());
        QCOMPARE(store.Exec(QStringLiteral("PRAGMA journal_mode"))[0][0].toString(),
                 QStringLiteral("wal"));
        QCOMPARE(StoredSchemaVersion(store), SchemaVersion);
    }
    ::umask(previous);
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(Path()).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QCOMPARE(::stat(QFile::encodeName(QFileInfo(Path()).path()).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0700));
}

void TestResultStore::refusesAFileNotItsStore_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("readable by others") << "mode 0644"
                                        << "has mode 0644";
    QTest::newRow("writable by the group") << "mode 0660"
                                           << "has mode 0660";
    QTest::newRow("another user's") << "owner nobody"
                                    << "belongs to user 65534";
    QTest::newRow("a link") << "link"
                            << "is not a plain file";
    QTest::newRow("text") << "text"
                          << "is not orvale's results store";
    QTest::newRow("another program's database") << "sqlite"
                                                << "is not orvale's results store";
    QTest::newRow("a folder others can write into") << "folder 0777"
                                                    << "is open to other users";
}

// Refused by name, and left as it was.
void TestResultStore::refusesAFileNotItsStore() {
    QFETCH(QString, kind);
    QFETCH(QString, why);
    if (kind == u"owner nobody" && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    QVERIFY(QDir().mkpath(QFileInfo(Path()).path()));
    if (kind == u"sqlite") {
        LocalStore other(Path(), LocalStore::Unchecked{});
        other.Exec(QStringLiteral("CREATE TABLE invoices (amount REAL)"));
    } else if (kind == u"link") {
        QVERIFY(QFile::link(folder_->path() + QStringLiteral("/elsewhere"), Path()));
    } else {
        QFile file(Path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kind == u"text" ? "not a database\n" : "");
    }
    if (kind != u"link") {
        QVERIFY(QFile::setPermissions(Path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        if (kind == u"mode 0644")
            QCOMPARE(::chmod(QFile::encodeName(Path()).constData(), 0644), 0);
        if (kind == u"mode 0660")
            QCOMPARE(::chmod(QFile::encodeName(Path()).constData(), 0660), 0);
        if (kind == u"owner nobody")
            QCOMPARE(::chown(QFile::encodeName(Path()).constData(), 65534, 65534), 0);
        if (kind == u"folder 0777")
            QCOMPARE(::chmod(QFile::encodeName(QFileInfo(Path()).path()).constData(), 0777), 0);
    }
    const QByteArray before = Read(Path());
    const QString refusal = Refusal(Path());
    QVERIFY2(refusal.contains(QFileInfo(Path()).path()) && refusal.contains(why),
             qPrintable(refusal));
    QCOMPARE(Read(Path()), before);
    QVERIFY(!QFile::exists(folder_->path() + QStringLiteral("/elsewhere")));
}

// A store of the first schema, runs and all, as the first program left it.
void TestResultStore::migratesFromTheFirstSchema() {
    QVERIFY(QDir().mkpath(QFileInfo(Path()).path()));
    QVERIFY(QFile(Path()).open(QIODevice::WriteOnly));
    QVERIFY(QFile::setPermissions(Path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    {
        LocalStore first(Path(), LocalStore::Unchecked{});
        first.Exec(QStringLiteral("PRAGMA application_id = 1330796108"));
        MigrateTo(first, 1);
        QCOMPARE(StoredSchemaVersion(first), 1);
        InTransaction(first, [&] {
            first.Exec(QStringLiteral(
                "INSERT INTO run (id, uuid, serial, address, port, device, bench, operator, "
                "plan_name, plan_file, plan_sha256, plan_text, program_version, started_at, "
                "ended_at, outcome, reason, report_json) VALUES (1, 'u-1', 'A1', 1, 'COM1', "
                "'/dev/pts/1', 'b', '', 'p', '/p.toml', 'ab', NULL, '0.9', "
                "'2026-01-02T03:04:05.000Z', '2026-01-02T03:05:05.000Z', 'PASS', '', '{}')"));
            first.Exec(QStringLiteral("INSERT INTO step VALUES (1, 1, 's', 'filling', 'passed', "
                                      "3, '')"));
            first.Exec(QStringLiteral("INSERT INTO step_check VALUES (1, 1, 1, 'latency_ms "
                                      "median', '<= 100 ms', '39.5 ms', 1), (1, 1, 2, "
                                      "'filling_percent', '[0, 100]', '40 to 60', 1)"));
        });
    }
    LocalStore store(Path());
    QCOMPARE(StoredSchemaVersion(store), SchemaVersion);
    const QList<Row> values =
        store.Exec(QStringLiteral("SELECT measured_value FROM step_check ORDER BY position"));
    QCOMPARE(values.size(), 2);
    QCOMPARE(values[0][0].toDouble(), 39.5);
    QVERIFY(values[1][0].isNull());
    const StoredRun run = ReadRun(store, 1);
    QCOMPARE(run.serial, QStringLiteral("A1"));
    QCOMPARE(run.start, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
    QCOMPARE(run.steps.value(0).checks.size(), 2);
}

void TestResultStore::refusesANewerSchemaByName() {
    {
        LocalStore store(Path());
        store.Exec(QStringLiteral("INSERT INTO schema_version VALUES (?, ?, ?, ?)"),
                   {SchemaVersion + 1, QStringLiteral("runs by the batch"),
                    QStringLiteral("2027-01-01T00:00:00Z"), QStringLiteral("9.0")});
    }
    const QString refusal = Refusal(Path());
    QVERIFY2(refusal.contains(Path()) && refusal.contains(u"\"runs by the batch\"") &&
                 refusal.contains(QStringLiteral("schema version %1").arg(SchemaVersion + 1)),
             qPrintable(refusal));
}

void TestResultStore::labConnectionWithoutPassword_data() {
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("URL with TLS") << "postgresql://bench@db.lab/orvale?sslmode=verify-full"
                                  << "";
    QTest::newRow("service") << "service=lab"
                             << "";
    QTest::newRow("password in the URL") << "postgresql://bench:secret@db.lab/orvale"
                                         << "it holds a password";
    QTest::newRow("password as a parameter") << "postgresql://db.lab/orvale?password=secret"
                                             << "it holds a password";
    QTest::newRow("password as a keyword") << "host=db.lab password=secret"
                                           << "it holds a password";
    QTest::newRow("unterminated") << "host='db.lab"
                                  << "unterminated";
    QTest::newRow("unknown keyword") << "hots=db.lab"
                                     << "invalid connection option";
}

// A password on the command line would stand in the process list for anyone to read.
void TestResultStore::labConnectionWithoutPassword() {
    QFETCH(QString, connection);
    QFETCH(QString, refusal);
    const QString why = LabDatabase::Unfit(connection);
    QVERIFY2(refusal.isEmpty() ? why.isEmpty() : why.contains(refusal), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestResultStore)
#include "tst_resultstore.moc"
