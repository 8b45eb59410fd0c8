// history --plot: one check's figure over a sensor's runs, with its limits, as PNG or SVG.

#include "plot/HistoryPlot.h"

#include "charts/ChartMarks.h"
#include "charts/TimeAxis.h"
#include "diagnostics/Messages.h"
#include "options/CommandParser.h"
#include "options/ExitCodes.h"
#include "options/OptionValues.h"
#include "plot/Picture.h"
#include "results/Queries.h"
#include "results/ResultsCommands.h"

#include <QCategoryAxis>
#include <QChart>
#include <QFileInfo>
#include <QLegendMarker>
#include <QLineSeries>
#include <QRegularExpression>
#include <QScatterSeries>
#include <QSet>
#include <QValueAxis>

#include <algorithm>
#include <map>

namespace orvale {

namespace {

constexpr int MostTimeTicks = 8;
constexpr qreal MarkSize = 11;
// Darker than every address colour but black, and dashed: no line of a figure looks like it.
const QColor LimitColour(0x55, 0x55, 0x55);

// A check's name without the count of answers it rests on, which differs from run to run.
QString FigureName(const QString& what) {
    // "mean of 12 answers" and "mean of 20 answers" both become "mean", so the two runs share one
    // figure. Only a count at the very end is cut.
    static const QRegularExpression basis(QStringLiteral(R"( of \d+ answers?$)"));
    return QString(what).remove(basis);
}

struct Measured {
    double value = 0;
    // Empty when the check gave a single figure; then no bar is drawn.
    std::optional<std::pair<double, double>> range; // the lowest and highest answer
};

// What a check measured as one figure: its own, or the middle of the range its answers
// spanned ("45 to 52", also after the answers outside: "(all: 45 to 80)").
std::optional<Measured> MeasuredOf(const Figure& figure) {
    // A figure of its own wins over any range in the text.
    if (figure.value)
        return Measured{*figure.value, std::nullopt};
    // "45 to 52" gives 48.5 with the range 45 to 52. In "81 to 90 (all: 45 to 80)" the first range
    // does not reach the end of the text, so the one after "all:" is taken and gives 62.5.
    static const QRegularExpression range(
        QStringLiteral(R"((?:^|\(all: )([-+]?\d+(?:\.\d+)?) to ([-+]?\d+(?:\.\d+)?)\)?\s*$)"));
    const QRegularExpressionMatch match = range.match(figure.measured);
    if (!match.hasMatch())
        return std::nullopt;
    const double low = match.captured(1).toDouble();
    const double high = match.captured(2).toDouble();
    return Measured{(low + high) / 2, std::pair{low, high}};
}

struct Limits {
    std::optional<double> low;
    std::optional<double> high;
};

// The bounds of a limit as the plan gives it: "<= 80 ms", ">= 5", "[40, 60]" or "= 50".
Limits LimitsOf(const QString& text) {
    static const QRegularExpression bound(
        QStringLiteral(R"(^(<=|>=|=)\s*([-+]?\d+(?:\.\d+)?)\s*(?:%|ms|s)?$)"));
    static const QRegularExpression span(
        QStringLiteral(R"(^\[\s*([-+]?\d+(?:\.\d+)?)\s*,\s*([-+]?\d+(?:\.\d+)?)\s*\]$)"));
    // The bracket form sets both bounds. Text that fits neither form gives no bounds, and so no
    // limit line.
    if (const auto match = span.match(text.trimmed()); match.hasMatch())
        return {match.captured(1).toDouble(), match.captured(2).toDouble()};
    const auto match = bound.match(text.trimmed());
    if (!match.hasMatch())
        return {};
    const double value = match.captured(2).toDouble();
    const QString relation = match.captured(1);
    // "<= 80 ms" leaves low empty and sets high to 80, ">= 5" does the reverse, and "= 50" sets
    // both to 50.
    return {relation == u"<=" ? std::nullopt : std::optional(value),
            relation == u">=" ? std::nullopt : std::optional(value)};
}

QString UnitOf(const QString& measured) {
    // The unit must follow a digit and end the text: "72 ms" gives "ms". Without one the result is
    // empty.
    static const QRegularExpression unit(QStringLiteral(R"(\d\s*(%|ms|s)\s*$)"));
    return unit.match(measured).captured(1);
}

struct Point {
    qint64 run = 0;
    // Milliseconds since the epoch, used directly as the position on the time axis.
    std::int64_t time = 0;
    Measured measured;
    Limits limits;
    bool passed = false;
};

// The figure of one step over the runs that have it.
struct FigureLine {
    QString step;
    std::vector<Point> points;
};

// What the picture needs of a sensor's runs: every figure's checks, by figure name.
struct HistoryData {
    // Counts every run met, also those without a measured figure.
    qsizetype runs = 0;
    std::int64_t firstRun = 0;
    std::int64_t lastRun = 0;
    QStringList names;   // every figure's name, as first met
    QString newestFirst; // the newest run's first figure's name
    std::map<QString, QString> units;
    std::vector<std::pair<QString, RunFigure>> figures; // by name, oldest run first

    // Rows must come grouped by run and oldest run first: a changed run id counts as a new run,
    // and the last run met is taken as the newest. The test for runs == 0 lets the first run count
    // even if its id equals the initial lastId_.
    void Take(const RunFigure& row) {
        const std::int64_t time = row.start.toMSecsSinceEpoch();
        if (runs == 0 || row.run != lastId_) {
            ++runs;
            lastId_ = row.run;
            firstRun = runs == 1 ? time : firstRun;
            lastRun = time;
            newestOfRun_.clear();
        }
        // Comes after the counting, so that a run without a figure still shows in the totals and
        // the days. Past this point a row has a measured value, which LinesOf relies on.
        if (!MeasuredOf(row.figure))
            return;
        const QString name = FigureName(row.figure.what);
        if (!names.contains(name))
            names << name;
        // Cleared at the start of each run, so it holds the first figure name of the run being
        // read.
        if (newestOfRun_.isEmpty())
            newestOfRun_ = name;
        // Ends as the first figure of the last run that has one; a newer run without figures
        // leaves it as it was.
        newestFirst = newestOfRun_;
        // A row without a unit does not erase one found earlier; among several, the latest stays.
        if (const QString unit = UnitOf(row.figure.measured); !unit.isEmpty())
            units[name] = unit;
        figures.emplace_back(name, row);
    }

    // The steps that measured the figure, in the plan's order of their first run.
    [[nodiscard]] std::vector<FigureLine> LinesOf(const QString& name) const {
        std::vector<FigureLine> lines;
        for (const auto& [figureName, row] : figures) {
            if (figureName != name)
                continue;
            // A search through the list keeps the steps in the order they are first met, and that
            // order later decides their colours.
            auto line = std::find_if(lines.begin(), lines.end(), [&](const FigureLine& each) {
                return each.step == row.figure.step;
            });
            if (line == lines.end())
                line = lines.insert(lines.end(), FigureLine{row.figure.step, {}});
            // MeasuredOf can be dereferenced unchecked because Take stored only rows for which it
            // gives a value. Points keep the order of the rows, which BuildChart needs to find the
            // first and last time.
            line->points.push_back({row.run, row.start.toMSecsSinceEpoch(), *MeasuredOf(row.figure),
                                    LimitsOf(row.figure.limit), row.figure.passed});
        }
        return lines;
    }

private:
    qint64 lastId_ = 0;
    QString newestOfRun_;
};

// The series has no parent here; it passes to the chart when Chart::Add adds it.
QScatterSeries* Marks(const QString& name, const QColor& fill, QScatterSeries::MarkerShape shape) {
    auto* series = new QScatterSeries;
    series->setName(name);
    series->setColor(fill);
    series->setPen(QPen(MarkOutline, 1.5));
    series->setMarkerShape(shape);
    series->setMarkerSize(MarkSize);
    return series;
}

// A bound that held over the runs as a line from each run's value to the next run's,
// across the whole axis.
QLineSeries* LimitLine(const std::vector<Point>& points, std::optional<double> Limits::*bound,
                       std::int64_t from, std::int64_t to) {
    // Builds a staircase. With limits 80, 80 and 60 at times 10, 20 and 30 on an axis from 5 to
    // 35, the corners are (5, 80), (30, 80), (30, 60) and (35, 60). The first bound starts at the
    // left edge, equal values add no corner, and a run without this bound is skipped, so the last
    // value carries on across it.
    QList<QPointF> steps;
    for (const Point& point : points) {
        const std::optional<double> value = point.limits.*bound;
        if (!value)
            continue;
        const double x = steps.isEmpty() ? double(from) : double(point.time);
        if (!steps.isEmpty() && steps.constLast().y() != *value)
            steps << QPointF(x, steps.constLast().y());
        if (steps.isEmpty() || steps.constLast().y() != *value)
            steps << QPointF(x, *value);
    }
    // No run had this bound; the caller tests for null.
    if (steps.isEmpty())
        return nullptr;
    steps << QPointF(double(to), steps.constLast().y());
    auto* line = new QLineSeries;
    line->setName(QStringLiteral("limit"));
    line->setPen(QPen(LimitColour, 2, Qt::DashLine));
    line->replace(steps);
    return line;
}

struct Chart {
    QChart* chart = new QChart;
    QCategoryAxis* time = new QCategoryAxis;
    QValueAxis* values = new QValueAxis;
    // The lowest and highest start the wrong way round, so the first point added sets both.
    double low = std::numeric_limits<double>::max();
    double high = std::numeric_limits<double>::lowest();

    // Both axes must already be in the chart, and the series must be added before it can be
    // attached to them or has a legend marker. Fill the series first: its points are read here
    // once for the value range, and later ones would not widen it.
    void Add(QXYSeries* series, bool inLegend) {
        chart->addSeries(series);
        series->attachAxis(time);
        series->attachAxis(values);
        chart->legend()->markers(series).constFirst()->setVisible(inLegend);
        for (const QPointF& point : series->points()) {
            low = std::min(low, point.y());
            high = std::max(high, point.y());
        }
    }
};

// The chart owns its series and axes.
QChart* BuildChart(const std::vector<FigureLine>& lines, const QString& name, const QString& unit,
                   const QStringList& heading) {
    // Needs at least one line, and a point in each, for front and back to exist. LinesOf makes a
    // line only together with its first point, and RunHistoryPlot checks that the name was met.
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (const FigureLine& line : lines) {
        first = std::min(first, line.points.front().time);
        last = std::max(last, line.points.back().time);
    }
    // A margin on each side keeps the first and last marks whole; a single run gets a minute.
    const std::int64_t margin = last > first ? (last - first) / 20 : 60 * 1000;
    // Runs spread over 20 hours get one hour on each side. The margin also gives the axis a width
    // when all runs share one time.
    const std::int64_t from = first - margin;
    const std::int64_t to = last + margin;

    Chart drawn;
    // Without this the legend would not show the circle and the star, and the key to the shapes
    // added below would tell nothing.
    drawn.chart->legend()->setMarkerShape(QLegend::MarkerShapeFromSeries);
    // The title is shown as rich text, so names are escaped to keep a "<" in them from being read
    // as a tag. The first heading line is the title; the others follow smaller.
    QString title = heading.constFirst().toHtmlEscaped();
    for (const QString& line : heading.mid(1))
        title += QStringLiteral("<br><small>%1</small>").arg(line.toHtmlEscaped());
    drawn.chart->setTitle(title);
    ShowTimeTicks(*drawn.time, from, to, MostTimeTicks);
    drawn.values->setTitleText(unit.isEmpty() ? name : QStringLiteral("%1, %2").arg(name, unit));
    // The axes go in before any series, as Chart::Add attaches to them.
    drawn.chart->addAxis(drawn.time, Qt::AlignBottom);
    drawn.chart->addAxis(drawn.values, Qt::AlignLeft);

    // Every limit line has the same name and look, so only the first one drawn keeps its legend
    // entry.
    bool limitNamed = false;
    for (const FigureLine& line : lines) {
        // Each step gets its own limit lines, since the plan may set different limits for them. A
        // limit such as "= 50" draws two lines on top of each other.
        for (auto bound : {&Limits::low, &Limits::high}) {
            if (QLineSeries* limit = LimitLine(line.points, bound, from, to)) {
                drawn.Add(limit, !limitNamed);
                limitNamed = true;
            }
        }
    }
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const FigureLine& line = lines[index];
        const QPen pen = AddressPen(index);
        auto* figure = new QLineSeries;
        // With one step the figure's name is enough; with several, the step tells the lines apart.
        figure->setName(lines.size() == 1 ? name : line.step);
        figure->setPen(pen);
        // Both kinds of mark take the line's colour, so the shape alone tells whether the check
        // held.
        QScatterSeries* held = Marks(figure->name() + QStringLiteral(": held"), pen.color(),
                                     QScatterSeries::MarkerShapeCircle);
        QScatterSeries* outside = Marks(figure->name() + QStringLiteral(": outside the limit"),
                                        pen.color(), QScatterSeries::MarkerShapeStar);
        // The line runs through all points, held or not, while each point also goes into exactly
        // one of the two mark series.
        for (const Point& point : line.points) {
            const QPointF at(double(point.time), point.measured.value);
            figure->append(at);
            (point.passed ? held : outside)->append(at);
            if (const auto range = point.measured.range) {
                // An upright line at the run's time, one series for each point. Adding it to the
                // chart also takes both ends into the value range, so the axis reaches the extreme
                // answers and not just their middle.
                auto* bar = new QLineSeries;
                bar->setPen(QPen(pen.color(), 1.5));
                bar->append({QPointF(at.x(), range->first), QPointF(at.x(), range->second)});
                drawn.Add(bar, false);
            }
        }
        // Added only now that they are filled, because Add reads the points. A mark series may be
        // empty; it then changes nothing in the range.
        drawn.Add(figure, true);
        drawn.Add(held, false);
        drawn.Add(outside, false);
    }
    // The legend's key to the shapes.
    drawn.Add(Marks(QStringLiteral("held"), MarkKeyColour, QScatterSeries::MarkerShapeCircle),
              true);
    // Like the one before, this series has no points: it exists for its legend entry and leaves
    // the value range alone.
    drawn.Add(
        Marks(QStringLiteral("outside the limit"), MarkKeyColour, QScatterSeries::MarkerShapeStar),
        true);

    // Values and limits from 45 to 80 get 3.5 on each side. When all are equal the pad is a tenth
    // of the value, at least 1: 50 gives 5 and 0 gives 1, so the axis is not empty.
    const double pad = drawn.high > drawn.low ? (drawn.high - drawn.low) / 10
                                              : std::max(1.0, std::abs(drawn.high) / 10);
    drawn.values->setRange(drawn.low - pad, drawn.high + pad);
    // Rounds the range that was just set, so it must come after setRange.
    drawn.values->applyNiceNumbers();
    return drawn.chart;
}

QString Day(std::int64_t time) {
    // The day is told in local time, so the same run can fall on another day in another time zone.
    return QDateTime::fromMSecsSinceEpoch(time).toString(QStringLiteral("dd.MM.yyyy"));
}

// The runs that measured the figure, in any of its steps.
QSet<qint64> RunsOf(const std::vector<FigureLine>& lines) {
    // A set, because one run can appear in the lines of several steps and must count once.
    QSet<qint64> runs;
    for (const FigureLine& line : lines)
        for (const Point& point : line.points)
            runs << point.run;
    return runs;
}

// The title and the lines under it: whose figure, over which runs, how many held.
QStringList Heading(const HistoryData& data, const std::vector<FigureLine>& lines,
                    const QString& name, const QString& serial) {
    // Holds runs, not points: a run counts as outside once, however many of its steps failed, and
    // even if others held.
    QSet<qint64> outside;
    bool ranges = false;
    for (const FigureLine& line : lines) {
        for (const Point& point : line.points) {
            if (!point.passed)
                outside << point.run;
            ranges = ranges || point.measured.range;
        }
    }
    QStringList heading{QStringLiteral("%1 of %2 over its runs").arg(name, serial)};
    // The days span all stored runs of the sensor, also those that did not measure this figure.
    const QString days =
        Day(data.firstRun) == Day(data.lastRun)
            ? QStringLiteral("on %1").arg(Day(data.firstRun))
            : QStringLiteral("from %1 to %2").arg(Day(data.firstRun), Day(data.lastRun));
    // Three different counts: all runs, those with this figure in some step, and those where some
    // step was outside. With 10 runs, 8 that measured it and 2 of these outside, it reads 10, 8
    // and 2.
    heading << QStringLiteral("%1 runs %2; %3 measured it, %4 outside the limit")
                   .arg(data.runs)
                   .arg(days)
                   .arg(RunsOf(lines).size())
                   .arg(outside.size());
    if (ranges)
        heading << QStringLiteral("a bar spans a step's lowest to highest answer; its mark, the "
                                  "middle");
    return heading;
}

// Called before the store is opened, so that an existing file without --force ends the command
// before any run is read. The form is dropped here and asked for again when the picture is
// written.
QString PicturePath(const CommandParser& parser) {
    const QString path = parser.Value(QStringLiteral("plot"));
    (void)FormFor(path, QStringLiteral("--plot"));
    if (QFileInfo::exists(path) && !parser.IsSet(QStringLiteral("force")))
        throw UsageError(QStringLiteral("%1 exists; --force replaces it").arg(path));
    return path;
}

} // namespace

// Reads all figures of the sensor into HistoryData, picks one name, gathers its lines by step, and
// draws them. A failing store is reported here and returns ExitOutput, while UsageError passes on
// to the caller.
int RunHistoryPlot(const QStringList& arguments) {
    const std::unique_ptr<CommandParser> parser = HistoryParser();
    parser->Parse(arguments);
    const QString serial = parser->Argument(0);
    const QString output = PicturePath(*parser);
    HistoryData data;
    try {
        // What OpenStore returns is a temporary that lives until the whole statement ends, so the
        // store stays open while the rows are taken.
        RunFigures(*OpenStore(*parser), serial, [&](const RunFigure& row) { data.Take(row); });
    } catch (const StoreError& error) {
        Complain(error.Message());
        return ExitOutput;
    }
    // Tested before the names, since without runs there are no names either and the message below
    // would mislead.
    if (data.runs == 0)
        throw UsageError(QStringLiteral("no run of %1 is stored").arg(Quoted(serial)));
    if (data.names.isEmpty())
        throw UsageError(
            QStringLiteral("no run of %1 holds a check with a figure").arg(Quoted(serial)));
    // The name is compared as FigureName cut it: "mean of 12 answers" is asked for as "mean".
    const QString name = parser->IsSet(QStringLiteral("figure"))
                             ? parser->Value(QStringLiteral("figure"))
                             : data.newestFirst;
    // Besides telling the user what can be chosen, this makes sure that LinesOf finds at least one
    // line, without which BuildChart has no first or last time.
    if (!data.names.contains(name))
        throw UsageError(
            QStringLiteral("--figure %1 names no check of the runs of %2; they have: %3")
                .arg(Quoted(name), Quoted(serial), data.names.join(QStringLiteral(", "))));
    const std::vector<FigureLine> lines = data.LinesOf(name);
    QString why;
    // Looking up the unit adds an empty one for a figure that has none, and the axis then shows
    // the name alone.
    if (!WritePicture(BuildChart(lines, name, data.units[name], Heading(data, lines, name, serial)),
                      output, FormFor(output, QStringLiteral("--plot")), why)) {
        Complain(QStringLiteral("cannot write %1: %2").arg(output, why));
        return ExitUsage;
    }
    // The first number is lower than the second when some runs did not measure the chosen figure.
    Complain(QStringLiteral("%1 of %2 runs drawn into %3")
                 .arg(RunsOf(lines).size())
                 .arg(data.runs)
                 .arg(output));
    return ExitSuccess;
}

} // namespace orvale
