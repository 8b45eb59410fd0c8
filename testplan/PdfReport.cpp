// The report on paper: A4, readable in black and white, one sensor per file.

#include "charts/ChartMarks.h"
#include "testplan/Reports.h"

#include <QBuffer>
#include <QChart>
#include <QDateTimeAxis>
#include <QGraphicsScene>
#include <QLineSeries>
#include <QPainter>
#include <QPdfWriter>
#include <QValueAxis>

namespace orvale {

namespace {

// ReportPdf gives the writer this same value; with another one there, Dots would no longer yield
// true millimetres.
constexpr int Resolution = 300; // dots per inch of the page's coordinates
constexpr double MarginMillimetres = 15;
constexpr double ChartShare = 0.38; // of the page's height

// An inch is 25.4 mm, and the fraction is cut off: Dots(3) is 35 (from 35.4) and Dots(0.2) is 2.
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

// A writing position that runs down the page. The drawing methods leave top_ alone: a caller
// measures with TextHeight, makes room, draws, then calls Skip, and without the Skip the next
// block would print over this one. The painter starts on the writer in the constructor, so page
// size, margins and resolution must be set before, and the writer must outlive the page.
class Page {
public:
    explicit Page(QPdfWriter& writer)
        : writer_(writer)
        , painter_(&writer)
        , width_(writer.width())
        , bottom_(writer.height()) {}

    QPainter& Painter() { return painter_; }
    [[nodiscard]] int Width() const { return width_; }
    [[nodiscard]] int Top() const { return top_; }

    // Starts a new page unless `height` still fits on this one.
    void Room(int height) {
        // A block ending exactly at bottom_ still fits. After a new page the position is 0, so a
        // caller must read Top() only after Room.
        if (top_ + height <= bottom_)
            return;
        writer_.newPage();
        top_ = 0;
    }
    void Skip(int height) { top_ += height; }

    // Wrapped text in a box at x of the given width; its height, at least a line's.
    int TextHeight(const QString& text, const QFont& font, int width) {
        painter_.setFont(font);
        // An empty text has a box without height; taking at least the line height keeps its row
        // from collapsing.
        return std::max(
            painter_.fontMetrics().height(),
            painter_
                .boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap | Qt::AlignLeft, text)
                .height());
    }
    void Text(int x, int width, const QString& text, const QFont& font, int flags = 0) {
        painter_.setFont(font);
        painter_.drawText(QRect(x, top_, width, 100000), Qt::TextWordWrap | flags, text);
    }

private:
    QPdfWriter& writer_;
    QPainter painter_;
    int width_;
    int bottom_;
    int top_ = 0;
};

void Verdict(Page& page, const SensorReport& report) {
    const QFont title = Font(14, true);
    page.Text(0, page.Width(), QStringLiteral("Orvale sensor test report"), title);
    page.Skip(page.TextHeight(QStringLiteral("X"), title, page.Width()) + Dots(3));
    const QFont big = Font(40, true);
    const QString word = SensorOutcomeText(report.Outcome());
    const bool passed = report.Outcome() == SensorOutcome::Pass;
    const int height = page.TextHeight(word, big, page.Width()) + Dots(4);
    const QRect box(0, page.Top(), Dots(70), height);
    QPainter& painter = page.Painter();
    // A failure is white on black, so that it stands out also on a grey printout.
    painter.setPen(QPen(Qt::black, Dots(0.8)));
    painter.setBrush(passed ? Qt::white : Qt::black);
    painter.drawRect(box);
    painter.setPen(passed ? Qt::black : Qt::white);
    painter.setFont(big);
    painter.drawText(box, Qt::AlignCenter, word);
    // The page has one painter for everything: with the white pen left in place, the text that
    // follows would be white on white paper.
    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);
    page.Text(box.right() + Dots(6), page.Width() - box.width() - Dots(6),
              report.serial + u'\n' + report.planName, Font(16, true), Qt::AlignVCenter);
    page.Skip(height + Dots(5));
}

void Facts(Page& page, const SensorReport& report) {
    const QString time = QStringLiteral("yyyy-MM-dd HH:mm:ss t");
    const QList<std::pair<QString, QString>> rows{
        {QStringLiteral("Serial number"), report.serial},
        {QStringLiteral("Address"), QString::number(report.address)},
        {QStringLiteral("Port"), QStringLiteral("%1 (device %2)").arg(report.port, report.device)},
        {QStringLiteral("Bench"), report.bench},
        {QStringLiteral("Operator"), report.operatorName},
        {QStringLiteral("Start"), report.start.toString(time)},
        {QStringLiteral("End"), report.end.toString(time)},
        {QStringLiteral("Plan"), report.planName},
        {QStringLiteral("Plan file"), report.planPath},
        {QStringLiteral("Plan SHA-256"), QString::fromLatin1(report.planSha256)},
        {QStringLiteral("Program version"), QStringLiteral("orvale ") + report.version},
    };
    const QFont label = Font(9, true);
    const QFont value = Font(9);
    const int labelWidth = Dots(35);
    for (const auto& [name, text] : rows) {
        // Only the value is measured, as it may wrap; the label has to fit its 35 mm on one line.
        // Room comes before both texts, so that a label and its value stay on one page.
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

// The table's columns: check, limit, measured, verdict; a step's own row has its title over the
// first three.
constexpr double CheckShares[] = {0.22, 0.22, 0.44, 0.12};
// 0.88 is the sum of the first three check shares, 0.22 + 0.22 + 0.44, which puts the step's
// outcome above its checks' verdicts. Change both tables together.
constexpr double StepShares[] = {0.88, 0.12};

// Measures all cells first and draws them in a second pass: the tallest cell decides the row's
// height, and a page break must come before the first cell is drawn. On a width of 2126 dots the
// check columns start at 0, 467, 934 and 1869. The shares must have an entry for each cell, as the
// pointer carries no length.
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
    // Keeps the heading and the column titles from standing alone at the foot of a page.
    page.Room(Dots(20));
    page.Text(0, page.Width(), QStringLiteral("Steps"), Font(12, true));
    page.Skip(page.TextHeight(QStringLiteral("X"), Font(12, true), page.Width()) + Dots(1));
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
        // Row asks only for its own height. These 12 mm also hold a first check under a one-line
        // title, so that the title does not end a page by itself.
        page.Room(Dots(12));
        Row(page, {title, StepOutcomeText(step.outcome).toUpper()}, head, StepShares);
        for (const Check& check : step.checks)
            Row(page,
                {check.what, check.limit, check.measured,
                 check.passed ? QStringLiteral("pass") : QStringLiteral("FAIL")},
                body);
        Rule(page, Dots(0.2));
    }
    page.Skip(Dots(4));
}

// Lines differ by pen style and not by colour, to be told apart in black and white. The series has
// no owner until the chart takes it in addSeries.
QLineSeries* Line(const QString& name, Qt::PenStyle style, int width) {
    auto* series = new QLineSeries;
    series->setName(name);
    series->setPen(QPen(Qt::black, width, style));
    return series;
}

// The filling and the latency over the run, with plot's marks for what went wrong.
void RunChart(Page& page, const SensorReport& report) {
    const std::vector<RunPoint>& run = report.run.Points();
    if (run.empty())
        return;
    // A4 is about 0.7 times as wide as it is high, so width / 0.7 approximates the page's height:
    // 2126 dots of width give a chart 1154 dots high.
    const int height = int(page.Width() * ChartShare / 0.7);
    page.Room(height);
    auto* chart = new QChart;
    chart->setTitle(QStringLiteral("Filling and latency over the run"));
    chart->setBackgroundVisible(false);
    auto* percent = Line(QStringLiteral("filling, %"), Qt::SolidLine, 3);
    auto* latency = Line(QStringLiteral("latency, ms"), Qt::DotLine, 2);
    auto* checkErrors = MarkSeries(QStringLiteral("check error"), CheckErrorColour,
                                   QScatterSeries::MarkerShapeCircle, 10);
    auto* faults = MarkSeries(QStringLiteral("sensor fault"), FaultColour,
                              QScatterSeries::MarkerShapeRectangle, 10);
    auto* missed = MarkSeries(QStringLiteral("no answer"), MissedColour,
                              QScatterSeries::MarkerShapeTriangle, 10);
    // Starts at 1 so that the axis keeps a real range when no point has a latency.
    double mostLatency = 1;
    double mostPercent = 0;
    for (const RunPoint& point : run) {
        // QDateTimeAxis reads x values as milliseconds since the epoch.
        const double x = double(point.time.toMSecsSinceEpoch());
        if (point.kind == RecordKind::Answer && point.percent) {
            percent->append(x, *point.percent);
            mostPercent = std::max(mostPercent, *point.percent);
        }
        if (point.latencyMs) {
            latency->append(x, *point.latencyMs);
            mostLatency = std::max(mostLatency, *point.latencyMs);
        }
        // A mark sits at the record's filling when it still has a percentage, else on the zero
        // line.
        const double y = point.percent.value_or(0);
        if (point.kind == RecordKind::CheckError)
            checkErrors->append(x, y);
        else if (point.kind == RecordKind::SensorFault)
            faults->append(x, y);
        else if (point.kind != RecordKind::Answer && point.kind != RecordKind::LineBack)
            missed->append(x, 0);
    }
    const QDateTime from = run.front().time;
    // A single point, or several at one instant, would give an axis of no length; it gets one
    // second.
    const QDateTime to = std::max(run.back().time, from.addSecs(1));
    auto* time = new QDateTimeAxis;
    time->setRange(from, to);
    time->setTickCount(6);
    time->setFormat(from.date() == to.date() ? QStringLiteral("HH:mm:ss")
                                             : QStringLiteral("dd.MM HH:mm"));
    time->setTitleText(QStringLiteral("local time"));
    auto* percentAxis = new QValueAxis;
    // A full tank's line would hide in the chart's frame.
    const bool nearFull = mostPercent >= 98;
    percentAxis->setRange(0, nearFull ? 110 : 100);
    // One tick for each 10 %: 11 ticks from 0 to 100, 12 from 0 to 110.
    percentAxis->setTickCount(nearFull ? 12 : 11);
    percentAxis->setLabelFormat(QStringLiteral("%.0f"));
    percentAxis->setTitleText(QStringLiteral("filling, %"));
    auto* latencyAxis = new QValueAxis;
    latencyAxis->setRange(0, mostLatency * 1.1);
    latencyAxis->applyNiceNumbers();
    latencyAxis->setTitleText(QStringLiteral("latency, ms"));
    chart->addAxis(time, Qt::AlignBottom);
    chart->addAxis(percentAxis, Qt::AlignLeft);
    chart->addAxis(latencyAxis, Qt::AlignRight);
    for (QXYSeries* series :
         std::initializer_list<QXYSeries*>{percent, latency, checkErrors, faults, missed}) {
        // A series can be attached only to axes of the chart it belongs to, so the axes go in
        // above and the series here before attachAxis. The marks share the percent axis because
        // their y is a filling.
        chart->addSeries(series);
        series->attachAxis(time);
        series->attachAxis(series == latency ? latencyAxis : percentAxis);
    }
    chart->setTitleFont(Font(11, true));
    chart->legend()->setFont(Font(9));
    for (QAbstractAxis* axis : chart->axes()) {
        axis->setLabelsFont(Font(8));
        axis->setTitleFont(Font(9, true));
        axis->setLabelsColor(Qt::black);
        axis->setTitleBrush(Qt::black);
        axis->setGridLineColor(QColor(0xC0, 0xC0, 0xC0));
    }
    chart->legend()->setLabelColor(Qt::black);
    // Laid out at screen size, then scaled onto the page, so that fonts and lines keep their
    // proportions.
    const QSizeF size(1000, 1000 * height / page.Width());
    // The scene takes over the chart in addItem, and the chart its series and axes, so all of them
    // go when this function returns.
    QGraphicsScene scene;
    scene.addItem(chart);
    // No view lays the chart out here, so it needs its size set before it is rendered.
    chart->setGeometry(QRectF(QPointF(0, 0), size));
    scene.setSceneRect(QRectF(QPointF(0, 0), size));
    // Source and target have the same proportions, 1000 by 542 onto 2126 by 1154, since render
    // keeps the aspect ratio and would otherwise leave a strip empty.
    scene.render(&page.Painter(), QRectF(0, page.Top(), page.Width(), height),
                 QRectF(QPointF(0, 0), size));
    page.Skip(height);
}

} // namespace

QByteArray ReportPdf(const SensorReport& report) {
    QBuffer bytes;
    bytes.open(QIODevice::WriteOnly);
    {
        // The PDF is complete only once painting has ended. At the end of this block the page and
        // its painter go first, then the writer; only then may the buffer be read.
        QPdfWriter writer(&bytes);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(
            QMarginsF(MarginMillimetres, MarginMillimetres, MarginMillimetres, MarginMillimetres),
            QPageLayout::Millimeter);
        writer.setResolution(Resolution);
        writer.setTitle(QStringLiteral("%1: %2").arg(report.serial, report.planName));
        writer.setCreator(QStringLiteral("orvale ") + report.version);
        Page page(writer);
        Verdict(page, report);
        Facts(page, report);
        Steps(page, report);
        RunChart(page, report);
    }
    return bytes.data();
}

} // namespace orvale
