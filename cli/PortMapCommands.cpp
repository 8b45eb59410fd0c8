// map and unmap: the port map links, through the one home of the port map.

#include "cli/Commands.h"
#include "diagnostics/Messages.h"
#include "link/PortMap.h"
#include "link/PortNames.h"
#include "link/RefusedTerminals.h"
#include "options/CommandParser.h"
#include "options/ExitCodes.h"
#include "posix/Terminals.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <sys/stat.h>

namespace orvale {

namespace {

namespace fs = std::filesystem;

// Callers pass the name in upper case. A name for which PortMapLink gives no link ends as a usage
// error, before anything is changed.
fs::path LinkFor(const QString& comName) {
    const auto link = PortMapLink(comName.toStdString());
    if (!link)
        throw UsageError(QStringLiteral("'%1' is no COM name (COM1, COM2, ...)").arg(comName));
    return *link;
}

// A device as typed: a path (made absolute, so the link works from the port map folder), or a
// bare name under /dev, as the monitor reads names.
fs::path DeviceFor(const QString& text) {
    // Without this test an empty text would become "/dev/", a folder.
    if (text.isEmpty())
        throw UsageError(QStringLiteral("map wants a device"));
    // The slash alone decides: "ttyUSB0" means /dev/ttyUSB0, while "./ttyUSB0" is taken from the
    // working folder.
    if (!text.contains(u'/'))
        return fs::path("/dev") / text.toStdString();
    // absoluteFilePath leaves symbolic links unresolved, so a /dev/serial/by-id name is stored as
    // such and keeps following its adapter when the tty number changes.
    return fs::path(QFileInfo(text).absoluteFilePath().toStdString());
}

// Why the programs would not open device as a port; empty when they would.
QString WhyNoPort(const fs::path& device) {
    const QString name = QString::fromStdString(device.string());
    struct stat status {};
    // stat follows links, so a by-id name is judged by the device it leads to. A missing path is
    // reported here as well. The checks below read st_rdev, which has a meaning only for device
    // files, so this test must come first.
    if (::stat(device.c_str(), &status) != 0 || !S_ISCHR(status.st_mode))
        return QStringLiteral("%1 is no character device (a serial port is one)").arg(name);
    if (IsRefusedTerminal(status.st_rdev, ControllingTerminal()))
        return QStringLiteral("%1 is a console or this very terminal, never opened as a port")
            .arg(name);
    // Being a character device is not enough: /dev/null is one, but no terminal.
    if (!IsTerminalDevice(status.st_rdev))
        return QStringLiteral("%1 is no terminal (a serial port is one)").arg(name);
    return {};
}

// Flushes each line, so that it is out before the next step even when stdout is a pipe and
// therefore buffered.
void Say(const QString& text) {
    std::fputs((text + u'\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QString Before(const QString& comName, const fs::path& link,
               const std::optional<fs::path>& previous) {
    if (!previous)
        return QStringLiteral("%1 had no link").arg(comName);
    std::error_code error;
    // A relative target counts from the link's own folder, as the system resolves it; joining an
    // absolute one to the folder yields the absolute path unchanged. With the error code the call
    // does not throw, and a target that cannot be examined is shown as missing.
    const bool present = fs::exists(link.parent_path() / *previous, error);
    return QStringLiteral("%1 led to %2%3")
        .arg(comName, QString::fromStdString(previous->string()),
             present ? QString() : QStringLiteral(" (missing)"));
}

} // namespace

int RunMap(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("map"),
                         QStringLiteral("Makes a COM name open DEVICE, for the monitor and this "
                                        "program alike: a link in the port map folder, replacing "
                                        "any link there. Prints what the name led to before."));
    parser.AddArgument(QStringLiteral("COMn"), QStringLiteral("The COM name, e.g. COM3."));
    parser.AddArgument(QStringLiteral("DEVICE"),
                       QStringLiteral("A device path (/dev/ttyUSB0, /dev/serial/by-id/...) or a "
                                      "name under /dev (ttyUSB0)."));
    parser.AddFlag(QStringLiteral("force"),
                   QStringLiteral("Map also a target that is no serial port (yet): a device "
                                  "still to be plugged in. The programs open it only once it "
                                  "is a terminal."));
    parser.Parse(arguments);
    // Lets "com3" stand for COM3, in the link's name and in the messages alike.
    const QString comName = parser.Argument(0).toUpper();
    const fs::path link = LinkFor(comName);
    const fs::path device = DeviceFor(parser.Argument(1));
    // --force overrides only this check; a bad COM name or an empty device has already been
    // refused above.
    if (const QString problem = WhyNoPort(device);
        !problem.isEmpty() && !parser.IsSet(QStringLiteral("force")))
        throw UsageError(problem + QStringLiteral("; --force maps it all the same, and the "
                                                  "programs open it once it is a serial port"));
    try {
        // ReplacePort hands back the old target, which can no longer be read from the link
        // afterwards. Both lines are printed after it returns, so a PortMapError leaves no claim
        // of a new mapping on stdout.
        const auto previous = ReplacePort(link, device);
        Say(Before(comName, link, previous));
        Say(QStringLiteral("%1 now leads to %2")
                .arg(comName, QString::fromStdString(device.string())));
    } catch (const PortMapError& error) {
        Complain(QString::fromStdString(error.what()));
        return ExitUsage;
    }
    return ExitSuccess;
}

int RunUnmap(const QStringList& arguments) {
    CommandParser parser(QStringLiteral("unmap"),
                         QStringLiteral("Removes a COM name's link from the port map, so that "
                                        "the name opens its default device again. Prints what "
                                        "the name led to."));
    parser.AddArgument(QStringLiteral("COMn"), QStringLiteral("The COM name, e.g. COM3."));
    parser.Parse(arguments);
    const QString comName = parser.Argument(0).toUpper();
    const fs::path link = LinkFor(comName);
    try {
        // The link is removed while the arguments are evaluated, before the line is printed. An
        // empty result is reported as "had no link" and the command goes on.
        Say(Before(comName, link, RemovePort(link)));
        // Has to be asked after the removal, or the answer could still come from the link. When
        // the name now opens no device the command returns ExitUsage, although the link is already
        // gone.
        const PortDevice now = DevicePathForPort(comName);
        if (now.path.isEmpty()) {
            Complain(QStringLiteral("%1 now opens no device: %2").arg(comName, now.problem));
            return ExitUsage;
        }
        Say(QStringLiteral("%1 now opens %2").arg(comName, now.path));
    } catch (const PortMapError& error) {
        Complain(QString::fromStdString(error.what()));
        return ExitUsage;
    }
    return ExitSuccess;
}

} // namespace orvale
