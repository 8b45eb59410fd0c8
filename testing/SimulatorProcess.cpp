/*
 * Starts the sensor simulator as a child process and learns from its standard output which device
 * to open. Output collects in the caller's buffer until FindAnnouncement matches; the buffer is
 * then cut behind that line, so a later call with it finds the next announcement.
 */
#include "testing/SimulatorProcess.h"

#include "testing/Waiting.h"

#include <QRegularExpression>

namespace orvale {

QString SimulatorPath() {
    return QStringLiteral(SIMULATOR_PATH);
}

std::optional<Announcement> FindAnnouncement(const QByteArray& output) {
    static const QRegularExpression announcement(QStringLiteral("COM\\d+ is (/dev/pts/\\d+)"));
    const QString text = QString::fromUtf8(output);
    const auto match = announcement.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const qsizetype lineEnd = text.indexOf(u'\n', match.capturedEnd());
    const qsizetype end = lineEnd < 0 ? text.size() : lineEnd + 1;
    // The match counts characters while the caller cuts bytes, so the text up to the line's end is
    // encoded again to get its length. "COM1 is /dev/pts/5" and its newline give 19.
    return Announcement{match.captured(1), text.left(end).toUtf8().size()};
}

QString WaitForAnnouncedDevice(QProcess& simulator, QByteArray& output) {
    std::optional<Announcement> found;
    const auto readAndFind = [&] {
        output += simulator.readAllStandardOutput();
        found = FindAnnouncement(output);
        return found.has_value();
    };
    // An ended simulator may still have its last words unread.
    (void)WaitUntil([&] { return readAndFind() || simulator.state() == QProcess::NotRunning; });
    // The simulator may have written and ended between the last read and the state check, hence
    // one more read.
    if (!found && !readAndFind())
        return {};
    output.remove(0, found->end);
    return found->device;
}

QString StartSimulator(QProcess& simulator, const QStringList& arguments, QByteArray& output) {
    simulator.start(SimulatorPath(), arguments);
    if (!simulator.waitForStarted(PatienceMs))
        return {};
    return WaitForAnnouncedDevice(simulator, output);
}

void StopSimulator(QProcess& simulator) {
    if (simulator.state() == QProcess::NotRunning)
        return;
    simulator.terminate();
    if (!simulator.waitForFinished(PatienceMs))
        simulator.kill();
}

} // namespace orvale
