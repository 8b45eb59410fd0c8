// orvale-results: `orvale history` and `orvale results` in a program of their own, so that only
// they (and orvale test) load the database drivers. orvale runs it with its own arguments, the
// command first.

#include "diagnostics/Diagnostics.h"
#include "diagnostics/Messages.h"
#include "frontend/FrontEnd.h"
#include "results/ResultsCommands.h"

#include <QCoreApplication>

int main(int argc, char* argv[]) {
    orvale::PrepareProcess();
    const QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvale"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVALE_VERSION));
    orvale::SetDiagnosticHandler(orvale::Complain);
    const QStringList arguments = QCoreApplication::arguments();
    return orvale::CheckStandardOutput(orvale::RunCommand(
        arguments.value(1) == u"history" ? orvale::RunHistory : orvale::RunResults, arguments));
}
