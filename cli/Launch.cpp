#include "cli/Launch.h"

#include "diagnostics/Messages.h"
#include "diagnostics/SystemReason.h"
#include "options/ExitCodes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <unistd.h>
#include <vector>

namespace orvale {

namespace {

// Runs a program of the package's own folder in orvale's place, with the same arguments: its
// help and messages read as orvale's own, and ps shows it as "orvale watch ...".
int Launch(const char* relativePath, const QStringList& arguments) {
    const QString program = QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/' +
                                            QString::fromUtf8(relativePath));
    std::vector<QByteArray> encoded;
    for (const QString& argument : arguments)
        encoded.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(QFile::encodeName(program).constData(), argv.data());
    Complain(QStringLiteral("cannot run %1: %2").arg(program, SystemReason()));
    return ExitUsage;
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
