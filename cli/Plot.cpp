// plot: filling percent and litres of a poll recording over time, as PNG or SVG.

#include "CommandLine.h"
#include "Commands.h"
#include "Messages.h"
#include "Recording.h"

#include <QChart>
#include <QChartView>
#include <QDateTimeAxis>
#include <QDir>
#include <QFileInfo>
#include <QLineSeries>
#include <QPainter>
#include <QSaveFile>
#include <QScatterSeries>
#include <QSvgGenerator>
#include <QValueAxis>

#include <algorithm>

namespace orvale {

namespace {

// The layout size of the chart view and the size of both picture forms; sharing it keeps the
// rendering at one to one.
constexpr QSize PictureSize{1200, 600};

// Colours chosen to stay apart for the common colour-vision deficiencies.
const QColor PercentColour(0x00, 0x72, 0xB2);
const QColor LitresColour(0x00, 0x9E, 0x73);
const QColor CheckErrorColour(0xD5, 0x5E, 0x00);
const QColor FaultColour(0xCC, 0x79, 0xA7);
const QColor MissedColour(0x40, 0x40, 0x40);

// Percent and litres of one tank often fall on one line: the litres are dashed and drawn over
// the wider percent line, so that both stay visible.
QLineSeries* Line(const QString& name, const QColor& colour, Qt::PenStyle style, int width) {
    // Created without a parent: nothing deletes the series until BuildChart adds it to the chart,
    // which then owns it.
    auto* series = new QLineSeries;
    series->setName(name);
    series->setPen(QPen(colour, width, style));
    return series;
}

QScatterSeries* Marks(const QString& name, const QColor& colour,
                      QScatterSeries::MarkerShape shape) {
    auto* series = new QScatterSeries;
    series->setName(name);
    series->setColor(colour);
    series->setBorderColor(colour);
    series->setMarkerShape(shape);
    series->setMarkerSize(11);
    return series;
}

// The chart owns its series and axes. The lines join the readings that can be trusted; marks
// sit on the percent scale, at the reading's percent where it has one, else on the zero line.
QChart* BuildChart(const Recording& recording, const QString& title) {
    auto* percent = Line(QStringLiteral("filling, %"), PercentColour, Qt::SolidLine, 4);
    auto* litres = Line(QStringLiteral("filling, litres"), LitresColour, Qt::DashLine, 2);
    auto* checkErrors =
        Marks(QStringLiteral("check error"), CheckErrorColour, QScatterSeries::MarkerShapeCircle);
    auto* faults =
        Marks(QStringLiteral("sensor fault"), FaultColour, QScatterSeries::MarkerShapeRectangle);
    auto* missed =
        Marks(QStringLiteral("no answer"), MissedColour, QScatterSeries::MarkerShapeTriangle);

    // Stays 0 when no trusted reading has litres; the litres axis then falls back to a maximum of
    // 1.
    double mostLitres = 0;
    for (const Reading& reading : recording.readings) {
        // QDateTimeAxis places points by milliseconds since the epoch, so each x value has to be
        // in that unit.
        const double x = double(reading.time.toMSecsSinceEpoch());
        const double y = reading.percent.value_or(0);
        // Values under a check error or a sensor fault stay out of both lines and out of
        // mostLitres, so one corrupt number cannot stretch the litres scale. Such a percent still
        // sets the height of its mark.
        const bool trusted = !reading.checkError && !reading.sensorFault;
        if (reading.percent && trusted)
            percent->append(x, *reading.percent);
        if (reading.litres && trusted) {
            // Points are joined in the recording's order. A reading without a usable value adds no
            // point, so the line runs straight across the gap.
            litres->append(x, *reading.litres);
            mostLitres = std::max(mostLitres, *reading.litres);
        }
        // A reading gets one mark at most: no answer comes before a check error, and a check error
        // before a sensor fault. With both errors at 40 percent, only the check error's circle is
        // drawn, at 40.
        if (!reading.answered)
            missed->append(x, 0);
        else if (reading.checkError)
            checkErrors->append(x, y);
        else if (reading.sensorFault)
            faults->append(x, y);
    }

    auto* chart = new QChart;
    chart->setTitle(title);
    auto* time = new QDateTimeAxis;
    // Both iterators are dereferenced below, so the recording must hold at least one reading;
    // RunPlot refuses an empty one before it calls this. Searching for the extremes avoids relying
    // on the readings being in time order.
    const auto [first, last] =
        std::minmax_element(recording.readings.begin(), recording.readings.end(),
                            [](const Reading& a, const Reading& b) { return a.time < b.time; });
    // A single reading, or several at the same instant, would give an axis of no width; the range
    // is therefore at least one second.
    time->setRange(first->time, std::max(last->time, first->time.addSecs(1)));
    // daysTo counts midnights passed, not spans of 24 hours: from 23:59 to 00:01 is one day, so
    // the labels show the date as soon as the recording crosses midnight.
    time->setFormat(first->time.daysTo(last->time) > 0 ? QStringLiteral("dd.MM HH:mm")
                                                       : QStringLiteral("HH:mm:ss"));
    time->setTitleText(QStringLiteral("local time"));
    auto* percentAxis = new QValueAxis;
    percentAxis->setRange(0, 100);
    percentAxis->setTitleText(QStringLiteral("filling, %"));
    auto* litresAxis = new QValueAxis;
    // Leaves a tenth of headroom above the highest trusted value: 500 litres give 550, which
    // applyNiceNumbers may then widen to round ticks. The floor of 1 keeps the axis from
    // collapsing when there are no litres.
    litresAxis->setRange(0, std::max(1.0, mostLitres * 1.1));
    litresAxis->setTitleText(QStringLiteral("filling, litres"));
    litresAxis->applyNiceNumbers();
    chart->addAxis(time, Qt::AlignBottom);
    chart->addAxis(percentAxis, Qt::AlignLeft);
    chart->addAxis(litresAxis, Qt::AlignRight);
    // The order of this list is the drawing order: litres over percent, marks over both. A series
    // can be attached only to an axis of the same chart, so the axes are added above and each
    // series just before its attachAxis calls.
    for (QXYSeries* series :
         std::initializer_list<QXYSeries*>{percent, litres, checkErrors, faults, missed}) {
        chart->addSeries(series);
        series->attachAxis(time);
        series->attachAxis(series == litres ? litresAxis : percentAxis);
    }
    return chart;
}

enum class PictureForm { Png, Svg };

// Looks at the last suffix only and ignores its case: "run.PNG" is a PNG, "run.png.svg" an SVG.
PictureForm FormFor(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"png")
        return PictureForm::Png;
    if (suffix == u"svg")
        return PictureForm::Svg;
    throw UsageError(
        QStringLiteral("--out %1: the picture's name must end in .png or .svg").arg(path));
}

// Writes the picture whole or not at all: into a temporary file that replaces `path` only when
// complete.
bool Draw(QChartView& view, const QString& path, PictureForm form, QString& why) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        why = file.errorString();
        return false;
    }
    if (form == PictureForm::Png) {
        QImage image(PictureSize, QImage::Format_ARGB32);
        // A new QImage holds undefined pixels, so it has to be filled before anything is painted
        // on it.
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        view.render(&painter);
        // Painting must be over before the image is encoded.
        painter.end();
        // On this return commit() has not been called, so QSaveFile discards its temporary file
        // and a picture already at the path stays as it was.
        if (!image.save(&file, "PNG")) {
            why = QStringLiteral("PNG encoding failed");
            return false;
        }
    } else {
        // The generator and its painter live only in this block. The painter is destroyed first,
        // which ends the painting and completes the SVG in the file; that has to happen before
        // commit() below.
        QSvgGenerator svg;
        svg.setOutputDevice(&file);
        svg.setSize(PictureSize);
        svg.setViewBox(QRect(QPoint(0, 0), PictureSize));
        svg.setTitle(view.chart()->title());
        QPainter painter(&svg);
        view.render(&painter);
    }
    // commit() also fails when an earlier write to the file failed. For SVG this is the only place
    // where a write error shows.
    if (!file.commit()) {
        why = file.errorString();
        return false;
    }
    return true;
}

} // namespace

int RunPlot(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("plot"),
                         QStringLiteral("Draws the filling in percent and in litres of a poll "
                                        "recording (CSV or JSON Lines) over time, and marks "
                                        "check errors, sensor faults and missed answers. Lines "
                                        "that are no record are skipped and named."));
    parser.AddArgument(QStringLiteral("FILE"), QStringLiteral("The recording."));
    parser.AddOption(QStringLiteral("out"), QStringLiteral("picture"),
                     QStringLiteral("The picture to write, .png or .svg (default: FILE's name "
                                    "with .png)."));
    parser.Parse(arguments);
    const QString input = parser.Argument(0);
    const QFileInfo inputInfo(input);
    // The default picture lies beside the recording, not in the working folder, and only the last
    // suffix is replaced: "/data/run.2.csv" gives "/data/run.2.png".
    const QString output =
        parser.IsSet(QStringLiteral("out"))
            ? parser.Value(QStringLiteral("out"))
            : inputInfo.dir().filePath(inputInfo.completeBaseName() + QStringLiteral(".png"));
    // Checked before the recording is read, so a wrong picture name fails at once.
    const PictureForm form = FormFor(output);

    const Recording recording = ReadRecording(input);
    for (const QString& skipped : recording.skipped)
        Complain(QStringLiteral("%1 %2, skipped").arg(input, skipped));
    if (recording.readings.isEmpty())
        throw UsageError(QStringLiteral("%1 holds no record to plot").arg(input));

    // The view takes ownership of the chart, and with it of the series and axes.
    QChartView view(
        BuildChart(recording, QStringLiteral("Filling over time: ") + inputInfo.fileName()));
    view.setRenderHint(QPainter::Antialiasing);
    view.resize(PictureSize);
    view.grab(); // lays the chart out at its final size
    QString why;
    if (!Draw(view, output, form, why)) {
        Complain(QStringLiteral("cannot write %1: %2").arg(output, why));
        return ExitUsage;
    }
    // Counts all readings, the missed and faulty ones too. The number is filled in first, so a
    // percent sign in the path is not taken for a placeholder.
    Complain(QStringLiteral("%1 records drawn into %2").arg(recording.readings.size()).arg(output));
    return ExitSuccess;
}

} // namespace orvale
