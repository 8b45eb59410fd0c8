// Report files: safe names from any serial number, never an earlier report replaced, JUnit XML
// that stays well-formed whatever the texts hold, and a PDF whose every page names its sensor.

#include "testplan/Reports.h"

#include <QDir>
#include <QProcess>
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
    void pdfPagesNameTheSensor_data();
    void pdfPagesNameTheSensor();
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

namespace {

// A run of `steps` steps of a check each, one answer a second, the last step failed when asked;
// with `reconnectAt`, the line is down for ten seconds from that answer on.
SensorReport Report(int steps, bool failing, std::optional<int> reconnectAt) {
    SensorReport report;
    report.serial = QStringLiteral("A1234");
    report.planName = QStringLiteral("Incoming inspection");
    report.start = QDateTime(QDate(2026, 1, 5), QTime(10, 0));
    const int answersPerStep = 20;
    Step step;
    step.eachAnswer << AnswerExpectation{QStringLiteral("filling_percent"), 0,
                                         Limit{Limit::Kind::Range, {}, 40.0, 60.0}};
    for (int i = 0; i < steps; ++i) {
        const bool failed = failing && i == steps - 1;
        report.steps << StepVerdict{
            QStringLiteral("step %1").arg(i + 1),
            QStringLiteral("filling"),
            !failed,
            answersPerStep,
            {},
            {{QStringLiteral("filling_percent"), QStringLiteral("[40, 60]"),
              failed ? QStringLiteral("1 of 20 outside, first 83") : QStringLiteral("50"),
              !failed}}};
        report.run.StartStep(step, report.start.addSecs(i * answersPerStep));
    }
    for (int second = 0; second < steps * answersPerStep; ++second) {
        const QDateTime time = report.start.addSecs(second);
        if (reconnectAt && second == *reconnectAt)
            report.run.Add(RunPoint{time, RecordKind::LineLost, {}, {}, QStringLiteral("EIO")});
        else if (reconnectAt && second > *reconnectAt && second < *reconnectAt + 10)
            report.run.Add(RunPoint{time, RecordKind::NoLine, {}, {}, {}});
        else if (reconnectAt && second == *reconnectAt + 10)
            report.run.Add(
                RunPoint{time, RecordKind::LineBack, {}, {}, QStringLiteral("/dev/pts/9")});
        else
            report.run.Add(RunPoint{time, RecordKind::Answer, 50.0, 12.0, {}});
    }
    report.end = report.start.addSecs(steps * answersPerStep);
    return report;
}

// The PDF's pages as a reader extracts their text.
QStringList PdfPages(const QByteArray& pdf) {
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("report.pdf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return {};
    file.close();
    QProcess pdftotext;
    pdftotext.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), file.fileName(), "-"});
    if (!pdftotext.waitForFinished() || pdftotext.exitCode() != 0)
        return {};
    QStringList pages = QString::fromUtf8(pdftotext.readAllStandardOutput()).split(u'\f');
    if (pages.constLast().trimmed().isEmpty())
        pages.removeLast();
    return pages;
}

QStringList Lines(const QString& page) {
    return page.split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

void ReportsTest::pdfPagesNameTheSensor_data() {
    QTest::addColumn<int>("steps");
    QTest::addColumn<bool>("failing");
    QTest::addColumn<std::optional<int>>("reconnectAt");
    QTest::addColumn<QString>("word");
    QTest::newRow("passed") << 2 << false << std::optional<int>() << "PASS";
    QTest::newRow("failed on the last of many pages")
        << 40 << true << std::optional<int>() << "FAIL";
    QTest::newRow("line lost and back") << 3 << false << std::optional(25) << "PASS";
}

void ReportsTest::pdfPagesNameTheSensor() {
    QFETCH(int, steps);
    QFETCH(bool, failing);
    QFETCH(std::optional<int>, reconnectAt);
    QFETCH(QString, word);
    const SensorReport report = Report(steps, failing, reconnectAt);
    const QStringList pages = PdfPages(ReportPdf(report));
    QVERIFY(!pages.isEmpty());
    // The verdict with the sensor and plan it is for, above the first page's facts.
    const QStringList lines = Lines(pages[0]);
    const auto facts = std::find_if(lines.begin(), lines.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("Serial number"));
    });
    QVERIFY(facts != lines.end());
    const QString top = QStringList(lines.begin(), facts).join(u'\n');
    for (const QString& expected : {word, report.serial, report.planName})
        QVERIFY2(top.contains(expected), qPrintable(expected + QStringLiteral(" not in:\n") + top));
    for (qsizetype i = 0; i < pages.size(); ++i) {
        const QString header = Lines(pages[i]).value(0);
        for (const QString& expected :
             {report.serial, report.planName, QStringLiteral("2026-01-05 10:00:00"),
              QStringLiteral("page %1 of %2").arg(i + 1).arg(pages.size())})
            QVERIFY2(header.contains(expected),
                     qPrintable(expected + QStringLiteral(" not in: ") + header));
    }
    const QString all = pages.join(u'\n');
    QCOMPARE(all.contains(QStringLiteral("reconnected, device /dev/pts/9 opened")),
             reconnectAt.has_value());
    QVERIFY(all.contains(QStringLiteral("Reviewed by")));
}

QTEST_MAIN(ReportsTest)
#include "tst_reports.moc"
