#include "link/ComPorts.h"

#include "link/PortMap.h"
#include "link/PortNames.h"

#include <QFileInfo>

namespace orvale {

QString StateWord(PortState state) {
    switch (state) {
    case PortState::Free:
        return QStringLiteral("free");
    case PortState::Missing:
        return QStringLiteral("missing");
    case PortState::Held:
        return QStringLiteral("held");
    case PortState::NotPermitted:
        return QStringLiteral("not permitted");
    case PortState::NotSerial:
        return QStringLiteral("not serial");
    }
    return {};
}

namespace {

// An open and close exactly as the monitor's probe does them.
ComPort Examine(const QString& name) {
    const auto link = PortMapLink(name.toStdString());
    const bool mapped = link && QFileInfo(QString::fromStdString(link->string())).isSymLink();
    return {name, mapped, CheckPort(name)};
}

} // namespace

// What the state word leaves to say: why a port is not free, or what its open found.
QString Details(const PortCheck& check) {
    const QString details = check.reason.isEmpty() ? check.notice : check.reason;
    return details.isEmpty() ? QString() : QStringLiteral(": ") + details;
}

QList<ComPort> ComPorts() {
    QList<ComPort> ports;
    for (const QLatin1StringView name : PortNames)
        ports << Examine(name);
    return ports;
}

} // namespace orvale
