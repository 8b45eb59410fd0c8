// Report files: safe names from any serial number, never an earlier report replaced, and JUnit
// XML that stays well-formed whatever the texts hold.

#include "testplan/Reports.h"

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <unistd.h>

using namespace orvale;

// Checks the way from step verdicts to files on disk: how a sensor's outcome follows from its
// steps, how JSON and JUnit tell it, and how files are named, written and cleaned up. Verdicts are
// built by hand, so no sensor or plan is needed, and the tests that write use a temporary folder
// of their own. XML is read back with a real parser instead of being compared as text, so its
// layout may change freely. The declaration lets a test table hold lists of verdicts as a column.
Q_DECLARE_METATYPE(QList<StepVerdict>)

class ReportsTest : public QObject {
    Q_OBJECT

private slots:
    void safeFileName_data();
    void safeFileName();
    void newFilesNeverReplaceEarlierOnes();
    void wholeFileNeverWritesThroughALink();
    void leftoversOfGoneRunsAreRemoved();
    void sensorOutcome_data();
    void sensorOutcome();
    void junitIsWellFormedWithAnyText();
    void junitTellsEachOutcome();
};

void ReportsTest::safeFileName_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "A1234"
                           << "A1234";
    // Only the first dot is replaced, as it leads the name; later dots are kept and each slash
    // becomes an underscore. With no slash left, the result is one file name and cannot climb out
    // of the folder.
    QTest::newRow("path") << "../../etc/passwd"
                          << "_._.._etc_passwd";
    QTest::newRow("leading dot") << ".hidden"
                                 << "_hidden";
    // A name starting with a dash would be read as options by command line tools when given to
    // them bare.
    QTest::newRow("leading dash, an option to tools") << "-rf"
                                                      << "_rf";
    QTest::newRow("backslash and blank") << "a\\b c"
                                         << "a_b_c";
    QTest::newRow("control characters") << QStringLiteral("a\nb\tc\x01") << "a_b_c_";
    // An empty serial still needs something in front of the suffix, or the report would become a
    // hidden file such as .json.
    QTest::newRow("empty") << ""
                           << "_";
    // Letters are kept in any script, not just ASCII, so a serial stays readable to those who
    // wrote it.
    QTest::newRow("Cyrillic kept") << "Датчик-7"
                                   << "Датчик-7";
    // The limit counts bytes of UTF-8, not characters. An x is one byte, so this row reaches it
    // exactly.
    QTest::newRow("long") << QString(300, u'x') << QString(LongestSerialBytes, u'x');
    // Three bytes each in UTF-8: cut between characters, never inside one.
    const QString cjk = QString(78, QChar(0x4E2D)).repeated(2);
    QTest::newRow("long, CJK") << cjk << cjk.left(LongestSerialBytes / 3);
    // Each of these takes four bytes in UTF-8 but two QChars in a QString. A cut that counted
    // QChars could part the two halves and leave text that is not valid Unicode.
    QTest::newRow("long, beyond the basic plane")
        << QStringLiteral("\U0001F600").repeated(100)
        << QStringLiteral("\U0001F600").repeated(LongestSerialBytes / 4);
}

void ReportsTest::safeFileName() {
    QFETCH(QString, serial);
    QFETCH(QString, name);
    QCOMPARE(SafeFileName(serial), name);
    // With the start time, a taken name's number and the suffix: a name the system takes.
    QVERIFY((name + QStringLiteral("-20260105-101500-10000.json")).toUtf8().size() <= 255);
}

// The files of one run share a stem, so that a PDF and its JSON can be found together. A stem is
// used only if it is free for all of them.
void ReportsTest::newFilesNeverReplaceEarlierOnes() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QList<NewFile> first{{".pdf", "pdf 1"}, {".json", "json 1"}};
    QString why;
    // The first run finds A1 free and gets it without a number. The paths come back in the order
    // of the files handed in.
    QCOMPARE(WriteNewFiles(folder.path(), "A1", first, why),
             QStringList({folder.filePath("A1.pdf"), folder.filePath("A1.json")}));
    // A stranger's file under the second run's JSON name: both of its files move on together.
    QFile stranger(folder.filePath("A1-2.json"));
    QVERIFY(stranger.open(QIODevice::WriteOnly));
    stranger.write("someone else's");
    stranger.close();
    const QList<NewFile> second{{".pdf", "pdf 2"}, {".json", "json 2"}};
    // A1 is taken by the first run and A1-2 by the stranger's JSON, so both files land on number
    // 3.
    QCOMPARE(WriteNewFiles(folder.path(), "A1", second, why),
             QStringList({folder.filePath("A1-3.pdf"), folder.filePath("A1-3.json")}));
    // A file that cannot be opened reads as empty, which then fails the comparison with its
    // expected text.
    const auto read = [&](const QString& name) {
        QFile file(folder.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QCOMPARE(read("A1.pdf"), QByteArray("pdf 1"));
    QCOMPARE(read("A1-2.json"), QByteArray("someone else's"));
    QCOMPARE(read("A1-3.json"), QByteArray("json 2"));
    // This name was free, yet it must stay unused: a PDF numbered 2 beside a JSON numbered 3 would
    // look like two runs. If the PDF is placed before the JSON is found taken, it has to be
    // withdrawn.
    QVERIFY(!QFile::exists(folder.filePath("A1-2.pdf")));
    // No temporary file is left behind.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({"A1-2.json", "A1-3.json", "A1-3.pdf", "A1.json", "A1.pdf"}));
}

namespace {

// Gives an empty array for a file that cannot be opened, so compare the result only with text that
// is not empty.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An open for writing empties an existing file first. The file is closed on return, so the next
// call sees the bytes.
bool WriteAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Fills the verdict by position: name, command, outcome, a count of 1, the reason, and no checked
// limits. A change in the order of StepVerdict's fields has to be followed here.
StepVerdict StepOf(StepOutcome outcome, const QString& reason = {}) {
    return {QStringLiteral("step"), QStringLiteral("filling"), outcome, 1, reason, {}};
}

} // namespace

void ReportsTest::wholeFileNeverWritesThroughALink() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath("verdicts.xml");
    QString why;
    QVERIFY(WriteWholeFile(path, "first", false, why));
    // The third argument says whether an existing file may be replaced. Without it the call fails
    // and the earlier text stays.
    QVERIFY(!WriteWholeFile(path, "second", false, why));
    QCOMPARE(ReadAll(path), QByteArray("first"));
    QVERIFY(WriteWholeFile(path, "second", true, why));
    QCOMPARE(ReadAll(path), QByteArray("second"));
    // Another's link: replaced by the file, its target left as it was.
    const QString target = folder.filePath("target");
    QVERIFY(WriteAll(target, "target"));
    const QString link = folder.filePath("link.xml");
    QVERIFY(QFile::link(target, link));
    // A link counts as an existing file, so without permission to replace it the write is refused
    // too.
    QVERIFY(!WriteWholeFile(link, "through", false, why));
    QVERIFY(WriteWholeFile(link, "instead", true, why));
    // Reading through the link alone would not tell the cases apart: a write through it would also
    // read back as "instead". The target's old text and the check that the link is now a plain
    // file settle it.
    QCOMPARE(ReadAll(target), QByteArray("target"));
    QVERIFY(!QFileInfo(link).isSymLink());
    QCOMPARE(ReadAll(link), QByteArray("instead"));
    // Hidden files are listed as well, because parts still being written have names that start
    // with a dot.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({"link.xml", "target", "verdicts.xml"}));
}

// A run killed while writing leaves its part behind; a run still writing keeps its own.
void ReportsTest::leftoversOfGoneRunsAreRemoved() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The number in a part's name is the process that writes it. 2147483646 is above the highest
    // process number Linux gives out, so that run counts as gone, while getpid() is this test and
    // surely alive. A part without a number cannot be tied to a run and is kept, as is a finished
    // report.
    const QStringList names{QStringLiteral(".report-2147483646-aB3xY9"),
                            QStringLiteral(".report-%1-aB3xY9").arg(::getpid()),
                            QStringLiteral(".report-aB3xY9"), QStringLiteral("A1.pdf")};
    for (const QString& name : names)
        QVERIFY(WriteAll(folder.filePath(name), "part"));
    RemoveLeftovers(folder.path());
    // All but the first name remain. The list above is already written in the order of a listing
    // by name: the dot before the A, and digits before letters.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             QStringList(names.mid(1)));
}

void ReportsTest::sensorOutcome_data() {
    QTest::addColumn<QList<StepVerdict>>("steps");
    QTest::addColumn<bool>("interrupted");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("reason");
    const StepVerdict passed = StepOf(StepOutcome::Passed);
    StepVerdict failed = StepOf(StepOutcome::Failed);
    // A name of its own, so that the reason shows which of several steps failed.
    failed.name = QStringLiteral("range");
    const StepVerdict lost = StepOf(StepOutcome::Error, QStringLiteral("the line was lost: gone"));
    const StepVerdict notRun = StepOf(StepOutcome::NotRun, QStringLiteral("not run: x"));
    const StepVerdict stopped =
        StepOf(StepOutcome::Error, QStringLiteral("the test was interrupted"));
    QTest::newRow("all passed") << QList{passed, passed} << false << "PASS" << QString();
    QTest::newRow("a limit failed, not the last step")
        << QList{passed, failed, passed} << false << "FAIL"
        << "failed 'range'";
    // A limit that failed before the line broke is still a finding about the sensor, so FAIL
    // outranks the later ERROR.
    QTest::newRow("a limit failed before the line was lost")
        << QList{failed, lost, notRun} << false << "FAIL"
        << "failed 'range'";
    // The reason comes from the step that hit the trouble, not from the one skipped after it.
    QTest::newRow("the line lost") << QList{passed, lost, notRun} << false << "ERROR"
                                   << "step 'step': the line was lost: gone";
    // The step itself is an Error just as when the line is lost; the interrupted flag is what
    // turns the outcome into ABORTED.
    QTest::newRow("interrupted") << QList{passed, stopped, notRun} << true << "ABORTED"
                                 << "step 'step': the test was interrupted";
    // No step has failed in an empty list, but nothing was tested either, so it must not come out
    // as PASS.
    QTest::newRow("no step") << QList<StepVerdict>{} << false << "ERROR"
                             << "no step ran";
}

void ReportsTest::sensorOutcome() {
    QFETCH(QList<StepVerdict>, steps);
    QFETCH(bool, interrupted);
    QFETCH(QString, outcome);
    QFETCH(QString, reason);
    SensorReport report;
    report.steps = steps;
    report.interrupted = interrupted;
    QCOMPARE(SensorOutcomeText(report.Outcome()), outcome);
    QCOMPARE(report.Reason(), reason);
    // The JSON must give the same verdict and reason as the report itself, or the two could
    // contradict each other.
    const QJsonObject json = ReportJson(report);
    QCOMPARE(json["verdict"].toString(), outcome);
    QCOMPARE(json["reason"].toString(), reason);
}

void ReportsTest::junitIsWellFormedWithAnyText() {
    SensorReport report;
    // Markup signs and quotes can be escaped, but XML 1.0 has no way to write the control
    // character at the end, not even as a reference. It has to be replaced, here by U+FFFD.
    report.serial = QStringLiteral("<A&1 \"x\">\x01");
    // Character data may not contain ]]> as it stands, and the ready-made &amp; must be escaped
    // again to read back as typed.
    report.planName = QStringLiteral("plan ]]> &amp;");
    report.start = report.end = QDateTime::currentDateTime();
    StepVerdict failed{QStringLiteral("step <1>"),
                       QStringLiteral("filling"),
                       StepOutcome::Failed,
                       3,
                       QString(),
                       {{QStringLiteral("filling_percent"), QStringLiteral("[40, 60]"),
                         QStringLiteral("1 of 3 outside, first 83\x02"), false}}};
    StepVerdict passed{
        QStringLiteral("step 2"), QStringLiteral("filling"), StepOutcome::Passed, 3, {}, {}};
    report.steps << failed << passed;
    const QByteArray xml = JUnitXml({report});
    QXmlStreamReader reader(xml);
    QStringList seen;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == u"testsuite")
            seen << reader.attributes().value("name").toString()
                 << reader.attributes().value("failures").toString();
        // The message is taken first because readElementText moves the reader on to the closing
        // tag, where the attributes are gone.
        if (reader.isStartElement() && reader.name() == u"failure")
            seen << reader.attributes().value("message").toString() << reader.readElementText();
    }
    // The loop also ends at the first syntax error, as atEnd is then true. This check comes first
    // so that broken XML is reported with its cause and not as a list that is too short.
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    // With no reason given, the text is made from the failed limit: its name, what was measured
    // and the limit.
    const QString failure =
        QStringLiteral("filling_percent: measured 1 of 3 outside, first 83\uFFFD, limit [40, 60]");
    // The failure text appears twice, once as the message attribute and once as the element's
    // content. The count of 1 shows that the passed step is left out.
    QCOMPARE(seen, QStringList({QStringLiteral("<A&1 \"x\">\uFFFD"), QStringLiteral("1"), failure,
                                failure}));
}

// A CI server counts what JUnit says: a limit is a failure, the bench an error, a step never
// run skipped; each counted as its elements are.
void ReportsTest::junitTellsEachOutcome() {
    SensorReport report;
    report.serial = QStringLiteral("A1");
    report.start = report.end = QDateTime::currentDateTime();
    // Two steps that did not run make the skipped count differ from the others, so a mix-up
    // between the counts shows.
    report.steps << StepOf(StepOutcome::Passed) << StepOf(StepOutcome::Failed, "no answer to judge")
                 << StepOf(StepOutcome::Error, "the line was lost: gone")
                 << StepOf(StepOutcome::NotRun, "not run: the line was lost")
                 << StepOf(StepOutcome::NotRun, "not run: the line was lost");
    QXmlStreamReader reader(JUnitXml({report}));
    QStringList counts;
    QStringList elements;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        // Reads the four counts in a fixed order, whatever order the attributes have in the XML.
        if (reader.name() == u"testsuite")
            for (const char* count : {"tests", "failures", "errors", "skipped"})
                counts << reader.attributes().value(count).toString();
        if (reader.name() == u"failure" || reader.name() == u"error" || reader.name() == u"skipped")
            elements << reader.name().toString() + u' ' +
                            reader.attributes().value("type").toString() + u' ' +
                            reader.attributes().value("message").toString();
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    // Five tests less one failure, one error and two skipped leave the one that passed, which has
    // no count of its own.
    QCOMPARE(counts, QStringList({"5", "1", "1", "2"}));
    // A skipped element has no type, and a missing attribute reads as empty, hence the two blanks
    // in a row.
    QCOMPARE(elements,
             QStringList({"failure limit no answer to judge", "error bench the line was lost: gone",
                          "skipped  not run: the line was lost",
                          "skipped  not run: the line was lost"}));
}

QTEST_GUILESS_MAIN(ReportsTest)
#include "tst_reports.moc"
