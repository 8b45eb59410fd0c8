// orvale-plot: `orvale plot` in a program of its own, so that only plotting loads the chart and
// widget libraries. orvale runs it with its own arguments, "plot" first.

#include "frontend/FrontEnd.h"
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
    // orvale passes its command on: "plot" is the first argument.
    return orvale::CheckStandardOutput(
        orvale::RunCommand(orvale::RunPlot, QCoreApplication::arguments()));
}
