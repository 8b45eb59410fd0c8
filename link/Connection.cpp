#include "link/Connection.h"

#include "link/PortNames.h"

#include <exception>

namespace orvale {

void SetLineSettings(TSerialComm& comm) {
    comm.BaudRate = 19200;
    comm.StopBits = 1;
    comm.Bits = 8;
}

QStringList ProbePorts(TSerialComm& comm) {
    QStringList found;
    // Most COM names lead nowhere on most hosts: only ports that exist but fail are worth a line.
    comm.ReportMissingPorts = false;
    for (const QLatin1StringView name : PortNames) {
        comm.CommPort = name;
        try {
            if (comm.OpenPort())
                found.append(name);
        } catch (const std::exception&) {
            // A port that does not open is simply not listed.
        }
        comm.ClosePort();
    }
    comm.ReportMissingPorts = true;
    return found;
}

bool ReopenPort(TSerialComm& comm, const QString& portName) {
    comm.ClosePort();
    SetLineSettings(comm);
    comm.CommPort = portName;
    return comm.OpenPort();
}

bool RetryPort(TSerialComm& comm, const QString& portName) {
    comm.ReportChangesOnly = true;
    bool opened = false;
    try {
        opened = ReopenPort(comm, portName);
    } catch (const ESerialError&) {
        comm.ClosePort();
    }
    comm.ReportChangesOnly = false;
    return opened;
}

} // namespace orvale
