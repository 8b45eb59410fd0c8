// orvale-test: `orvale test` in a program of its own, so that only test runs, which draw their
// PDF reports, load the drawing and chart libraries. orvale runs it with the arguments after
// "test".

#include "cli/Program.h"
#include "diagnostics/Diagnostics.h"
#include "diagnostics/Messages.h"
#include "testplan/TestRun.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    orvale::PrepareProcess();
    // Reports are drawn into files, never on a screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvale"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVALE_VERSION));
    orvale::SetDiagnosticHandler(orvale::Complain);
    QStringList arguments = QCoreApplication::arguments();
    arguments.insert(1, QStringLiteral("test"));
    return orvale::CheckStandardOutput(orvale::RunCommand(orvale::RunTest, arguments));
}
