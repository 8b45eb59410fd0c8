#include "startup/ApplicationError.h"

#include "startup/ManifestFile.h"
#include "window/ErrorBox.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

#include <unistd.h>

namespace orvale {

namespace {

// The toolkit gives up the process when it finds no display: a console start gets the text on
// standard error only.
bool DisplayAvailable() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

QtMessageHandler toolkitMessages = nullptr;

// The toolkit gives up the process when the display it was told about cannot be reached. The
// text is on standard error by then, so the program ends as it would after the box.
void EndWithoutBoxOnToolkitFatal(QtMsgType type, const QMessageLogContext& context,
                                 const QString& message) {
    if (type == QtFatalMsg)
        ::_exit(1);
    toolkitMessages(type, context, message);
}

} // namespace

QString ApplicationErrorText(const EManifestError& error) {
    return QStringLiteral("Exception %1 in module %2 at %3.\n%4")
        .arg(QString::fromLatin1(error.Kind()), orvale::ApplicationTitle(),
             QString::number(error.CodeAddress(), 16).toUpper().rightJustified(8, QLatin1Char('0')),
             WithFullStop(QString::fromLocal8Bit(error.what())));
}

void ShowApplicationError(const QString& text) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), text,
                    QMessageBox::Ok);
    box.exec();
}

int ReportApplicationError(int& argc, char** argv, const EManifestError& error) {
    const QString text = ApplicationErrorText(error);
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    if (!error.Fix().empty())
        std::fprintf(stderr, "%s: %s\n", orvale::ApplicationTitle().toLocal8Bit().constData(),
                     error.Fix().c_str());
    if (DisplayAvailable()) {
        toolkitMessages = qInstallMessageHandler(EndWithoutBoxOnToolkitFatal);
        const QApplication application(argc, argv);
        ShowApplicationError(text);
    }
    return 1;
}

} // namespace orvale
