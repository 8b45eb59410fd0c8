#pragma once

#include <QLatin1StringView>
#include <QString>

#include <array>

// The names the start-up probe tries, in probe order: PortNames[0] is "COM1".
inline constexpr std::array<QLatin1StringView, 14> PortNames{
    QLatin1StringView("COM1"),  QLatin1StringView("COM2"),  QLatin1StringView("COM3"),
    QLatin1StringView("COM4"),  QLatin1StringView("COM5"),  QLatin1StringView("COM6"),
    QLatin1StringView("COM7"),  QLatin1StringView("COM8"),  QLatin1StringView("COM9"),
    QLatin1StringView("COM10"), QLatin1StringView("COM11"), QLatin1StringView("COM12"),
    QLatin1StringView("COM13"), QLatin1StringView("COM14"),
};

namespace orvale {

// The host device that a port name stands for: `path` is only ever opened, never run or
// interpreted further; empty when the name stands for none, and `problem` says why.
struct PortDevice {
    QString path;
    QString problem;
};

// Without hostFallback a COM name whose port map link is missing stands for no device.
[[nodiscard]] PortDevice DevicePathForPort(const QString& portName, bool hostFallback = true);

} // namespace orvale
