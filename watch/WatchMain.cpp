// orvale-watch: `orvale watch` in a program of its own, so that only the live view loads the
// widget and chart libraries. orvale runs it with its own arguments, "watch" first.

#include "desktop/Display.h"
#include "diagnostics/Diagnostics.h"
#include "diagnostics/Messages.h"
#include "frontend/FrontEnd.h"
#include "posix/DesktopSession.h"
#include "watch/Watch.h"
#include "watch/WatchWindow.h"

#include <QApplication>

namespace {

bool AsksForTextOnly(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--help" || argument == "-h" || argument == "--version" || argument == "-v")
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char* argv[]) {
    orvale::PrepareProcess();
    // Help needs no screen.
    if (AsksForTextOnly(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    orvale::PrepareDesktopSession();
    const auto application = orvale::StartToolkit(argc, argv, QStringLiteral("orvale watch"));
    // The window ends the run itself, once poll's loop has stopped.
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setApplicationName(QStringLiteral("orvale"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVALE_VERSION));
    orvale::SetDiagnosticHandler(orvale::Complain);
    orvale::InstallTranslations(QLocale());
    // orvale passes its command on: "watch" is the first argument.
    return orvale::CheckStandardOutput(
        orvale::RunCommand(orvale::RunWatch, QCoreApplication::arguments()));
}
