#include "testing/ProgramRun.h"

#include "testing/ChildSignals.h"

#include <QProcess>

namespace orvale {

ProgramRun RunToEnd(const QString& program, const QStringList& arguments,
                    std::chrono::milliseconds patience) {
    QProcess process;
    ResetSignalsInChild(process);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(int(patience.count()))) {
        process.kill(); // and read as killed, not as the exit code of a run that never ended
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

} // namespace orvale
