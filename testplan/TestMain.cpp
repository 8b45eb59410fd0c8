// orvale-test: `orvale test` in a program of its own, so that only test runs, which draw their
// PDF reports, load the drawing and chart libraries. orvale runs it with its own arguments from
// "test" on.

#include "diagnostics/Diagnostics.h"
#include "diagnostics/Messages.h"
#include "frontend/FrontEnd.h"
#include "posix/DesktopSession.h"
#include "testplan/TestRun.h"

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
    // orvale passes its command on: "test" is the first argument.
    return orvale::CheckStandardOutput(
        orvale::RunCommand(orvale::RunTest, QCoreApplication::arguments()));
}
