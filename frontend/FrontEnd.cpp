#include "frontend/FrontEnd.h"

#include "diagnostics/Messages.h"
#include "diagnostics/SystemReason.h"
#include "options/ExitCodes.h"
#include "posix/StandardDescriptors.h"

#include <QFile>
#include <QtGlobal>

#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace orvale {

void PrepareProcess() {
    OpenNullOnClosedStandardDescriptors();
    // A closed standard output is a write error to report, not a reason to die with the port's
    // lock left behind.
    std::signal(SIGPIPE, SIG_IGN);
    // With TZ unset the C library looks at /etc/localtime again for every local time it makes,
    // several per record; named, the zone is read once. Qt takes this value for the system zone.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
}

int RunCommand(CommandRunner run, const QStringList& arguments) {
    try {
        return run(arguments);
    } catch (const UsageError& error) {
        Complain(error.Message() +
                 QStringLiteral("\nTry 'orvale %1 --help'.").arg(arguments.value(1)));
        return ExitUsage;
    } catch (const StartFailure& failure) {
        Complain(failure.Message());
        return failure.exitCode;
    }
}

int RunInstead(const QString& program, const QStringList& arguments) {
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

int CheckStandardOutput(int exitCode) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        Complain(QStringLiteral("cannot write to standard output: %1").arg(SystemReason()));
        exitCode = ExitOutput;
    }
    FlushMessages();
    return exitCode;
}

} // namespace orvale
