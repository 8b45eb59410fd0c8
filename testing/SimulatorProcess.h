#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvale {

// Where the build put orvale-sensor-sim.
[[nodiscard]] QString SimulatorPath();

// The simulator's "COMn is /dev/pts/N" line, the first in `output`: its device, and where the line
// ends.
struct Announcement {
    QString device;
    qsizetype end = 0;
};
[[nodiscard]] std::optional<Announcement> FindAnnouncement(const QByteArray& output);

// Reads the simulator's standard output into `output` until it announces its line (or it ends,
// or the patience runs out); returns that device and drops `output` up to the end of that line,
// or returns an empty text.
[[nodiscard]] QString WaitForAnnouncedDevice(QProcess& simulator, QByteArray& output);

// Starts the simulator with these arguments (in the environment set on `simulator`) and waits
// for its first announcement; what it wrote after that stays in `output`. Empty when it did not
// come up.
[[nodiscard]] QString StartSimulator(QProcess& simulator, const QStringList& arguments,
                                     QByteArray& output);

// Ends a simulator a test started, as SIGTERM does, and kills it when it does not end in time.
void StopSimulator(QProcess& simulator);

} // namespace orvale
