// plot: filling percent and litres of a poll recording over time, as PNG or SVG.

#include "plot/Plot.h"
#include "charts/ChartMarks.h"
#include "diagnostics/Messages.h"
#include "options/CommandParser.h"
#include "options/ExitCodes.h"
#include "records/Recording.h"

#include <QBuffer>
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
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace {

constexpr QSize PictureSize{1200, 600};

// Colours chosen to stay apart for the common colour-vision deficiencies.
const QColor PercentColour(0x00, 0x72, 0xB2);
const QColor LitresColour(0x00, 0x9E, 0x73);

// Percent and litres of one tank often fall on one line: the litres are dashed and drawn over
// the wider percent line, so that both stay visible.
QLineSeries* Line(const QString& name, const QColor& colour, Qt::PenStyle style, int width) {
    auto* series = new QLineSeries;
    series->setName(name);
    series->setPen(QPen(colour, width, style));
    return series;
}

QScatterSeries* Marks(const QString& name, const QColor& colour,
                      QScatterSeries::MarkerShape shape) {
    return MarkSeries(name, colour, shape, 11);
}

// Litres for one percent of filling as the records tell it: the median over the trusted
// readings that have both, so that a few odd readings do not tilt it.
std::optional<double> LitresPerPercent(const Recording& recording) {
    std::vector<double> ratios;
    for (const Reading& reading : recording.readings) {
        if (reading.Trusted() && reading.percent && reading.litres && *reading.percent > 0)
            ratios.push_back(*reading.litres / *reading.percent);
    }
    if (ratios.empty())
        return std::nullopt;
    const auto middle = ratios.begin() + std::ptrdiff_t(ratios.size() / 2);
    std::nth_element(ratios.begin(), middle, ratios.end());
    return *middle;
}

struct Span {
    std::optional<double> low;
    std::optional<double> high;
    void Take(double value) {
        low = std::min(low.value_or(value), value);
        high = std::max(high.value_or(value), value);
    }
};

// One line under the title: the range of the trusted readings and what went wrong.
QString Summary(const Recording& recording, const QString& tank) {
    Span percent;
    Span litres;
    int checkErrors = 0;
    int faults = 0;
    int missed = 0;
    for (const Reading& reading : recording.readings) {
        if (reading.Trusted() && reading.percent)
            percent.Take(*reading.percent);
        if (reading.Trusted() && reading.litres)
            litres.Take(*reading.litres);
        missed += !reading.answered;
        checkErrors += reading.answered && reading.checkError;
        faults += reading.answered && !reading.checkError && reading.sensorFault;
    }
    const auto range = [](const Span& span, const QString& unit) {
        return span.low ? QStringLiteral("%1 to %2 %3").arg(*span.low).arg(*span.high).arg(unit)
                        : QStringLiteral("no trusted reading");
    };
    QString text =
        QStringLiteral("%1 records; filling %2 (%3)")
            .arg(recording.readings.size())
            .arg(range(percent, QStringLiteral("%")), range(litres, QStringLiteral("l")));
    return text + tank +
           QStringLiteral("; check errors %1, sensor faults %2, missed answers %3")
               .arg(checkErrors)
               .arg(faults)
               .arg(missed);
}

QDateTimeAxis* TimeAxis(const Recording& recording) {
    const auto [first, last] =
        std::minmax_element(recording.readings.begin(), recording.readings.end(),
                            [](const Reading& a, const Reading& b) { return a.time < b.time; });
    const QDateTime from = first->time.toLocalTime();
    const QDateTime to = std::max(last->time.toLocalTime(), from.addSecs(1));
    auto* axis = new QDateTimeAxis;
    axis->setRange(from, to);
    axis->setTickCount(7);
    const QString date = QStringLiteral("dd.MM.yyyy");
    if (from.date() == to.date()) {
        axis->setFormat(QStringLiteral("HH:mm:ss"));
        axis->setTitleText(QStringLiteral("local time, ") + from.toString(date));
    } else {
        axis->setFormat(QStringLiteral("dd.MM HH:mm"));
        axis->setTitleText(
            QStringLiteral("local time, %1 to %2").arg(from.toString(date), to.toString(date)));
    }
    return axis;
}

// The chart owns its series and axes. The lines join the readings that can be trusted; marks
// sit on the percent scale, at the reading's percent where it has one, else on the zero line.
// With the tank's capacity known, both scales show the same filling: a sensor whose litres
// agree with its percent draws one line on top of the other.
QChart* BuildChart(const Recording& recording, const QString& title,
                   std::optional<double> givenCapacity) {
    auto* percent = Line(QStringLiteral("filling, %"), PercentColour, Qt::SolidLine, 4);
    auto* litres = Line(QStringLiteral("filling, litres"), LitresColour, Qt::DashLine, 2);
    auto* checkErrors =
        Marks(QStringLiteral("check error"), CheckErrorColour, QScatterSeries::MarkerShapeCircle);
    auto* faults =
        Marks(QStringLiteral("sensor fault"), FaultColour, QScatterSeries::MarkerShapeRectangle);
    auto* missed =
        Marks(QStringLiteral("no answer"), MissedColour, QScatterSeries::MarkerShapeTriangle);

    double mostPercent = 100;
    double mostLitres = 0;
    for (const Reading& reading : recording.readings) {
        const double x = double(reading.time.toMSecsSinceEpoch());
        const double y = reading.percent.value_or(0);
        mostPercent = std::max(mostPercent, y);
        if (reading.percent && reading.Trusted())
            percent->append(x, *reading.percent);
        if (reading.litres && reading.Trusted()) {
            litres->append(x, *reading.litres);
            mostLitres = std::max(mostLitres, *reading.litres);
        }
        if (!reading.answered)
            missed->append(x, 0);
        else if (reading.checkError)
            checkErrors->append(x, y);
        else if (reading.sensorFault)
            faults->append(x, y);
    }
    const std::optional<double> perPercent =
        givenCapacity ? std::optional(*givenCapacity / 100) : LitresPerPercent(recording);
    QString tank;
    if (perPercent)
        tank = QStringLiteral("; tank %1 l%2")
                   .arg(*perPercent * 100, 0, 'f', 0)
                   .arg(givenCapacity ? QString() : QStringLiteral(" by the records"));

    auto* chart = new QChart;
    chart->setTitle(
        title.toHtmlEscaped() +
        QStringLiteral("<br><small>%1</small>").arg(Summary(recording, tank).toHtmlEscaped()));
    auto* time = TimeAxis(recording);
    auto* percentAxis = new QValueAxis;
    percentAxis->setTitleText(QStringLiteral("filling, %"));
    auto* litresAxis = new QValueAxis;
    litresAxis->setTitleText(QStringLiteral("filling, litres"));
    if (perPercent && *perPercent > 0) {
        // Readings beyond the tank widen both scales alike.
        const double top = std::max(mostPercent, mostLitres / *perPercent);
        percentAxis->setRange(0, top);
        litresAxis->setRange(0, top * *perPercent);
        percentAxis->setTickCount(11);
        litresAxis->setTickCount(11);
        percentAxis->setLabelFormat(QStringLiteral("%.0f"));
        litresAxis->setLabelFormat(top * *perPercent >= 100 ? QStringLiteral("%.0f")
                                                            : QStringLiteral("%.1f"));
    } else {
        percentAxis->setRange(0, mostPercent);
        litresAxis->setRange(0, std::max(1.0, mostLitres * 1.1));
        litresAxis->applyNiceNumbers();
    }
    chart->addAxis(time, Qt::AlignBottom);
    chart->addAxis(percentAxis, Qt::AlignLeft);
    chart->addAxis(litresAxis, Qt::AlignRight);
    for (QXYSeries* series :
         std::initializer_list<QXYSeries*>{percent, litres, checkErrors, faults, missed}) {
        chart->addSeries(series);
        series->attachAxis(time);
        series->attachAxis(series == litres ? litresAxis : percentAxis);
    }
    return chart;
}

enum class PictureForm { Png, Svg };

PictureForm FormFor(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"png")
        return PictureForm::Png;
    if (suffix == u"svg")
        return PictureForm::Svg;
    throw UsageError(
        QStringLiteral("--out %1: the picture's name must end in .png or .svg").arg(path));
}

QByteArray Picture(QChartView& view, PictureForm form) {
    QBuffer bytes;
    bytes.open(QIODevice::WriteOnly);
    if (form == PictureForm::Png) {
        QImage image(PictureSize, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        view.render(&painter);
        painter.end();
        if (!image.save(&bytes, "PNG"))
            return {};
    } else {
        QSvgGenerator svg;
        svg.setOutputDevice(&bytes);
        svg.setSize(PictureSize);
        svg.setViewBox(QRect(QPoint(0, 0), PictureSize));
        svg.setTitle(view.chart()->title());
        QPainter painter(&svg);
        view.render(&painter);
        painter.end();
    }
    return bytes.data();
}

// Writes the picture whole or not at all: into a temporary file that replaces `path` only when
// complete. The bytes are written here, not by the encoders, which lose the system's reason
// when the disk is full (or, for SVG, do not notice at all).
bool Draw(QChartView& view, const QString& path, PictureForm form, QString& why) {
    const QByteArray picture = Picture(view, form);
    if (picture.isEmpty()) {
        why = QStringLiteral("PNG encoding failed");
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        why = file.errorString();
        return false;
    }
    for (qsizetype done = 0; done < picture.size();) {
        const ssize_t written =
            ::write(file.handle(), picture.constData() + done, std::size_t(picture.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            why = qt_error_string(errno);
            file.cancelWriting();
            return false;
        }
        done += written;
    }
    if (!file.commit()) {
        why = file.errorString();
        return false;
    }
    return true;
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
                                        "check errors, sensor faults and missed answers. Lines "
                                        "that are no record are skipped and named."));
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
    parser.Parse(arguments);
    const QString input = parser.Argument(0);
    const std::optional<double> capacity = Capacity(parser);
    const QString output = PicturePath(parser, input);
    const PictureForm form = FormFor(output);

    const Recording recording = ReadRecording(input);
    for (const QString& skipped : recording.skipped)
        Complain(QStringLiteral("%1 %2, skipped").arg(input, skipped));
    if (recording.readings.isEmpty())
        throw UsageError(QStringLiteral("%1 holds no record to plot").arg(input));

    QChartView view(BuildChart(
        recording, QStringLiteral("Filling over time: ") + QFileInfo(input).fileName(), capacity));
    view.setRenderHint(QPainter::Antialiasing);
    view.resize(PictureSize);
    view.grab(); // lays the chart out at its final size
    QString why;
    if (!Draw(view, output, form, why)) {
        Complain(QStringLiteral("cannot write %1: %2").arg(output, why));
        return ExitUsage;
    }
    Complain(QStringLiteral("%1 records drawn into %2").arg(recording.readings.size()).arg(output));
    return ExitSuccess;
}

} // namespace orvale
