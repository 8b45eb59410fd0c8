// ports: what each COM name opens and which serial devices the host has.

#include "cli/Commands.h"
#include "link/ComPorts.h"
#include "link/PortCheck.h"
#include "link/PortMap.h"
#include "link/PortNames.h"
#include "options/CommandParser.h"
#include "options/ExitCodes.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

namespace orvale {

namespace {

// The USB fields stay empty for a device with no USB parent; Table goes by vendorId to tell the
// two apart.
struct HostDevice {
    QString device;
    QStringList byId;
    QString vendorId, productId, manufacturer, product, serial; // USB adapters only
};

// An attribute that is missing or unreadable gives an empty string, since not every adapter has,
// say, a serial number. Trimming removes the newline that ends a sysfs value.
QString ReadAttribute(const QDir& folder, const QString& name) {
    QFile file(folder.filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

// The USB device above a tty in sysfs, where its vendor, product and serial number are.
void ReadUsbAttributes(const QString& ttyFolder, HostDevice& device) {
    // The path is resolved first so that cdUp climbs the real device tree instead of
    // /sys/class/tty. The device link must exist, because an empty path would mean the working
    // folder; HostSerialDevices checks device/subsystem before it calls this.
    QDir folder(QFileInfo(ttyFolder + QStringLiteral("/device")).canonicalFilePath());
    // Looks at the starting folder and at most three above it. For ttyUSB0 the climb goes from the
    // port to the USB interface and then to the USB device, found in the third folder; a ttyACM
    // starts at the interface and needs one step less.
    for (int up = 0; up < 4 && !folder.isRoot(); ++up, folder.cdUp()) {
        if (!folder.exists(QStringLiteral("idVendor")))
            continue;
        device.vendorId = ReadAttribute(folder, QStringLiteral("idVendor"));
        device.productId = ReadAttribute(folder, QStringLiteral("idProduct"));
        device.manufacturer = ReadAttribute(folder, QStringLiteral("manufacturer"));
        device.product = ReadAttribute(folder, QStringLiteral("product"));
        device.serial = ReadAttribute(folder, QStringLiteral("serial"));
        // Stops at the nearest folder with an idVendor. A hub further up has one too, and its
        // values would overwrite the adapter's.
        return;
    }
}

// Every tty of the host that sits on hardware. The placeholder 8250 ports that the kernel
// always makes (on the "platform" bus) are left out. Nothing is opened.
QList<HostDevice> HostSerialDevices() {
    // Maps each real device path to its by-id names; a list, because several links can lead to one
    // device.
    QMap<QString, QStringList> byId;
    const QDir idFolder(QStringLiteral("/dev/serial/by-id"));
    // QDir::System is needed because the links lead to device files, which QDir::Files alone
    // leaves out. Without the folder the list is empty, and the devices are merely shown without
    // these names.
    for (const QFileInfo& entry : idFolder.entryInfoList(QDir::System | QDir::Files))
        byId[entry.canonicalFilePath()] << entry.absoluteFilePath();

    QList<HostDevice> devices;
    const QDir ttys(QStringLiteral("/sys/class/tty"));
    // The entries come sorted by name as text, so ttyUSB10 stands before ttyUSB2.
    for (const QString& name : ttys.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        const QString folder = ttys.filePath(name);
        const QFileInfo subsystem(folder + QStringLiteral("/device/subsystem"));
        // A tty without hardware, such as a virtual console, has no device link and so no
        // subsystem. Otherwise the last part of the link's target names the bus, and that name is
        // compared.
        if (!subsystem.exists() || QFileInfo(subsystem.symLinkTarget()).fileName() == u"platform")
            continue;
        HostDevice device{QStringLiteral("/dev/") + name, {}, {}, {}, {}, {}, {}};
        // Works because the map's keys are resolved paths such as "/dev/ttyUSB0"; a device without
        // by-id names gets an empty list.
        device.byId = byId.value(device.device);
        ReadUsbAttributes(folder, device);
        devices << device;
    }
    return devices;
}

// The holder keys are present for each port and null when no holder is known, so a reader of the
// JSON finds the same keys everywhere.
QJsonObject Json(const ComPort& port) {
    const auto& holder = port.check.holder;
    return {{QStringLiteral("name"), port.name},
            {QStringLiteral("device"), port.check.devicePath},
            {QStringLiteral("mapped"), port.mapped},
            {QStringLiteral("state"), StateWord(port.check.state)},
            {QStringLiteral("holder_pid"), holder ? QJsonValue(holder->pid) : QJsonValue()},
            {QStringLiteral("holder_program"), holder ? QJsonValue(holder->program) : QJsonValue()},
            {QStringLiteral("reason"), port.check.reason},
            {QStringLiteral("notice"), port.check.notice}};
}

// Unknown USB attributes appear as empty strings, and a device without by-id names has an empty
// array.
QJsonObject Json(const HostDevice& device) {
    return {{QStringLiteral("device"), device.device},
            {QStringLiteral("by_id"), QJsonArray::fromStringList(device.byId)},
            {QStringLiteral("vendor_id"), device.vendorId},
            {QStringLiteral("product_id"), device.productId},
            {QStringLiteral("manufacturer"), device.manufacturer},
            {QStringLiteral("product"), device.product},
            {QStringLiteral("serial"), device.serial}};
}

QString Table(const QList<ComPort>& ports, const QList<HostDevice>& devices) {
    // Columns as wide as their longest entry, so that a long link path never pushes the rest.
    qsizetype deviceWidth = QStringLiteral("DEVICE").size();
    for (const ComPort& port : ports)
        deviceWidth = std::max(deviceWidth, port.check.devicePath.size());
    const auto row = [&](const QString& name, const QString& device, const QString& from,
                         const QString& state) {
        // Negative widths align to the left. The fixed ones fit "COM14" and "port map"; the state
        // comes last and unpadded, as its details can be of any length.
        return QStringLiteral("%1 %2 %3 %4\n")
            .arg(name, -5)
            .arg(device, -int(deviceWidth))
            .arg(from, -8)
            .arg(state);
    };
    QString text = row(QStringLiteral("NAME"), QStringLiteral("DEVICE"), QStringLiteral("FROM"),
                       QStringLiteral("STATE"));
    for (const ComPort& port : ports)
        text += row(port.name, port.check.devicePath,
                    port.mapped ? QStringLiteral("port map") : QStringLiteral("default"),
                    StateWord(port.check.state) + Details(port.check));
    text += QStringLiteral("\nSerial devices of this host:\n");
    if (devices.isEmpty())
        text += QStringLiteral("  none\n");
    for (const HostDevice& device : devices) {
        text += QStringLiteral("  ") + device.device;
        // Without a vendor the line ends after the device's path.
        if (!device.vendorId.isEmpty())
            text += QStringLiteral("  USB %1:%2 %3 %4, serial %5")
                        .arg(device.vendorId, device.productId, device.manufacturer, device.product,
                             device.serial.isEmpty() ? QStringLiteral("none") : device.serial);
        text += u'\n';
        for (const QString& name : device.byId)
            text += QStringLiteral("    ") + name + u'\n';
    }
    return text;
}

} // namespace

int RunPorts(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("ports"),
                         QStringLiteral("Lists COM1..COM14: the device each opens (port map link "
                                        "or default) and whether it is free; then the host's "
                                        "serial devices, with their /dev/serial/by-id names and, "
                                        "for USB adapters, vendor, product and serial number."));
    parser.AddFlag(QStringLiteral("json"), QStringLiteral("One JSON document instead of a table."));
    parser.Parse(arguments);

    // Ports and devices are both gathered before any output, and the whole text is built first and
    // written in one go.
    const QList<ComPort> ports = ComPorts();
    const QList<HostDevice> devices = HostSerialDevices();

    QByteArray text;
    if (parser.IsSet(QStringLiteral("json"))) {
        // With nothing found the arrays are still written, empty, so both keys are always there.
        QJsonArray portArray, deviceArray;
        for (const ComPort& port : ports)
            portArray << Json(port);
        for (const HostDevice& device : devices)
            deviceArray << Json(device);
        text = QJsonDocument(QJsonObject{{QStringLiteral("ports"), portArray},
                                         {QStringLiteral("devices"), deviceArray}})
                   .toJson(QJsonDocument::Indented);
    } else {
        text = Table(ports, devices).toUtf8();
    }
    // No newline is added, because the table and the indented JSON both end in one.
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    return ExitSuccess;
}

} // namespace orvale
