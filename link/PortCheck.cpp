#include "link/PortCheck.h"

#include "link/SerialDevice.h"

namespace orvale {

PortCheck CheckPort(const QString& portName) {
    // The probe's own open and close: the device is released when the result goes.
    return SerialDevice::Open(portName, {19200, 8}).check;
}

} // namespace orvale
