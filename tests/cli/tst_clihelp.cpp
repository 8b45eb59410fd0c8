// What `orvale COMMAND --help` tells, and that the man pages tell the same options and exit
// codes: the help is made from the parser, the man page by hand, and this holds them equal.

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

struct Run {
    int exitCode = -1;
    QString out;
};

Run Execute(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    Run run;
    if (!process.waitForFinished(60'000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    return run;
}

// The lines of one part of a help text: from its heading to the next blank line.
QStringList HelpSection(const QString& help, const QString& heading) {
    const qsizetype start = help.indexOf(u'\n' + heading + u'\n');
    if (start < 0)
        return {};
    const qsizetype from = start + heading.size() + 2;
    const qsizetype end = help.indexOf(QStringLiteral("\n\n"), from);
    return help.mid(from, end < 0 ? -1 : end - from).split(u'\n', Qt::SkipEmptyParts);
}

// Each option of a help text with its value name (empty for a flag); --help and --version left
// out. Takes Qt's form (`--as <COMn>`) and orvale's (`--address LIST`).
QMap<QString, QString> HelpOptions(const QString& help) {
    static const QRegularExpression option(
        QStringLiteral(R"(^  (?:-\w, )?--([a-z-]+)(?: <([^>]+)>| ([A-Z][A-Za-z]*))?(?:  |$))"));
    QMap<QString, QString> options;
    for (const QString& line : HelpSection(help, QStringLiteral("Options:"))) {
        const auto match = option.match(line);
        if (match.hasMatch() && match.captured(1) != u"help" && match.captured(1) != u"version")
            options.insert(match.captured(1), match.captured(2) + match.captured(3));
    }
    return options;
}

QList<int> HelpExitCodes(const QString& help) {
    static const QRegularExpression code(QStringLiteral(R"(^  (\d)  )"));
    QList<int> codes;
    for (const QString& line : HelpSection(help, QStringLiteral("Exit codes:"))) {
        if (const auto match = code.match(line); match.hasMatch())
            codes << match.captured(1).toInt();
    }
    return codes;
}

QString ReadManPage(const QString& name) {
    QFile file(QStringLiteral(ORVALE_MAN_FOLDER "/") + name + QStringLiteral(".1.scd"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The text of a man page's section, from its `# HEADING` to the next.
QString ManSection(const QString& page, const QString& heading) {
    const qsizetype start = page.indexOf(QStringLiteral("\n# ") + heading + u'\n');
    if (start < 0)
        return {};
    const qsizetype end = page.indexOf(QStringLiteral("\n# "), start + 1);
    return page.mid(start, end < 0 ? -1 : end - start);
}

// `*--name* _VALUE_` pairs in a piece of scdoc (value empty for a flag).
QMap<QString, QString> ManOptions(const QString& text) {
    static const QRegularExpression option(QStringLiteral(R"(\*--([a-z-]+)\*(?:\s+_([^_\s]+)_)?)"));
    QMap<QString, QString> options;
    for (const auto& match : option.globalMatch(text))
        options.insert(match.captured(1), match.captured(2));
    return options;
}

// The options a man page's OPTIONS section describes: those its items begin with, not those
// their descriptions mention.
QMap<QString, QString> DescribedOptions(const QString& page) {
    QMap<QString, QString> options;
    for (const QString& line : ManSection(page, QStringLiteral("OPTIONS")).split(u'\n')) {
        if (line.startsWith(QStringLiteral("*--")))
            options.insert(ManOptions(line));
    }
    return options;
}

// A command's entry in orvale(1)'s COMMANDS: its heading line and the indented lines below.
QString ManCommandEntry(const QString& page, const QString& command) {
    const QString commands = ManSection(page, QStringLiteral("COMMANDS"));
    const qsizetype start = commands.indexOf(QStringLiteral("\n*") + command + u'*');
    if (start < 0)
        return {};
    static const QRegularExpression nextEntry(QStringLiteral(R"(\n[^\t\n])"));
    const auto next = nextEntry.match(commands, start + 1);
    return commands.mid(start, next.hasMatch() ? next.capturedStart() - start : -1);
}

// The paragraph of an entry that begins with `label`, up to its blank line.
QString Paragraph(const QString& entry, const QString& label) {
    const qsizetype start = entry.indexOf(u'\t' + label);
    if (start < 0)
        return {};
    const qsizetype end = entry.indexOf(QStringLiteral("\n\n"), start);
    return entry.mid(start, end < 0 ? -1 : end - start);
}

QList<int> Numbers(const QString& text) {
    static const QRegularExpression number(QStringLiteral(R"(\b\d\b)"));
    QList<int> numbers;
    for (const auto& match : number.globalMatch(text))
        numbers << match.captured().toInt();
    return numbers;
}

} // namespace

class TestCliHelp : public QObject {
    Q_OBJECT

private slots:
    void eachCommandTellsItsOwnUsage_data();
    void eachCommandTellsItsOwnUsage();
    void manPageTellsEachCommandsOptionsAndExitCodes_data();
    void manPageTellsEachCommandsOptionsAndExitCodes();
    void simulatorManPageTellsItsOptions();
    void manPagesNeverBreakANameAtALineEnd_data();
    void manPagesNeverBreakANameAtALineEnd();
};

void TestCliHelp::eachCommandTellsItsOwnUsage_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("usage");
    QTest::addColumn<QList<int>>("exitCodes");
    QTest::newRow("ports") << "ports"
                           << "orvale ports [options]" << QList<int>{0, 1, 5};
    QTest::newRow("map") << "map"
                         << "orvale map COMn DEVICE [options]" << QList<int>{0, 1, 5};
    QTest::newRow("unmap") << "unmap"
                           << "orvale unmap COMn [options]" << QList<int>{0, 1, 5};
    QTest::newRow("send") << "send"
                          << "orvale send PORT [options]" << QList<int>{0, 1, 2, 3, 4, 5};
    QTest::newRow("poll") << "poll"
                          << "orvale poll PORT [options]" << QList<int>{0, 1, 2, 3, 4, 5};
    QTest::newRow("scan") << "scan"
                          << "orvale scan PORT [options]" << QList<int>{0, 1, 2, 3, 4, 5};
    QTest::newRow("plot") << "plot"
                          << "orvale plot FILE [options]" << QList<int>{0, 1};
    QTest::newRow("watch") << "watch"
                           << "orvale watch [PORT] [options]" << QList<int>{0, 1, 2, 3, 4, 5};
    QTest::newRow("test") << "test"
                          << "orvale test PLAN [PORT] [options]" << QList<int>{0, 1, 2, 5, 6, 7};
    QTest::newRow("history") << "history"
                             << "orvale history SERIAL [options]" << QList<int>{0, 1, 5};
    QTest::newRow("results") << "results"
                             << "orvale results [options]" << QList<int>{0, 1, 5};
    QTest::newRow("report") << "report"
                            << "orvale report RUN [options]" << QList<int>{0, 1, 5};
}

void TestCliHelp::eachCommandTellsItsOwnUsage() {
    QFETCH(QString, command);
    QFETCH(QString, usage);
    QFETCH(QList<int>, exitCodes);
    const Run help = Execute(ORVALE_PATH, {command, QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QCOMPARE(help.out.section(u'\n', 0, 0), QStringLiteral("Usage: ") + usage);
    QCOMPARE(HelpExitCodes(help.out), exitCodes);
    // Qt's stock lines that mean nothing here.
    QVERIFY2(!help.out.contains(QStringLiteral("--help-all")), qPrintable(help.out));
    QVERIFY2(!help.out.contains(QStringLiteral("Qt specific")), qPrintable(help.out));
    for (const QString& line : HelpSection(help.out, QStringLiteral("Arguments:")))
        QVERIFY2(line.trimmed() != command, qPrintable(help.out));
    QVERIFY(HelpSection(help.out, QStringLiteral("Options:"))
                .join(u'\n')
                .contains(QStringLiteral("-h, --help")));
    if (help.out.contains(QStringLiteral("--command NAME")))
        QVERIFY(help.out.simplified().contains(
            QStringLiteral("write-parameters, read-table, write-table are refused")));
    const Run version = Execute(ORVALE_PATH, {command, QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out, QStringLiteral("orvale 1.0.0.0\n"));
}

void TestCliHelp::manPageTellsEachCommandsOptionsAndExitCodes_data() {
    QTest::addColumn<QString>("command");
    for (const char* command : {"ports", "map", "unmap", "send", "poll", "scan", "plot", "watch",
                                "test", "history", "results"})
        QTest::newRow(command) << command;
}

// Every option the help lists stands in the command's entry of orvale(1) with the same value
// name, and nothing more; each is described under OPTIONS; the exit codes are the same.
void TestCliHelp::manPageTellsEachCommandsOptionsAndExitCodes() {
    QFETCH(QString, command);
    const QString page = ReadManPage(QStringLiteral("orvale"));
    QVERIFY(!page.isEmpty());
    const QString entry = ManCommandEntry(page, command);
    QVERIFY2(!entry.isEmpty(), "no entry under COMMANDS");
    const Run help = Execute(ORVALE_PATH, {command, QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);

    QCOMPARE(ManOptions(Paragraph(entry, QStringLiteral("Options:"))), HelpOptions(help.out));
    const QMap<QString, QString> described = DescribedOptions(page);
    for (const QString& option : HelpOptions(help.out).keys())
        QVERIFY2(described.contains(option), qPrintable(option + " is not under OPTIONS"));
    QCOMPARE(Numbers(Paragraph(entry, QStringLiteral("Exit status:"))), HelpExitCodes(help.out));
}

void TestCliHelp::simulatorManPageTellsItsOptions() {
    const Run help = Execute(ORVALE_SIM_PATH, {QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    const QMap<QString, QString> options = HelpOptions(help.out);
    QVERIFY(options.contains(QStringLiteral("as")));
    QMap<QString, QString> described =
        DescribedOptions(ReadManPage(QStringLiteral("orvale-sensor-sim")));
    described.remove(QStringLiteral("help"));
    described.remove(QStringLiteral("version"));
    QCOMPARE(described, options);
}

void TestCliHelp::manPagesNeverBreakANameAtALineEnd_data() {
    QTest::addColumn<QString>("page");
    for (const char* page : {"orvale", "orvale-monitor", "orvale-sensor-sim"})
        QTest::newRow(page) << page;
}

// The pages as built, set by groff at several widths: no line ends in a hyphen, made by
// hyphenation (latency_p95_ms_at_most split as la-tency) or found in a name (--mqtt-queue).
void TestCliHelp::manPagesNeverBreakANameAtALineEnd() {
    QFETCH(QString, page);
    const QString built = QStringLiteral(ORVALE_BUILT_MAN_FOLDER "/") + page + ".1.gz";
    if (!QFile::exists(built))
        QSKIP("the man pages are not built (no scdoc)");
    static const QRegularExpression brokenName(QStringLiteral("[\\w\\x{2010}]-$|\\x{2010}$"));
    for (const int width : {60, 80, 120}) {
        const Run shown =
            Execute(QStringLiteral("sh"),
                    {"-c", QStringLiteral("zcat '%1' | groff -man -Tutf8 -rLL=%2n -P-cbou")
                               .arg(built)
                               .arg(width)});
        QCOMPARE(shown.exitCode, 0);
        for (const QString& line : shown.out.split(u'\n'))
            QVERIFY2(!brokenName.match(line).hasMatch(), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(TestCliHelp)
#include "tst_clihelp.moc"
