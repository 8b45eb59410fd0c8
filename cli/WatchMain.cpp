// orvale-watch: `orvale watch` in a program of its own, so that only the live view loads the
// widget and chart libraries. orvale runs it with its own arguments, "watch" first.

#include "Commands.h"
#include "DesktopSession.h"
#include "Diagnostics.h"
#include "Messages.h"
#include "Options.h"
#include "Program.h"
#include "WatchWindow.h"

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

bool HasDisplay() {
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("DISPLAY") ||
           qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char* argv[]) {
    orvale::PrepareProcess();
    // Help needs no screen; anything else without one would end in Qt's abort.
    if (AsksForTextOnly(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    else if (!HasDisplay()) {
        orvale::Complain(QStringLiteral("watch shows a window, but there is no display (neither "
                                        "DISPLAY nor WAYLAND_DISPLAY is set)"));
        return orvale::ExitUsage;
    }
    orvale::PrepareDesktopSession();
    QApplication application(argc, argv);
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
