#include "cli/Launch.h"

#include "frontend/FrontEnd.h"

#include <QCoreApplication>
#include <QDir>

namespace orvale {

namespace {

// Runs a program of the package's own folder in orvale's place: ps shows it as
// "orvale watch ...".
int Launch(const char* relativePath, const QStringList& arguments) {
    return RunInstead(QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/' +
                                      QString::fromUtf8(relativePath)),
                      arguments);
}

} // namespace

int LaunchPlot(const QStringList& arguments) {
    return Launch(ORVALE_PLOT_PROGRAM, arguments);
}

int LaunchWatch(const QStringList& arguments) {
    return Launch(ORVALE_WATCH_PROGRAM, arguments);
}

int LaunchTest(const QStringList& arguments) {
    return Launch(ORVALE_TEST_PROGRAM, arguments);
}

int LaunchResults(const QStringList& arguments) {
    return Launch(ORVALE_RESULTS_PROGRAM, arguments);
}

int LaunchReport(const QStringList& arguments) {
    return Launch(ORVALE_REPORT_PROGRAM, arguments);
}

} // namespace orvale
