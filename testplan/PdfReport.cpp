// The report on paper: A4, readable in black and white, one sensor per file.

#include "charts/ChartMarks.h"
#include "charts/TimeAxis.h"
#include "charts/Trend.h"
#include "testplan/Reports.h"

#include <QAreaSeries>
#include <QBuffer>
#include <QCategoryAxis>
#include <QChart>
#include <QGraphicsScene>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPainter>
#include <QPdfWriter>
#include <QTextOption>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace orvale {

namespace {

constexpr int Resolution = 300; // dots per inch of the page's coordinates
constexpr double MarginMillimetres = 15;
constexpr double ChartShare = 0.33; // of the page's height
// The chart is laid out at this width, then scaled onto the page, so that fonts and lines keep
// their proportions.
constexpr double ChartLayoutWidth = 1000;
// The chart's plot area is narrower than its layout: no pixel column holds less than one point.
constexpr int ChartColumns = int(ChartLayoutWidth);
constexpr int MostTimeTicks = 8;
constexpr qreal MarkSize = 10;
const QColor OutageColour(0xDD, 0xDD, 0xDD);
const QColor LatencyColour(0x70, 0x70, 0x70);

int Dots(double millimetres) {
    return int(millimetres / 25.4 * Resolution);
}

QFont Font(int points, bool bold = false) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(points);
    font.setBold(bold);
    // No ligatures, so that "fi" of a serial number or a field name reads back as two letters
    // from the PDF's text.
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

QString TimeText(const QDateTime& time) {
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"));
}

QString VerdictWord(const SensorReport& report) {
    return SensorOutcomeText(report.Outcome());
}

bool StepPassed(const StepVerdict& step) {
    return step.outcome == StepOutcome::Passed;
}

QString StepWord(const StepVerdict& step) {
    return StepOutcomeText(step.outcome).toUpper();
}

// Each page's pages are counted in a first pass, which draws "page n of ?".
class Page {
public:
    Page(QPdfWriter& writer, const SensorReport& report, int pages)
        : writer_(writer)
        , painter_(&writer)
        , report_(report)
        , pages_(pages)
        , width_(writer.width())
        , bottom_(writer.height()) {
        Header();
    }

    QPainter& Painter() { return painter_; }
    [[nodiscard]] int Width() const { return width_; }
    [[nodiscard]] int Top() const { return top_; }
    [[nodiscard]] int Number() const { return number_; }

    // Starts a new page unless `height` still fits on this one.
    void Room(int height) {
        if (top_ + height <= bottom_)
            return;
        writer_.newPage();
        ++number_;
        top_ = 0;
        Header();
    }
    void Skip(int height) { top_ += height; }

    // Wrapped text in a box at x of the given width; its height, at least a line's. A word
    // wider than the box (a serial number, a path) breaks where it must.
    int TextHeight(const QString& text, const QFont& font, int width) {
        painter_.setFont(font);
        return std::max(
            painter_.fontMetrics().height(),
            int(std::ceil(
                painter_.boundingRect(QRectF(0, 0, width, bottom_), text, Wrapping()).height())));
    }
    void Text(int x, int width, const QString& text, const QFont& font) {
        painter_.setFont(font);
        painter_.drawText(QRectF(x, top_, width, bottom_ - top_), text, Wrapping());
    }

private:
    // What ties a loose page to its sensor and run.
    void Header() {
        const QFont font = Font(8);
        painter_.setFont(font);
        painter_.setPen(Qt::black);
        const QString right = QStringLiteral("started %1    page %2 of %3")
                                  .arg(TimeText(report_.start))
                                  .arg(number_)
                                  .arg(pages_ > 0 ? QString::number(pages_) : QStringLiteral("?"));
        const int rightWidth = painter_.fontMetrics().horizontalAdvance(right);
        const QString left = painter_.fontMetrics().elidedText(
            QStringLiteral("%1    %2").arg(report_.serial, report_.planName), Qt::ElideMiddle,
            width_ - rightWidth - Dots(5));
        const int height = painter_.fontMetrics().height();
        painter_.drawText(QRect(0, 0, width_, height), Qt::AlignLeft, left);
        painter_.drawText(QRect(0, 0, width_, height), Qt::AlignRight, right);
        painter_.setPen(QPen(Qt::black, Dots(0.2)));
        painter_.drawLine(0, height + Dots(1), width_, height + Dots(1));
        top_ = height + Dots(5);
    }

    static QTextOption Wrapping() {
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        return option;
    }

    QPdfWriter& writer_;
    QPainter painter_;
    const SensorReport& report_;
    int pages_;
    int width_;
    int bottom_;
    int top_ = 0;
    int number_ = 1;
};

void Verdict(Page& page, const SensorReport& report) {
    const QFont title = Font(14, true);
    page.Text(0, page.Width(), QStringLiteral("Orvale sensor test report"), title);
    page.Skip(page.TextHeight(QStringLiteral("X"), title, page.Width()) + Dots(3));
    const QFont big = Font(36, true);
    const QString word = VerdictWord(report);
    const bool passed = word == u"PASS";
    const int boxHeight = page.TextHeight(word, big, page.Width()) + Dots(4);
    const QRect box(0, page.Top(), Dots(75), boxHeight);
    QPainter& painter = page.Painter();
    // Anything but a pass is white on black, so that it stands out also on a grey printout.
    painter.setPen(QPen(Qt::black, Dots(0.8)));
    painter.setBrush(passed ? Qt::white : Qt::black);
    painter.drawRect(box);
    painter.setPen(passed ? Qt::black : Qt::white);
    painter.setFont(big);
    painter.drawText(box, Qt::AlignCenter, word);
    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);

    const int x = box.right() + Dots(6);
    const int width = page.Width() - x;
    const auto passedSteps = std::count_if(report.steps.begin(), report.steps.end(), StepPassed);
    QList<std::pair<QString, QFont>> lines{
        {report.serial, Font(16, true)},
        {report.planName, Font(12)},
        {QStringLiteral("%1 of %2 steps passed").arg(passedSteps).arg(report.steps.size()),
         Font(9)}};
    if (const QString reason = report.Reason(); !reason.isEmpty())
        lines.append({reason, Font(9)});
    int linesHeight = 0;
    for (const auto& [text, font] : lines)
        linesHeight += page.TextHeight(text, font, width);
    // Centred beside the box; a long serial number pushes what follows down.
    const int top = page.Top();
    page.Skip(std::max(0, (boxHeight - linesHeight) / 2));
    for (const auto& [text, font] : lines) {
        page.Text(x, width, text, font);
        page.Skip(page.TextHeight(text, font, width));
    }
    page.Skip(std::max(top + boxHeight, page.Top()) - page.Top() + Dots(5));
}

void Facts(Page& page, const SensorReport& report) {
    const QList<std::pair<QString, QString>> rows{
        {QStringLiteral("Serial number"), report.serial},
        {QStringLiteral("Address"), QString::number(report.address)},
        {QStringLiteral("Port"),
         QStringLiteral("%1 (device %2 at the start)").arg(report.port, report.device)},
        {QStringLiteral("Bench"), report.bench},
        {QStringLiteral("Operator"), report.operatorName},
        {QStringLiteral("Start"), TimeText(report.start)},
        {QStringLiteral("End"), TimeText(report.end)},
        {QStringLiteral("Plan"), report.planName},
        {QStringLiteral("Plan file"), report.planPath},
        {QStringLiteral("Plan SHA-256"), QString::fromLatin1(report.planSha256)},
        {QStringLiteral("Program version"), QStringLiteral("orvale ") + report.version},
    };
    const QFont label = Font(9, true);
    const QFont value = Font(9);
    const int labelWidth = Dots(35);
    for (const auto& [name, text] : rows) {
        const int height = page.TextHeight(text, value, page.Width() - labelWidth);
        page.Room(height);
        page.Text(0, labelWidth, name, label);
        page.Text(labelWidth, page.Width() - labelWidth, text, value);
        page.Skip(height);
    }
    page.Skip(Dots(5));
}

void Rule(Page& page, int thickness) {
    page.Painter().setPen(QPen(Qt::black, thickness));
    page.Painter().drawLine(0, page.Top(), page.Width(), page.Top());
    page.Skip(Dots(1));
}

void Heading(Page& page, const QString& text) {
    const QFont font = Font(12, true);
    page.Room(Dots(20));
    page.Text(0, page.Width(), text, font);
    page.Skip(page.TextHeight(text, font, page.Width()) + Dots(1));
}

// The table's columns: check, limit, measured, verdict; a step's own row has its title over the
// first three.
constexpr double CheckShares[] = {0.22, 0.22, 0.44, 0.12};
constexpr double StepShares[] = {0.88, 0.12};

void Row(Page& page, const QStringList& cells, const QFont& font,
         const double* shares = CheckShares) {
    int height = 0;
    int x = 0;
    QList<int> xs;
    QList<int> widths;
    for (qsizetype i = 0; i < cells.size(); ++i) {
        const int width = int(page.Width() * shares[i]) - Dots(1.5);
        xs << x;
        widths << width;
        height = std::max(height, page.TextHeight(cells[i], font, width));
        x += int(page.Width() * shares[i]);
    }
    page.Room(height);
    for (qsizetype i = 0; i < cells.size(); ++i)
        page.Text(xs[i], widths[i], cells[i], font);
    page.Skip(height + Dots(1));
}

void Steps(Page& page, const SensorReport& report) {
    const QFont head = Font(9, true);
    const QFont body = Font(8);
    Heading(page, QStringLiteral("Steps"));
    Row(page,
        {QStringLiteral("Expected"), QStringLiteral("Limit"), QStringLiteral("Measured"),
         QStringLiteral("Verdict")},
        head);
    Rule(page, Dots(0.5));
    int number = 0;
    for (const StepVerdict& step : report.steps) {
        QString title = QStringLiteral("%1. %2").arg(++number).arg(step.name);
        if (!step.command.isEmpty())
            title += QStringLiteral(" (%1, %2 answers judged)").arg(step.command).arg(step.judged);
        if (!step.reason.isEmpty())
            title += QStringLiteral(": ") + step.reason;
        page.Room(Dots(12));
        Row(page, {title, StepWord(step)}, head, StepShares);
        for (const Check& check : step.checks)
            Row(page,
                {check.what, check.limit, check.measured,
                 check.passed ? QStringLiteral("pass") : QStringLiteral("FAIL")},
                body);
        Rule(page, Dots(0.2));
    }
    page.Skip(Dots(4));
}

// A line's look: its dashes in widths of the pen, long enough to show in the legend's key.
QPen LinePen(const QColor& colour, qreal width, const QList<qreal>& dashes = {}) {
    QPen pen(colour, width);
    pen.setCapStyle(Qt::FlatCap);
    if (!dashes.isEmpty())
        pen.setDashPattern(dashes);
    return pen;
}

QLineSeries* Line(const QString& name, const QPen& pen) {
    auto* series = new QLineSeries;
    series->setName(name);
    series->setPen(pen);
    return series;
}

qint64 Msecs(const QDateTime& time) {
    return time.toMSecsSinceEpoch();
}

// What the chart draws of the run, in plot's terms.
struct RunSeries {
    std::vector<TrendPoint> filling;
    std::vector<TrendPoint> latency;
    std::vector<TrendMark> marks;
    std::vector<TrendMark> severalAnswers; // of one kind: plot has no mark for them
    // Where the line was down, as plot shades it: from a lost line, or a request that found no
    // line or could not go out, to the next record of anything else.
    std::vector<TimeRange> outages;
};

RunSeries SeriesOf(const std::vector<RunPoint>& run, qint64 last) {
    RunSeries series;
    bool wasDown = false;
    for (const RunPoint& point : run) {
        const qint64 time = Msecs(point.time);
        const bool down = point.kind == RecordKind::LineLost || point.kind == RecordKind::NoLine ||
                          point.kind == RecordKind::NotSent;
        if (down && !wasDown)
            series.outages.push_back({time, last});
        else if (!down && wasDown)
            series.outages.back().to = time;
        wasDown = down;
        if (point.kind == RecordKind::Answer && point.percent)
            series.filling.push_back({time, *point.percent});
        if (point.latencyMs)
            series.latency.push_back({time, *point.latencyMs});
        if (point.kind == RecordKind::CheckError)
            series.marks.push_back({time, 0, MarkKind::CheckError});
        else if (point.kind == RecordKind::SensorFault)
            series.marks.push_back({time, 0, MarkKind::SensorFault});
        else if (point.kind == RecordKind::NoAnswer)
            series.marks.push_back({time, 0, MarkKind::NoAnswer});
        else if (point.kind == RecordKind::SeveralAnswers)
            series.severalAnswers.push_back({time, 0, MarkKind::CheckError});
    }
    // The trace keeps the records' order; a clock set back must not break the searches.
    const auto byTime = [](const auto& a, const auto& b) {
        return a.time < b.time;
    };
    std::stable_sort(series.filling.begin(), series.filling.end(), byTime);
    std::stable_sort(series.latency.begin(), series.latency.end(), byTime);
    std::stable_sort(series.marks.begin(), series.marks.end(), byTime);
    std::stable_sort(series.severalAnswers.begin(), series.severalAnswers.end(), byTime);
    PlaceMarks(series.filling, series.marks);
    PlaceMarks(series.filling, series.severalAnswers);
    return series;
}

// Adds a series on the time axis and the given value axis; only the first of its name is in the
// legend.
void Attach(QChart* chart, QAbstractSeries* series, QAbstractAxis* time, QAbstractAxis* values) {
    const QList<QAbstractSeries*> earlier = chart->series();
    const bool named = std::none_of(earlier.begin(), earlier.end(), [&](QAbstractSeries* s) {
        return s->name() == series->name();
    });
    chart->addSeries(series);
    series->attachAxis(time);
    series->attachAxis(values);
    chart->legend()->markers(series).constFirst()->setVisible(named);
}

// A value's line, per pixel column its lowest and highest point, broken where the line was
// down or the answers paused.
void AddLine(QChart* chart, const std::vector<TrendPoint>& points, const RunSeries& run,
             const TimeRange& span, const QString& name, const QPen& pen, QAbstractAxis* time,
             QAbstractAxis* values) {
    const std::int64_t gap = GapSlots * UsualStep(points);
    for (std::span<const TrendPoint> piece : Segments(points, run.outages, gap)) {
        auto* line = Line(name, pen);
        for (const TrendPoint& point : Decimate(piece, span.from, span.to, ChartColumns))
            line->append(double(point.time), point.value);
        Attach(chart, line, time, values);
    }
}

// The outages as grey bands over the full height, beneath the lines; each at least a few
// thousandths of the run wide, so that a single slot without a line stays seen.
void AddOutages(QChart* chart, const std::vector<TimeRange>& outages, const TimeRange& span,
                QAbstractAxis* time, QValueAxis* percentAxis) {
    auto* upper = new QLineSeries;
    for (const TimeRange& outage : outages) {
        const double from = double(outage.from);
        const double to = double(std::max(outage.to, outage.from + (span.to - span.from) / 300));
        upper->append({QPointF(from, 0), QPointF(from, percentAxis->max()),
                       QPointF(to, percentAxis->max()), QPointF(to, 0)});
    }
    auto* band = new QAreaSeries(upper);
    upper->setParent(band); // the band draws its edge but does not own it
    band->setName(QStringLiteral("line down"));
    band->setPen(Qt::NoPen);
    band->setBrush(OutageColour);
    Attach(chart, band, time, percentAxis);
    // The legend's key otherwise shows the band's missing edge, not its grey.
    QLegendMarker* key = chart->legend()->markers(band).constFirst();
    key->setShape(QLegend::MarkerShapeRectangle);
    key->setBrush(OutageColour);
    key->setPen(QPen(OutageColour));
}

// Each step's limits as level lines over its own span of time.
void AddLimits(QChart* chart, const std::vector<StepStart>& steps, qint64 end, QAbstractAxis* time,
               QValueAxis* percentAxis, QValueAxis* latencyAxis) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const double from = double(Msecs(steps[i].time));
        const double to = double(i + 1 < steps.size() ? Msecs(steps[i + 1].time) : end);
        for (const double value : steps[i].fillingLimits) {
            auto* line = Line(QStringLiteral("filling limit"), LinePen(Qt::black, 1.5, {4, 2}));
            line->append({QPointF(from, value), QPointF(to, value)});
            Attach(chart, line, time, percentAxis);
        }
        for (const double value : steps[i].latencyLimits) {
            auto* line =
                Line(QStringLiteral("latency limit"), LinePen(LatencyColour, 1.5, {4, 2, 1, 2}));
            line->append({QPointF(from, value), QPointF(to, value)});
            Attach(chart, line, time, latencyAxis);
        }
    }
}

// The marks of what went wrong, per pixel column the first of each kind.
void AddMarks(QChart* chart, const RunSeries& run, const TimeRange& span, QAbstractAxis* time,
              QAbstractAxis* percentAxis) {
    std::array<QScatterSeries*, MarkKinds.size()> byKind{};
    for (const TrendMark& mark : DecimateMarks(run.marks, span.from, span.to, ChartColumns)) {
        QScatterSeries*& series = byKind[std::size_t(mark.kind)];
        if (!series)
            series = MarkSeries(MarkName(mark.kind), MarkKeyColour, mark.kind, MarkSize);
        series->append(double(mark.time), mark.value);
    }
    if (!run.severalAnswers.empty()) {
        auto* several = MarkSeries(QStringLiteral("several answers"), MarkKeyColour,
                                   MarkKind::CheckError, MarkSize + 2);
        several->setMarkerShape(QScatterSeries::MarkerShapeStar);
        for (const TrendMark& mark :
             DecimateMarks(run.severalAnswers, span.from, span.to, ChartColumns))
            several->append(double(mark.time), mark.value);
        Attach(chart, several, time, percentAxis);
    }
    for (QScatterSeries* series : byKind) {
        if (series)
            Attach(chart, series, time, percentAxis);
    }
}

// Each step's start as a dashed upright line, numbered as in the table, over the drawn chart.
void MarkStepStarts(Page& page, const QChart& chart, const std::vector<StepStart>& steps,
                    const TimeRange& span, const QRectF& target, double scale) {
    const QRectF area = chart.plotArea();
    const double length = std::max<double>(1, double(span.to - span.from));
    const double top = target.top() + area.top() * scale;
    QPainter& painter = page.Painter();
    painter.setFont(Font(7, true));
    // Steps that start close together (an operator's prompt answered at once) have their
    // numbers one below the other.
    double labelTop = top;
    double labelEnd = target.left();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const double share = double(Msecs(steps[i].time) - span.from) / length;
        const double x = target.left() + (area.left() + area.width() * share) * scale;
        painter.setPen(QPen(Qt::black, Dots(0.25), Qt::DashLine));
        painter.drawLine(QPointF(x, top), QPointF(x, target.top() + area.bottom() * scale));
        const QString number = QString::number(i + 1);
        labelTop = i > 0 && x < labelEnd ? labelTop + painter.fontMetrics().height() : top;
        labelEnd = x + Dots(1) + painter.fontMetrics().horizontalAdvance(number);
        painter.setPen(Qt::black);
        painter.drawText(QPointF(x + Dots(0.5), labelTop + painter.fontMetrics().ascent()), number);
    }
}

QValueAxis* ValueAxis(const QString& title, double top) {
    auto* axis = new QValueAxis;
    axis->setTitleText(title);
    axis->setRange(0, top);
    return axis;
}

// The filling and the latency over the run, with plot's marks for what went wrong, the line's
// outages, each step's limits and start.
void RunChart(Page& page, const SensorReport& report) {
    const std::vector<RunPoint>& points = report.run.Points();
    const std::vector<StepStart>& steps = report.run.Steps();
    if (points.empty())
        return;
    const qint64 from =
        std::min(Msecs(points.front().time),
                 steps.empty() ? Msecs(points.front().time) : Msecs(steps.front().time));
    const TimeRange span{from,
                         std::max({Msecs(points.back().time), Msecs(report.end), from + 1000})};
    const RunSeries run = SeriesOf(points, span.to);
    const int height = int(page.Width() * ChartShare / 0.7);
    page.Room(height);
    auto* chart = new QChart;
    chart->setTitle(QStringLiteral("Filling and latency over the run"));
    chart->setBackgroundVisible(false);

    double mostPercent = 0;
    for (const TrendPoint& point : run.filling)
        mostPercent = std::max(mostPercent, point.value);
    double mostLatency = 1;
    for (const TrendPoint& point : run.latency)
        mostLatency = std::max(mostLatency, point.value);
    for (const StepStart& step : steps) {
        for (const double limit : step.latencyLimits)
            mostLatency = std::max(mostLatency, limit);
    }
    auto* time = new QCategoryAxis;
    ShowTimeTicks(*time, span.from, span.to, MostTimeTicks);
    // A full tank's line would hide in the chart's frame.
    const bool nearFull = mostPercent >= 98;
    auto* percentAxis = ValueAxis(QStringLiteral("filling, %"), nearFull ? 110 : 100);
    percentAxis->setTickCount(nearFull ? 12 : 11);
    percentAxis->setLabelFormat(QStringLiteral("%.0f"));
    auto* latencyAxis = ValueAxis(QStringLiteral("latency, ms"), mostLatency * 1.1);
    latencyAxis->applyNiceNumbers();
    chart->addAxis(time, Qt::AlignBottom);
    chart->addAxis(percentAxis, Qt::AlignLeft);
    chart->addAxis(latencyAxis, Qt::AlignRight);
    if (!run.outages.empty())
        AddOutages(chart, run.outages, span, time, percentAxis);
    // Latency beneath the filling: on a long run its ups and downs fill a band, which a
    // dotted line would turn into stripes.
    AddLine(chart, run.latency, run, span, QStringLiteral("latency, ms (right)"),
            LinePen(LatencyColour, 1), time, latencyAxis);
    AddLine(chart, run.filling, run, span, QStringLiteral("filling, % (left)"),
            LinePen(Qt::black, 3), time, percentAxis);
    AddLimits(chart, steps, span.to, time, percentAxis, latencyAxis);
    AddMarks(chart, run, span, time, percentAxis);

    chart->setTitleFont(Font(11, true));
    // A line's key in the legend is a piece of the line: thick black filling, thin grey latency.
    chart->legend()->setMarkerShape(QLegend::MarkerShapeFromSeries);
    chart->legend()->setFont(Font(9));
    chart->legend()->setLabelColor(Qt::black);
    for (QAbstractAxis* axis : chart->axes()) {
        axis->setLabelsFont(Font(8));
        axis->setTitleFont(Font(9, true));
        axis->setLabelsColor(Qt::black);
        axis->setTitleBrush(Qt::black);
        axis->setGridLineColor(QColor(0xC0, 0xC0, 0xC0));
    }
    const QSizeF size(ChartLayoutWidth, ChartLayoutWidth * height / page.Width());
    QGraphicsScene scene;
    scene.addItem(chart);
    chart->setGeometry(QRectF(QPointF(0, 0), size));
    scene.setSceneRect(QRectF(QPointF(0, 0), size));
    const QRectF target(0, page.Top(), page.Width(), height);
    scene.render(&page.Painter(), target, QRectF(QPointF(0, 0), size));
    MarkStepStarts(page, *chart, steps, span, target, page.Width() / ChartLayoutWidth);
    page.Skip(height);
    const QString caption =
        QStringLiteral("Dashed upright lines: the start of each step, numbered as in the table.");
    page.Text(0, page.Width(), caption, Font(8));
    page.Skip(page.TextHeight(caption, Font(8), page.Width()) + Dots(4));
}

// Each loss of the line and each reconnect, with the device opened after it.
void LineEvents(Page& page, const SensorReport& report) {
    QList<std::pair<QString, QString>> rows;
    for (const RunPoint& point : report.run.Points()) {
        if (point.kind == RecordKind::LineLost)
            rows << std::pair{TimeText(point.time), QStringLiteral("line lost: ") + point.detail};
        else if (point.kind == RecordKind::LineBack)
            rows << std::pair{TimeText(point.time),
                              QStringLiteral("reconnected, device %1 opened").arg(point.detail)};
    }
    if (rows.isEmpty())
        return;
    Heading(page, QStringLiteral("The line"));
    const QFont font = Font(9);
    const int timeWidth = Dots(50);
    for (const auto& [time, what] : rows) {
        const int height = page.TextHeight(what, font, page.Width() - timeWidth);
        page.Room(height);
        page.Text(0, timeWidth, time, font);
        page.Text(timeWidth, page.Width() - timeWidth, what, font);
        page.Skip(height + Dots(1));
    }
    page.Skip(Dots(4));
}

// Lines to fill in by hand on the paper copy.
void Signatures(Page& page) {
    const QFont font = Font(9);
    const int line = Dots(10);
    page.Room(2 * line + Dots(6));
    page.Skip(Dots(6));
    QPainter& painter = page.Painter();
    const QList<std::pair<QString, double>> fields{{QStringLiteral("Name"), 0.0},
                                                   {QStringLiteral("Date"), 0.45},
                                                   {QStringLiteral("Signature"), 0.65}};
    for (const QString& role : {QStringLiteral("Tested by"), QStringLiteral("Reviewed by")}) {
        page.Skip(line - Dots(5));
        page.Text(0, Dots(28), role, Font(9, true));
        const int left = Dots(28);
        const int width = page.Width() - left;
        for (qsizetype i = 0; i < fields.size(); ++i) {
            const int x = left + int(width * fields[i].second);
            const int end = i + 1 < fields.size()
                                ? left + int(width * fields[i + 1].second) - Dots(4)
                                : page.Width();
            page.Text(x, end - x, fields[i].first, Font(7));
            painter.setPen(QPen(Qt::black, Dots(0.2)));
            const int y = page.Top() + page.TextHeight(QStringLiteral("X"), font, width);
            painter.drawLine(x + Dots(i == 2 ? 16 : 9), y, end, y);
        }
        page.Skip(Dots(5));
    }
}

// Draws the report; the number of pages it took.
int Draw(QIODevice& device, const SensorReport& report, int pages) {
    QPdfWriter writer(&device);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(
        QMarginsF(MarginMillimetres, MarginMillimetres, MarginMillimetres, MarginMillimetres),
        QPageLayout::Millimeter);
    writer.setResolution(Resolution);
    writer.setTitle(QStringLiteral("%1: %2").arg(report.serial, report.planName));
    writer.setCreator(QStringLiteral("orvale ") + report.version);
    Page page(writer, report, pages);
    Verdict(page, report);
    Facts(page, report);
    Steps(page, report);
    RunChart(page, report);
    LineEvents(page, report);
    Signatures(page);
    return page.Number();
}

} // namespace

QByteArray ReportPdf(const SensorReport& report) {
    QBuffer counting;
    counting.open(QIODevice::WriteOnly);
    const int pages = Draw(counting, report, 0);
    QBuffer bytes;
    bytes.open(QIODevice::WriteOnly);
    Draw(bytes, report, pages);
    return bytes.data();
}

} // namespace orvale
