// orvale history --plot: a sensor's runs kept in a temporary store, drawn by the real programs
// and read back from the SVG.

#include "results/LocalStore.h"
#include "results/RunWriter.h"
#include "testing/ProgramRun.h"

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QUuid>

using namespace orvale;

namespace {

// Hands the arguments to the real program and waits for it, with a minute as the limit. No store
// is named here: the tests rely on the child taking over the XDG_DATA_HOME that init() sets in
// this process.
ProgramRun Orvale(const QStringList& arguments) {
    return RunToEnd(QStringLiteral(ORVALE_PATH), arguments, std::chrono::minutes(1));
}

// Both kinds of quote and letters beyond ASCII, so that the serial has to survive the command
// line, the store's queries and the SVG's markup unchanged.
const QString Serial = QStringLiteral("A'12\"34-Füll-測");

// A run a day: the filling within its limit as a range of answers, the latency's median under
// 80 ms but for the last run; the last run's filling also left its limit.
StoredRun DayRun(int day, double latency, const QString& filling, bool fillingHeld) {
    StoredRun run;
    // A new uuid for each call, so runs alike in everything else still count as different runs.
    run.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    run.serial = Serial;
    run.address = 1;
    run.port = QStringLiteral("COM3");
    run.bench = QStringLiteral("bench 7");
    run.planName = QStringLiteral("level check");
    run.version = QStringLiteral("1.0.0.0");
    // Day 0 is 1 March 2026, day 3 is 4 March. The day must stay below 31, as QDate gives an
    // invalid date past the month's end.
    run.start = QDateTime(QDate(2026, 3, 1 + day), QTime(9, 0), QTimeZone::utc());
    run.end = run.start.addSecs(60);
    // Both checks must hold: a latency of exactly 80 still passes, while 95 fails whatever the
    // filling did. The step's own result below follows from this outcome.
    run.outcome = latency <= 80 && fillingHeld ? QStringLiteral("PASS") : QStringLiteral("FAIL");
    // The order of the checks matters: the filling comes first and is therefore the figure drawn
    // by default. The latency's check is stored with "of 10 answers", yet the tests ask for it and
    // find it listed as "latency_ms median".
    run.steps = {
        {QStringLiteral("at 50 %"),
         QStringLiteral("filling"),
         run.outcome == u"PASS" ? QStringLiteral("passed") : QStringLiteral("failed"),
         10,
         {},
         {{QStringLiteral("filling_percent"), QStringLiteral("[45, 55]"), filling, fillingHeld},
          {QStringLiteral("no answer"), QStringLiteral("<= 0"), QStringLiteral("0"), true},
          {QStringLiteral("latency_ms median of 10 answers"), QStringLiteral("<= 80 ms"),
           QStringLiteral("%1 ms").arg(latency), latency <= 80}}}};
    return run;
}

// What an SVG history shows: the marks (each outlined in black, 1.5 wide, placed by the corner
// of its 11 pixels) by their fill, and the limits' dashed lines by their heights.
struct SvgHistory {
    // Each colour's points keep the order they have in the SVG, which the tests compare with the
    // order of the runs. Heights grow downwards, so a larger value has a smaller y.
    QMap<QString, QList<QPointF>> marks;
    // In the same coordinates as the marks, so the two can be compared directly. A range such as
    // [45, 55] gives two entries, a one-sided limit such as <= 80 gives one.
    QList<double> limitHeights;
    QStringList labels;
};

// Reads the shift of a group that is moved but neither scaled nor turned: matrix(1,0,0,1,100,40)
// gives (100, 40). With any other transform nothing matches, the captures are empty and the result
// is (0, 0).
QPointF Translation(const QString& group) {
    static const QRegularExpression matrix(
        QStringLiteral(R"re(transform="matrix\(1,0,0,1,([-\d.]+),([-\d.]+)\)")re"));
    const auto match = matrix.match(group);
    return {match.captured(1).toDouble(), match.captured(2).toDouble()};
}

// Walks the groups in document order and tells marks from limits by the pen in the group's opening
// tag. A group that is neither is passed over, so a change of pen colour or width in the drawing
// shows up as missing marks or limits.
SvgHistory ReadHistory(const QString& svg) {
    // The body ends at the first closing tag, so a group opened inside another counts as part of
    // the outer one's body. The dot has to match line breaks too, as a body may span several
    // lines.
    static const QRegularExpression group(QStringLiteral(R"re((<g [^>]*>)(.*?)</g>)re"),
                                          QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression fill(QStringLiteral(R"re(fill="(#[0-9a-f]{6})")re"));
    static const QRegularExpression vertex(QStringLiteral(R"(([-\d.]+),([-\d.]+))"));
    static const QRegularExpression label(QStringLiteral(R"(>([^<>]+)</text>)"));
    SvgHistory plot;
    for (const auto& match : group.globalMatch(svg)) {
        const QString head = match.captured(1);
        const QString body = match.captured(2);
        // All three signs must be there: black pen, 1.5 wide, and a drawn shape. The shift goes
        // from the corner to the centre, half of 11 pixels plus the 1.5 outline: (11 + 1.5) / 2 =
        // 6.25, so a group moved to (100, 40) has its mark at (106.25, 46.25).
        if (head.contains(QStringLiteral("stroke=\"#000000\"")) &&
            head.contains(QStringLiteral("stroke-width=\"1.5\"")) &&
            body.contains(QRegularExpression(QStringLiteral("<(circle|path|polygon) "))))
            plot.marks[fill.match(head).captured(1)] << Translation(head) + QPointF(6.25, 6.25);
        else if (head.contains(QStringLiteral("stroke=\"#555555\"")) &&
                 body.contains(QStringLiteral("<path"))) {
            // The limit's dashed line, across the plot: every vertex at its height.
            QSet<double> heights;
            // Only what follows the first path's d attribute is searched for vertices. The group's
            // shift is added because the path's numbers are relative to it.
            for (const auto& each : vertex.globalMatch(body.section(QStringLiteral(" d=\""), 1)))
                heights << each.captured(2).toDouble() + Translation(head).y();
            // More than one height means the path is not a flat line and is no limit. An empty set
            // is left out as well, so begin() is not read without an element.
            if (heights.size() == 1)
                plot.limitHeights << *heights.begin();
        }
    }
    // Labels are collected from the whole text, not by group, and stay as the markup has them,
    // with entities undecoded.
    for (const auto& match : label.globalMatch(svg))
        plot.labels << match.captured(1);
    return plot;
}

// A file that can't be opened gives the same empty array as an empty file, so a missing picture
// fails in the caller's check of the contents.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The first address's colour, which a single step's figure takes.
const QString FigureColour = QStringLiteral("#0072b2");

} // namespace

class TestHistoryPlot : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, so every case
    // starts with the same four runs and no picture.
    void init();

    void drawsEachRunAndTheLimit_data();
    void drawsEachRunAndTheLimit();
    void unknownFigureNamesThoseThereAre();
    void keepsAnExistingPicture();
    void aLinePerStepOfTheFigure();
    void writesPng();
    void failedCheckWithoutFigureHasNoValue();

private:
    // Only builds the path, inside the folder that also holds the store; nothing is created.
    QString Picture(const QString& name) const { return dir_->filePath(name); }

    // Replaced by init() for each case. Letting go of the old object removes its folder, with the
    // store and the pictures in it.
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestHistoryPlot::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // Has to be set before the LocalStore below is made and before a program is started, because
    // both are to find the store under this folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir_->path()));
    LocalStore store;
    // The first three runs hold both limits, with fillings whose middles are 50, 49.5 and 50.75.
    // The last breaks both: 95 is over 80 ms, and the middle of 54 to 62 is 58, over 55.
    const QList<StoredRun> runs{
        DayRun(0, 39.25, QStringLiteral("49 to 51"), true),
        DayRun(1, 41, QStringLiteral("48.5 to 50.5"), true),
        DayRun(2, 44.5, QStringLiteral("49.5 to 52"), true),
        DayRun(3, 95, QStringLiteral("2 of 10 outside, first 58 at 09:00:01.000 (all: 54 to 62)"),
               false)};
    for (const StoredRun& run : runs)
        InTransaction(store, [&] { (void)InsertRun(store, run); });
}

void TestHistoryPlot::drawsEachRunAndTheLimit_data() {
    // QFETCH finds the columns by these names and needs the same types; the values of a row follow
    // in this order.
    QTest::addColumn<QStringList>("figure");
    QTest::addColumn<QString>("axisTitle");
    QTest::addColumn<int>("limits");
    QTest::addColumn<int>("outsideRun"); // the run whose figure left the limit: the highest

    // The default: the first check with a figure, the filling as the middle of its answers.
    QTest::newRow("filling by default") << QStringList() << "filling_percent" << 2 << 3;
    // The limit "<= 80 ms" gives one line and also the unit in the axis title. Run 3, counted from
    // 0, is the one at 95 ms.
    QTest::newRow("latency's median")
        << QStringList{"--figure", "latency_ms median"} << "latency_ms median, ms" << 1 << 3;
}

// Each run a mark, in time order; the limits flat lines, the run beyond them above the upper
// one and the others below it.
void TestHistoryPlot::drawsEachRunAndTheLimit() {
    QFETCH(QStringList, figure);
    QFETCH(QString, axisTitle);
    QFETCH(int, limits);
    QFETCH(int, outsideRun);
    const QString picture = Picture(QStringLiteral("history.svg"));
    // The row's arguments come last; for the default figure the list is empty and nothing is
    // added.
    const ProgramRun result = Orvale(QStringList{"history", Serial, "--plot", picture} + figure);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QVERIFY2(result.err.contains(QStringLiteral("4 of 4 runs drawn into ") + picture),
             qPrintable(result.err));
    // The message about the picture went to standard error, and the listing that standard output
    // otherwise carries is not printed along with it.
    QVERIFY(result.out.isEmpty());
    const QString svg = QString::fromUtf8(ReadAll(picture));
    const SvgHistory plot = ReadHistory(svg);
    QVERIFY2(plot.labels.contains(axisTitle), qPrintable(plot.labels.join(u'|')));
    // Compared in escaped form, since the serial's double quote is written as an entity in the
    // markup.
    QVERIFY2(svg.contains(Serial.toHtmlEscaped()), "the title names the sensor");
    const QList<QPointF> marks = plot.marks.value(FigureColour);
    // The count is checked before any indexing; a colour that isn't there gives an empty list and
    // fails here.
    QCOMPARE(marks.size(), 4);
    for (qsizetype i = 1; i < marks.size(); ++i)
        QVERIFY2(marks[i].x() > marks[i - 1].x(), "a mark per run, oldest first");
    QCOMPARE(plot.limitHeights.size(), limits);
    // The smallest y is the upper limit, for the filling the line at 55. The size check above
    // ensures the list isn't empty.
    const double upper = *std::min_element(plot.limitHeights.begin(), plot.limitHeights.end());
    for (qsizetype i = 0; i < marks.size(); ++i)
        QVERIFY2(
            i == outsideRun ? marks[i].y() < upper : marks[i].y() > upper,
            qPrintable(
                QStringLiteral("run %1 at %2, limit at %3").arg(i).arg(marks[i].y()).arg(upper)));
}

void TestHistoryPlot::unknownFigureNamesThoseThereAre() {
    const QString picture = Picture(QStringLiteral("history.svg"));
    // This figure is stored for none of the runs. The answer lists the figures in the order of the
    // checks, and no picture may be left behind.
    const ProgramRun result =
        Orvale({"history", Serial, "--plot", picture, "--figure", "latency_ms p95"});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(
                 QStringLiteral("they have: filling_percent, no answer, latency_ms median")),
             qPrintable(result.err));
    QVERIFY(!QFile::exists(picture));
    const ProgramRun nobody = Orvale({"history", "B2", "--plot", picture});
    QCOMPARE(nobody.exitCode, 1);
    QVERIFY2(nobody.err.contains(QStringLiteral("no run of 'B2' is stored")),
             qPrintable(nobody.err));
}

// As plot: an existing picture only with --force, and a name of no picture form refused.
void TestHistoryPlot::keepsAnExistingPicture() {
    const QString picture = Picture(QStringLiteral("history.svg"));
    QFile file(picture);
    // Four bytes that are no picture, so any overwriting would be seen.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("mine") == 4);
    file.close();
    const ProgramRun refused = Orvale({"history", Serial, "--plot", picture});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains(QStringLiteral("exists; --force replaces it")),
             qPrintable(refused.err));
    QCOMPARE(ReadAll(picture), QByteArray("mine"));
    const ProgramRun forced = Orvale({"history", Serial, "--plot", picture, "--force"});
    QVERIFY2(forced.exitCode == 0, qPrintable(forced.err));
    QVERIFY(ReadAll(picture).contains("<svg"));
    // No file of this name exists, so the refusal can only come from its ending.
    const ProgramRun wrongForm =
        Orvale({"history", Serial, "--plot", Picture(QStringLiteral("history.pdf"))});
    QCOMPARE(wrongForm.exitCode, 1);
    QVERIFY2(wrongForm.err.contains(QStringLiteral("must end in .png or .svg")),
             qPrintable(wrongForm.err));
}

// A plan that fills to 20 % and to 80 %: a line each, named by its step, with its own limits.
void TestHistoryPlot::aLinePerStepOfTheFigure() {
    // The same store that init() filled. The runs below have a serial of their own, so the four
    // earlier ones stay out of the count "3 of 3".
    LocalStore store;
    for (int day = 0; day < 3; ++day) {
        StoredRun run = DayRun(day, 40, QStringLiteral("50"), true);
        run.serial = QStringLiteral("S2");
        // Replaces the step from DayRun with two that share the figure's name and differ in step
        // name and limits.
        run.steps = {{QStringLiteral("at 20 %"),
                      QStringLiteral("filling"),
                      QStringLiteral("passed"),
                      10,
                      {},
                      {{QStringLiteral("filling_percent"), QStringLiteral("[15, 25]"),
                        QStringLiteral("20"), true}}},
                     {QStringLiteral("at 80 %"),
                      QStringLiteral("filling"),
                      QStringLiteral("passed"),
                      10,
                      {},
                      {{QStringLiteral("filling_percent"), QStringLiteral("[75, 85]"),
                        QStringLiteral("79.5 to 80.5"), true}}}};
        InTransaction(store, [&] { (void)InsertRun(store, run); });
    }
    const QString picture = Picture(QStringLiteral("steps.svg"));
    const ProgramRun result = Orvale({"history", "S2", "--plot", picture});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QVERIFY2(result.err.contains(QStringLiteral("3 of 3 runs drawn")), qPrintable(result.err));
    const SvgHistory plot = ReadHistory(QString::fromUtf8(ReadAll(picture)));
    QVERIFY(plot.labels.contains(QStringLiteral("at 20 %")));
    QVERIFY(plot.labels.contains(QStringLiteral("at 80 %")));
    const QList<QPointF> low = plot.marks.value(FigureColour);
    const QList<QPointF> high = plot.marks.value(QStringLiteral("#009e73"));
    QCOMPARE(low.size(), 3);
    QCOMPARE(high.size(), 3);
    // 80 % is drawn above 20 %, so its y is the smaller one.
    QVERIFY(high[0].y() < low[0].y());
    // Two limits for each of the two steps: 15 and 25, 75 and 85.
    QCOMPARE(plot.limitHeights.size(), 4);
}

void TestHistoryPlot::writesPng() {
    const QString picture = Picture(QStringLiteral("history.png"));
    const ProgramRun result = Orvale({"history", Serial, "--plot", picture});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    // An unreadable file gives a null image of size 0 x 0, so the size also shows that a picture
    // was written.
    const QImage image(picture);
    QCOMPARE(image.size(), QSize(1200, 600));
}

// A check that failed with no single figure ("2 of 10 outside, ...") lists no value, not 0.
void TestHistoryPlot::failedCheckWithoutFigureHasNoValue() {
    const ProgramRun result = Orvale({"history", Serial, "--format", "jsonl"});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    // One JSON object a line with the newest run first, the reverse of the drawing's order, so the
    // first line is the failed run.
    const QJsonObject newest =
        QJsonDocument::fromJson(result.out.section(u'\n', 0, 0).toUtf8()).object();
    const QJsonObject filling = newest["measured"].toArray().at(0).toObject();
    QCOMPARE(filling["what"].toString(), QStringLiteral("filling_percent"));
    // A missing key would be undefined, for which isNull() is false; the key must be there and
    // hold null.
    QVERIFY2(filling["value"].isNull(), qPrintable(QJsonDocument(filling).toJson()));
    // The latency is second here although it is the third check stored: "no answer" is not between
    // them.
    QCOMPARE(newest["measured"].toArray().at(1).toObject()["value"].toDouble(), 95.0);
}

// Needs no display, as only a core application is made. The moc file is included because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestHistoryPlot)
#include "tst_historyplot.moc"
