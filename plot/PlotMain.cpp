// orvale-plot: `orvale plot` in a program of its own, so that only plotting loads the chart and
// widget libraries. orvale runs it with the arguments after "plot".

#include "cli/Program.h"
#include "plot/Plot.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    orvale::PrepareProcess();
    // Plots are drawn into files, never on a screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvale"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVALE_VERSION));
    QStringList arguments = QCoreApplication::arguments();
    arguments.insert(1, QStringLiteral("plot"));
    return orvale::CheckStandardOutput(orvale::RunCommand(orvale::RunPlot, arguments));
}
