// plot: filling percent and litres of a poll recording over time, as PNG or SVG.

#include "plot/Plot.h"

#include "plot/Picture.h"

#include "charts/ChartMarks.h"
#include "charts/TimeAxis.h"
#include "charts/Trend.h"
#include "diagnostics/Messages.h"
#include "options/CommandParser.h"
#include "options/ExitCodes.h"
#include "options/OptionValues.h"
#include "records/Recording.h"

#include <QAreaSeries>
#include <QCategoryAxis>
#include <QChart>
#include <QDir>
#include <QFileInfo>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScatterSeries>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sys/stat.h>

namespace orvale {

namespace {

// Lines under the title beyond the run's own: the chart keeps at least half the picture.
constexpr int MostSummaryLines = 4;
constexpr int MostTimeTicks = 8;

// Colours chosen to stay apart for the common colour-vision deficiencies.
const QColor LitresColour(0x00, 0x9E, 0x73);
const QColor OutageColour(0xDD, 0xDD, 0xDD);

QScatterSeries* Marks(const QString& name, const QColor& fill, MarkKind kind) {
    return MarkSeries(name, fill, kind, 11);
}

struct Span {
    std::optional<double> low;
    std::optional<double> high;
    void Take(double value) {
        low = std::min(low.value_or(value), value);
        high = std::max(high.value_or(value), value);
    }
};

// One address's lines and marks, a few bytes a record.
struct Trace {
    std::vector<TrendPoint> percent;
    std::vector<TrendPoint> litres;
    std::vector<TrendMark> marks;
};

// What one address's records held.
struct Tally {
    qsizetype records = 0;
    Span percent;
    Span litres;
    int checkErrors = 0;
    int faults = 0;
    int missed = 0;
};

// The line's own troubles, whichever sensor's slot they fell in.
struct Outages {
    int lineLost = 0;
    int noLine = 0;
    int notSent = 0;
};

// What the picture needs of a recording, gathered record by record so that no record is held.
struct PlotData {
    std::optional<QList<int>> picked; // the addresses to draw; all when none are named
    std::set<int> seen;               // the addresses the recording holds
    std::map<int, Trace> traces;      // by address; -1 for records that name none
    std::map<int, Tally> tallies;     // by address, of the records that name one
    std::vector<double> litresPerPercent;
    Tally all;
    Outages outages;
    std::vector<std::pair<std::int64_t, bool>> lineDown; // each record's time, and whether the
                                                         // line was down at it
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    double mostPercent = 100;
    double mostLitres = 0;

    // The lines join the readings that can be trusted; marks sit on the percent scale, at their
    // sensor's level (placed once all readings are in).
    void Take(const Reading& reading) {
        if (reading.address) {
            seen.insert(*reading.address);
            if (picked && !picked->contains(*reading.address))
                return;
        }
        const std::int64_t x = reading.time.toMSecsSinceEpoch();
        first = std::min(first, x);
        last = std::max(last, x);
        mostPercent = std::max(mostPercent, reading.percent.value_or(0));
        Count(reading, all);
        if (reading.address)
            Count(reading, tallies[*reading.address]);
        outages.lineLost += reading.kind == RecordKind::LineLost;
        outages.noLine += reading.kind == RecordKind::NoLine;
        outages.notSent += reading.kind == RecordKind::NotSent;
        lineDown.emplace_back(x, reading.kind == RecordKind::LineLost ||
                                     reading.kind == RecordKind::NoLine ||
                                     reading.kind == RecordKind::NotSent);
        Trace* trace = nullptr;
        const auto traceOf = [&] {
            return trace ? trace : (trace = &traces[reading.address.value_or(-1)]);
        };
        if (reading.Trusted() && reading.percent)
            traceOf()->percent.push_back({x, *reading.percent});
        if (reading.Trusted() && reading.litres) {
            traceOf()->litres.push_back({x, *reading.litres});
            mostLitres = std::max(mostLitres, *reading.litres);
        }
        if (reading.Trusted() && reading.percent && reading.litres && *reading.percent > 0)
            litresPerPercent.push_back(*reading.litres / *reading.percent);
        if (!reading.answered)
            traceOf()->marks.push_back({x, 0, MarkKind::NoAnswer});
        else if (reading.checkError)
            traceOf()->marks.push_back({x, 0, MarkKind::CheckError});
        else if (reading.sensorFault)
            traceOf()->marks.push_back({x, 0, MarkKind::SensorFault});
    }

    // Leaves out of the picture the records stamped far from all the others (a clock that was
    // not set): the axis spans the rest. How many were left out.
    qsizetype LeaveOutFarTimes() {
        std::vector<std::int64_t> times;
        times.reserve(lineDown.size());
        for (const auto& [time, down] : lineDown)
            times.push_back(time);
        std::sort(times.begin(), times.end());
        const TimeRange bulk = BulkOf(times);
        const auto far = [&](const auto& item) {
            return item.time < bulk.from || item.time > bulk.to;
        };
        for (auto& [address, trace] : traces) {
            std::erase_if(trace.percent, far);
            std::erase_if(trace.litres, far);
            std::erase_if(trace.marks, far);
        }
        const qsizetype before = qsizetype(lineDown.size());
        std::erase_if(lineDown, [&](const auto& state) {
            return state.first < bulk.from || state.first > bulk.to;
        });
        first = bulk.from;
        last = bulk.to;
        return before - qsizetype(lineDown.size());
    }

    static void Count(const Reading& reading, Tally& tally) {
        ++tally.records;
        if (reading.Trusted() && reading.percent)
            tally.percent.Take(*reading.percent);
        if (reading.Trusted() && reading.litres)
            tally.litres.Take(*reading.litres);
        tally.missed += !reading.answered;
        tally.checkErrors += reading.answered && reading.checkError;
        tally.faults += reading.answered && !reading.checkError && reading.sensorFault;
    }
};

// Litres for one percent of filling as the records tell it: the median over the trusted
// readings that have both, so that a few odd readings do not tilt it.
std::optional<double> LitresPerPercent(std::vector<double>& ratios) {
    if (ratios.empty())
        return std::nullopt;
    const auto middle = ratios.begin() + std::ptrdiff_t(ratios.size() / 2);
    std::nth_element(ratios.begin(), middle, ratios.end());
    return *middle;
}

// The tank as the records tell it, made the round number it most likely is (1000 l where the
// readings' rounding gives 999 l), when one lies within half a percent.
double RoundTank(double litres) {
    for (int digits : {1, 2}) {
        const double unit = std::pow(10.0, std::floor(std::log10(litres)) + 1 - digits);
        const double round = std::ceil(litres / unit) * unit;
        if (round - litres <= litres * 0.005)
            return round;
    }
    return litres;
}

// A step of 1, 2 or 5 times a power of ten, the smallest not below `least`.
double RoundStep(double least) {
    const double power = std::pow(10.0, std::floor(std::log10(least)));
    for (double factor : {1.0, 2.0, 5.0})
        if (factor * power >= least)
            return factor * power;
    return 10 * power;
}

QString Range(const Span& span, const QString& unit) {
    return span.low ? QStringLiteral("%1 to %2 %3").arg(*span.low).arg(*span.high).arg(unit)
                    : QStringLiteral("no trusted reading");
}

// The records, the range of the trusted readings and what went wrong.
QString TallyText(const Tally& tally) {
    return QStringLiteral("%1 records; filling %2 (%3)")
        .arg(tally.records)
        .arg(Range(tally.percent, QStringLiteral("%")), Range(tally.litres, QStringLiteral("l")));
}

QString ErrorsText(const Tally& tally) {
    return QStringLiteral("check errors %1, sensor faults %2, missed answers %3")
        .arg(tally.checkErrors)
        .arg(tally.faults)
        .arg(tally.missed);
}

// Lines under the title: the run as a whole and the line's outages, then each sensor's own
// when there are several, as many as leave the chart its room; the rest are summed up.
QStringList Summary(const PlotData& data, const QString& tank) {
    const Outages& out = data.outages;
    const QString outages = QStringLiteral("; line lost %1, no line %2, not sent %3")
                                .arg(out.lineLost)
                                .arg(out.noLine)
                                .arg(out.notSent);
    if (data.tallies.size() <= 1)
        return {TallyText(data.all) + tank + QStringLiteral("; ") + ErrorsText(data.all) + outages};
    QStringList lines{
        QStringLiteral("%1 records of %2 sensors").arg(data.all.records).arg(data.tallies.size()) +
        tank + outages};
    // Past the room, the last line sums up the sensors left.
    const std::size_t shown = data.tallies.size() <= MostSummaryLines
                                  ? data.tallies.size()
                                  : std::size_t(MostSummaryLines - 1);
    Tally rest;
    std::size_t index = 0;
    for (const auto& [address, tally] : data.tallies) {
        if (index++ < shown) {
            lines << QStringLiteral("address %1: %2; %3")
                         .arg(address)
                         .arg(TallyText(tally), ErrorsText(tally));
            continue;
        }
        rest.records += tally.records;
        rest.checkErrors += tally.checkErrors;
        rest.faults += tally.faults;
        rest.missed += tally.missed;
    }
    if (shown < data.tallies.size())
        lines << QStringLiteral("%1 more sensors: %2 records; %3")
                     .arg(data.tallies.size() - shown)
                     .arg(rest.records)
                     .arg(ErrorsText(rest));
    return lines;
}

QCategoryAxis* TimeAxis(const PlotData& data) {
    auto* axis = new QCategoryAxis;
    ShowTimeTicks(*axis, data.first, std::max(data.last, data.first + 1000), MostTimeTicks);
    return axis;
}

QList<QPointF> PointsOf(const std::vector<TrendPoint>& points) {
    QList<QPointF> shown;
    shown.reserve(qsizetype(points.size()));
    for (const TrendPoint& point : points)
        shown.append(QPointF(double(point.time), point.value));
    return shown;
}

template <typename T> void SortByTime(std::vector<T>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const T& a, const T& b) { return a.time < b.time; });
}

// The spans in which the line was down: from a record of a lost line, no line or a request not
// sent to the next record of anything else (the line back, an answer or its lack).
std::vector<TimeRange> OutageSpans(std::vector<std::pair<std::int64_t, bool>>& states,
                                   std::int64_t last) {
    std::stable_sort(states.begin(), states.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TimeRange> spans;
    std::optional<std::int64_t> from;
    for (const auto& [time, down] : states) {
        if (down && !from)
            from = time;
        else if (!down && from) {
            spans.push_back({*from, time});
            from.reset();
        }
    }
    if (from)
        spans.push_back({*from, last});
    return spans;
}

// Each address's lines, as the live view's trend draws them: per pixel column the lowest and
// highest reading, and each kind of mark, in the address's colour at its level. The picture is
// wider than its plot area, so no column of the plot holds less than one of these.
struct DrawnLine {
    QXYSeries* series = nullptr;
    bool litres = false;
    bool named = false; // the first piece of a broken line stands for all in the legend
};

struct Drawn {
    QList<DrawnLine> lines;
    QList<QXYSeries*> marks;
};

// Several sensors' lines are named by address; many, by number alone after the first, so
// that every name fits the legend.
QString LineName(int address, std::size_t index, std::size_t lines) {
    if (lines == 1)
        return QStringLiteral("filling");
    if (address < 0)
        return QStringLiteral("no address");
    return index == 0 || lines <= 6 ? QStringLiteral("address %1").arg(address)
                                    : QString::number(address);
}

Drawn DrawTraces(PlotData& data, const std::vector<TimeRange>& outages) {
    Drawn drawn;
    const int columns = PictureSize.width();
    // One sensor keeps a colour for each scale. Several take a look each; their litres, a thin
    // line beneath all percent lines, show only where they leave the percent.
    const bool several = data.traces.size() > 1;
    QList<DrawnLine> litresLines;
    std::size_t index = 0;
    for (auto& [address, trace] : data.traces) {
        const QPen pen = AddressPen(index);
        const QString name = LineName(address, index, data.traces.size());
        ++index;
        SortByTime(trace.percent);
        SortByTime(trace.litres);
        SortByTime(trace.marks);
        PlaceMarks(trace.percent, trace.marks);
        const auto addLines = [&](const std::vector<TrendPoint>& points, bool litres) {
            bool named = !litres; // the first piece of the percent line
            const std::int64_t gap = GapSlots * UsualStep(points);
            for (std::span<const TrendPoint> run : Segments(points, outages, gap)) {
                auto* line = new QLineSeries;
                line->setName(name);
                line->setPen(!litres   ? pen
                             : several ? QPen(pen.color(), 1)
                                       : QPen(LitresColour, 2, Qt::DashLine));
                line->replace(PointsOf(Decimate(run, data.first, data.last, columns)));
                // A reading alone between two breaks is drawn as a dot.
                line->setPointsVisible(run.size() == 1);
                line->setMarkerSize(2 * line->pen().widthF());
                (litres ? litresLines : drawn.lines) << DrawnLine{line, litres, named};
                named = false;
            }
        };
        addLines(trace.percent, false);
        addLines(trace.litres, true);
        std::array<QList<QPointF>, MarkKinds.size()> marks;
        for (const TrendMark& mark : DecimateMarks(trace.marks, data.first, data.last, columns))
            marks[std::size_t(mark.kind)].append(QPointF(double(mark.time), mark.value));
        for (const MarkKind kind : MarkKinds) {
            QScatterSeries* series =
                Marks(name + QStringLiteral(": ") + MarkName(kind), pen.color(), kind);
            series->replace(marks[std::size_t(kind)]);
            drawn.marks << series;
        }
        trace = Trace();
    }
    drawn.lines = several ? litresLines + drawn.lines : drawn.lines + litresLines;
    return drawn;
}

// The outages as grey bands over the full height, beneath the lines; each at least a few
// pixel columns wide, so that a single slot without a line stays seen.
void AddOutages(QChart* chart, const std::vector<TimeRange>& outages, const PlotData& data,
                QAbstractAxis* time, QValueAxis* percentAxis) {
    const std::int64_t narrowest = 3 * (data.last - data.first) / PictureSize.width();
    const double top = percentAxis->max();
    auto* upper = new QLineSeries;
    for (const TimeRange& span : outages) {
        const double from = double(span.from);
        const double to = double(std::max(span.to, span.from + narrowest));
        upper->append({QPointF(from, 0), QPointF(from, top), QPointF(to, top), QPointF(to, 0)});
    }
    auto* band = new QAreaSeries(upper);
    upper->setParent(band); // the band draws its edge but does not own it
    band->setName(QStringLiteral("line down: %1").arg(outages.size()));
    band->setPen(Qt::NoPen);
    band->setBrush(OutageColour);
    chart->addSeries(band);
    band->attachAxis(time);
    band->attachAxis(percentAxis);
    // A swatch of the grey: the shape from a band cuts its name short.
    chart->legend()->markers(band).constFirst()->setShape(QLegend::MarkerShapeRectangle);
}

// The chart owns its series and axes. With the tank's capacity known, both scales show the
// same filling: a sensor whose litres agree with its percent draws one line on top of the
// other.
QChart* BuildChart(PlotData& data, const QString& title, std::optional<double> givenCapacity,
                   const QStringList& notes) {
    const std::vector<TimeRange> outages = OutageSpans(data.lineDown, data.last);
    const std::size_t addresses = data.traces.size();
    Drawn drawn = DrawTraces(data, outages);

    std::optional<double> perPercent = givenCapacity ? std::optional(*givenCapacity / 100)
                                                     : LitresPerPercent(data.litresPerPercent);
    if (perPercent && !givenCapacity)
        perPercent = RoundTank(*perPercent * 100) / 100;
    QString tank;
    if (perPercent)
        tank = QStringLiteral("; tank %1 l%2")
                   .arg(*perPercent * 100, 0, 'f', 0)
                   .arg(givenCapacity ? QString() : QStringLiteral(" by the records"));

    auto* chart = new QChart;
    // Each line's dashes and each mark's shape, so that the legend reads in black and white.
    chart->legend()->setMarkerShape(QLegend::MarkerShapeFromSeries);
    QString heading = title.toHtmlEscaped();
    for (const QString& line : Summary(data, tank) + notes)
        heading += QStringLiteral("<br><small>%1</small>").arg(line.toHtmlEscaped());
    chart->setTitle(heading);
    auto* time = TimeAxis(data);
    auto* percentAxis = new QValueAxis;
    percentAxis->setTitleText(QStringLiteral("filling, %"));
    auto* litresAxis = new QValueAxis;
    litresAxis->setTitleText(addresses > 1 ? QStringLiteral("filling, litres (thin lines)")
                                           : QStringLiteral("filling, litres (dashed)"));
    if (perPercent && *perPercent > 0) {
        // Readings beyond the tank widen both scales alike.
        const double top = std::max(data.mostPercent, data.mostLitres / *perPercent);
        percentAxis->setRange(0, top);
        litresAxis->setRange(0, top * *perPercent);
        percentAxis->setTickCount(11);
        percentAxis->setLabelFormat(QStringLiteral("%.0f"));
        // Round litres wherever they fall on the percent scale; the percent grid serves both.
        const double step = RoundStep(top * *perPercent / 10);
        litresAxis->setTickType(QValueAxis::TicksDynamic);
        litresAxis->setTickAnchor(0);
        litresAxis->setTickInterval(step);
        litresAxis->setGridLineVisible(false);
        litresAxis->setLabelFormat(step >= 1 ? QStringLiteral("%.0f") : QStringLiteral("%.1f"));
    } else {
        percentAxis->setRange(0, data.mostPercent);
        litresAxis->setRange(0, std::max(1.0, data.mostLitres * 1.1));
        litresAxis->applyNiceNumbers();
    }
    chart->addAxis(time, Qt::AlignBottom);
    chart->addAxis(percentAxis, Qt::AlignLeft);
    chart->addAxis(litresAxis, Qt::AlignRight);
    if (!outages.empty())
        AddOutages(chart, outages, data, time, percentAxis);
    for (const DrawnLine& line : drawn.lines) {
        chart->addSeries(line.series);
        line.series->attachAxis(time);
        line.series->attachAxis(line.litres ? litresAxis : percentAxis);
        chart->legend()->markers(line.series).constFirst()->setVisible(line.named);
    }
    const auto addMarks = [&](QXYSeries* series, bool named) {
        chart->addSeries(series);
        series->attachAxis(time);
        series->attachAxis(percentAxis);
        chart->legend()->markers(series).constFirst()->setVisible(named);
    };
    for (QXYSeries* series : drawn.marks)
        addMarks(series, false);
    // The legend's key to the shapes.
    for (const MarkKind kind : MarkKinds)
        addMarks(Marks(MarkName(kind), MarkKeyColour, kind), true);
    return chart;
}

bool SameFile(const QString& a, const QString& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Where the picture goes, refused before anything is read or drawn when it would replace the
// recording itself, or an existing picture without --force.
QString PicturePath(const CommandParser& parser, const QString& input) {
    const QFileInfo inputInfo(input);
    // Beside a pipe, /dev/stdin or a link, a picture would land in the wrong place.
    if (!parser.IsSet(QStringLiteral("out")) && (!inputInfo.isFile() || inputInfo.isSymLink()))
        throw UsageError(
            QStringLiteral("%1 is no plain file to put the picture beside: name it with --out")
                .arg(input));
    const QString output =
        parser.IsSet(QStringLiteral("out"))
            ? parser.Value(QStringLiteral("out"))
            : inputInfo.dir().filePath(inputInfo.completeBaseName() + QStringLiteral(".png"));
    if (SameFile(input, output))
        throw UsageError(QStringLiteral("--out %1 is the recording itself").arg(output));
    if (QFileInfo::exists(output) && !parser.IsSet(QStringLiteral("force")))
        throw UsageError(QStringLiteral("%1 exists; --force replaces it").arg(output));
    return output;
}

std::optional<double> Capacity(const CommandParser& parser) {
    if (!parser.IsSet(QStringLiteral("capacity")))
        return std::nullopt;
    bool ok = false;
    const QString text = parser.Value(QStringLiteral("capacity"));
    const double litres = text.toDouble(&ok);
    if (!ok || !(litres > 0) || litres > 1e9)
        throw UsageError(
            QStringLiteral("--capacity wants the tank's litres, more than 0, not '%1'").arg(text));
    return litres;
}

} // namespace

int RunPlot(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("plot"),
                         QStringLiteral("Draws the filling in percent and in litres of a poll "
                                        "recording (CSV, JSON Lines or text) over time, and marks "
                                        "check errors, sensor faults and missed answers, a line "
                                        "per address; the line's outages are shaded and "
                                        "counted. Lines that are no record are skipped and "
                                        "named."));
    parser.AddArgument(QStringLiteral("FILE"),
                       QStringLiteral("The recording; also /dev/stdin or a pipe, with --out."));
    parser.AddOption(QStringLiteral("out"), QStringLiteral("picture"),
                     QStringLiteral("The picture to write, .png or .svg (default: FILE's name "
                                    "with .png)."));
    parser.AddFlag(QStringLiteral("force"), QStringLiteral("Replace an existing picture."));
    parser.AddOption(QStringLiteral("capacity"), QStringLiteral("litres"),
                     QStringLiteral("The tank's capacity, which 100 % on the litres scale "
                                    "stands for (default: as the records' litres and percent "
                                    "tell it)."));
    parser.AddOption(QStringLiteral("address"), QStringLiteral("list"),
                     QStringLiteral("The addresses to draw, such as 1,3,9 or 1-5 (default: all "
                                    "the recording holds)."));
    parser.Parse(arguments);
    const QString input = parser.Argument(0);
    const std::optional<double> capacity = Capacity(parser);
    PlotData data;
    if (parser.IsSet(QStringLiteral("address")))
        data.picked = ParseAddresses(parser.Value(QStringLiteral("address")));
    const QString output = PicturePath(parser, input);
    const PictureForm form = FormFor(output, QStringLiteral("--out"));

    ReadRecords(
        input, [&](Reading&& reading) { data.Take(reading); },
        [&](QString&& skipped) { Complain(QStringLiteral("%1 %2, skipped").arg(input, skipped)); });
    for (int address : data.picked.value_or(QList<int>()))
        if (!data.seen.contains(address))
            throw UsageError(
                QStringLiteral("--address %1: %2 holds no record of it").arg(address).arg(input));
    if (data.all.records == 0)
        throw UsageError(QStringLiteral("%1 holds no record to plot").arg(input));
    QStringList notes;
    if (const qsizetype far = data.LeaveOutFarTimes(); far > 0) {
        notes << QStringLiteral("%1 records stamped far outside the rest (a clock not set?) left "
                                "out of the time axis")
                     .arg(far);
        Complain(notes.constLast());
    }
    if (data.traces.size() > DistinctLooks) {
        notes << QStringLiteral("%1 addresses: beyond %2 the lines' looks repeat; --address "
                                "draws fewer")
                     .arg(data.traces.size())
                     .arg(DistinctLooks);
        Complain(notes.constLast());
    }

    QString why;
    if (!WritePicture(
            BuildChart(data, QStringLiteral("Filling over time: ") + QFileInfo(input).fileName(),
                       capacity, notes),
            output, form, why)) {
        Complain(QStringLiteral("cannot write %1: %2").arg(output, why));
        return ExitUsage;
    }
    Complain(QStringLiteral("%1 records drawn into %2").arg(data.all.records).arg(output));
    return ExitSuccess;
}

} // namespace orvale
