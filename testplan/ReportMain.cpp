// orvale-report: `orvale report` in a program of its own, beside orvale-test: it draws a stored
// run's PDF, so it loads the drawing and chart libraries and the database drivers.

#include "diagnostics/Diagnostics.h"
#include "diagnostics/Messages.h"
#include "frontend/FrontEnd.h"
#include "posix/DesktopSession.h"
#include "testplan/Rebuilding.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    orvale::PrepareProcess();
    // Reports are drawn into files, never on a screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    orvale::PrepareDesktopSession();
    const QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvale"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVALE_VERSION));
    orvale::SetDiagnosticHandler(orvale::Complain);
    return orvale::CheckStandardOutput(
        orvale::RunCommand(orvale::RunReport, QCoreApplication::arguments()));
}
