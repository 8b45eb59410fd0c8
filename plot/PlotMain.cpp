// orvale-plot: `orvale plot` and `orvale history --plot` in a program of their own, so that only
// plotting loads the chart and widget libraries. orvale (or orvale-results) runs it with its own
// arguments, the command first.

#include "frontend/FrontEnd.h"
#include "plot/HistoryPlot.h"
#include "plot/Plot.h"
#include "posix/DesktopSession.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    orvale::PrepareProcess();
    // Plots are drawn into files, never on a screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    orvale::PrepareDesktopSession();
    const QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvale"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVALE_VERSION));
    const QStringList arguments = QCoreApplication::arguments();
    return orvale::CheckStandardOutput(orvale::RunCommand(
        arguments.value(1) == u"history" ? orvale::RunHistoryPlot : orvale::RunPlot, arguments));
}
