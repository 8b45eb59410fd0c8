// Report files: safe names from any serial number, never an earlier report replaced, and JUnit
// XML that stays well-formed whatever the texts hold.

#include "testplan/Reports.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace orvale;

class ReportsTest : public QObject {
    Q_OBJECT

private slots:
    void safeFileName_data();
    void safeFileName();
    void newFilesNeverReplaceEarlierOnes();
    void junitIsWellFormedWithAnyText();
};

void ReportsTest::safeFileName_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "A1234"
                           << "A1234";
    QTest::newRow("path") << "../../etc/passwd"
                          << "_._.._etc_passwd";
    QTest::newRow("leading dot") << ".hidden"
                                 << "_hidden";
    QTest::newRow("leading dash, an option to tools") << "-rf"
                                                      << "_rf";
    QTest::newRow("backslash and blank") << "a\\b c"
                                         << "a_b_c";
    QTest::newRow("control characters") << QStringLiteral("a\nb\tc\x01") << "a_b_c_";
    QTest::newRow("empty") << ""
                           << "_";
    QTest::newRow("Cyrillic kept") << "Датчик-7"
                                   << "Датчик-7";
    QTest::newRow("long") << QString(300, u'x') << QString(100, u'x');
}

void ReportsTest::safeFileName() {
    QFETCH(QString, serial);
    QFETCH(QString, name);
    QCOMPARE(SafeFileName(serial), name);
}

void ReportsTest::newFilesNeverReplaceEarlierOnes() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QList<NewFile> first{{".pdf", "pdf 1"}, {".json", "json 1"}};
    QString why;
    QCOMPARE(WriteNewFiles(folder.path(), "A1", first, why),
             QStringList({folder.filePath("A1.pdf"), folder.filePath("A1.json")}));
    // A stranger's file under the second run's JSON name: both of its files move on together.
    QFile stranger(folder.filePath("A1-2.json"));
    QVERIFY(stranger.open(QIODevice::WriteOnly));
    stranger.write("someone else's");
    stranger.close();
    const QList<NewFile> second{{".pdf", "pdf 2"}, {".json", "json 2"}};
    QCOMPARE(WriteNewFiles(folder.path(), "A1", second, why),
             QStringList({folder.filePath("A1-3.pdf"), folder.filePath("A1-3.json")}));
    const auto read = [&](const QString& name) {
        QFile file(folder.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QCOMPARE(read("A1.pdf"), QByteArray("pdf 1"));
    QCOMPARE(read("A1-2.json"), QByteArray("someone else's"));
    QCOMPARE(read("A1-3.json"), QByteArray("json 2"));
    QVERIFY(!QFile::exists(folder.filePath("A1-2.pdf")));
    // No temporary file is left behind.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({"A1-2.json", "A1-3.json", "A1-3.pdf", "A1.json", "A1.pdf"}));
}

void ReportsTest::junitIsWellFormedWithAnyText() {
    SensorReport report;
    report.serial = QStringLiteral("<A&1 \"x\">\x01");
    report.planName = QStringLiteral("plan ]]> &amp;");
    report.start = report.end = QDateTime::currentDateTime();
    StepVerdict failed{QStringLiteral("step <1>"),
                       QStringLiteral("filling"),
                       false,
                       3,
                       QString(),
                       {{QStringLiteral("filling_percent"), QStringLiteral("[40, 60]"),
                         QStringLiteral("1 of 3 outside, first 83\x02"), false}}};
    StepVerdict passed{QStringLiteral("step 2"), QStringLiteral("filling"), true, 3, {}, {}};
    report.steps << failed << passed;
    const QByteArray xml = JUnitXml({report});
    QXmlStreamReader reader(xml);
    QStringList seen;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == u"testsuite")
            seen << reader.attributes().value("name").toString()
                 << reader.attributes().value("failures").toString();
        if (reader.isStartElement() && reader.name() == u"failure")
            seen << reader.attributes().value("message").toString();
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    QCOMPARE(seen, QStringList({QStringLiteral("<A&1 \"x\">\uFFFD"), QStringLiteral("1"),
                                QStringLiteral("filling_percent: measured 1 of 3 outside, first "
                                               "83\uFFFD, limit [40, 60]")}));
}

QTEST_GUILESS_MAIN(ReportsTest)
#include "tst_reports.moc"
