#pragma once

#include "link/SerialComm.h"

#include <QStringList>

namespace orvale {

// The fixed line settings: 19200 baud, 8 data bits, one stop bit.
void SetLineSettings(TSerialComm& comm);

// Tries COM1 to COM14 in order and lists those that opened; leaves none open, raises nothing.
[[nodiscard]] QStringList ProbePorts(TSerialComm& comm);

// Closes whatever is open and opens portName at the line settings; true once it opened, an open
// failure raises ESerialError.
[[nodiscard]] bool ReopenPort(TSerialComm& comm, const QString& portName);

// ReopenPort for a port tried again every second while it is away: raises nothing; a missing
// port is not reported, any other failure once until another one comes or the port opens.
[[nodiscard]] bool RetryPort(TSerialComm& comm, const QString& portName);

} // namespace orvale
