// orvale-watch: `orvale watch` in a program of its own, so that only the live view loads the
// widget and chart libraries. orvale runs it with the arguments after "watch".

#include "Commands.h"
#include "Diagnostics.h"
#include "Messages.h"
#include "Program.h"
#include "WatchWindow.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    orvale::PrepareProcess();
    QApplication application(argc, argv);
    // The window ends the run itself, once poll's loop has stopped.
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setApplicationName(QStringLiteral("orvale"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVALE_VERSION));
    orvale::SetDiagnosticHandler(orvale::Complain);
    orvale::InstallTranslations(QLocale());
    QStringList arguments = QCoreApplication::arguments();
    arguments.insert(1, QStringLiteral("watch"));
    return orvale::CheckStandardOutput(orvale::RunCommand(orvale::RunWatch, arguments));
}
