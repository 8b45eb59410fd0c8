#include "plot/Picture.h"

#include "diagnostics/SystemReason.h"
#include "options/OptionValues.h"

#include <QBuffer>
#include <QChartView>
#include <QFileInfo>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>

#include <cerrno>
#include <unistd.h>

namespace orvale {

namespace {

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
            why = SystemReason();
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

} // namespace

PictureForm FormFor(const QString& path, const QString& option) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"png")
        return PictureForm::Png;
    if (suffix == u"svg")
        return PictureForm::Svg;
    throw UsageError(
        QStringLiteral("%1 %2: the picture's name must end in .png or .svg").arg(option, path));
}

bool WritePicture(QChart* chart, const QString& path, PictureForm form, QString& why) {
    QChartView view(chart);
    view.setRenderHint(QPainter::Antialiasing);
    view.resize(PictureSize);
    view.grab(); // lays the chart out at its final size
    return Draw(view, path, form, why);
}

} // namespace orvale
