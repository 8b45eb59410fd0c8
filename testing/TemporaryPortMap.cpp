/*
 * Redirects the port map, lock and data folders into a temporary root through environment
 * variables, then links every COM name there. The variables are set first because PortMapFolder
 * and PortMapLink are expected to follow them.
 */
#include "testing/TemporaryPortMap.h"

#include "link/PortMap.h"
#include "link/PortNames.h"

#include <QDir>
#include <QFile>

namespace orvale {

TemporaryPortMap::TemporaryPortMap(const QMap<int, QString>& targets) {
    if (!root_.isValid())
        return;
    const QString lockFolder = root_.path() + "/locks";
    SetVariable("XDG_CONFIG_HOME", root_.path());
    SetVariable("ORVALE_LOCK_DIR", lockFolder);
    // orvale test keeps its runs under XDG_DATA_HOME: never in the home of who runs the tests.
    SetVariable("XDG_DATA_HOME", root_.path() + "/data");
    // The comparison comes first: if the port map resolved to another folder, nothing would be
    // created and Map would not run, so no link outside the root is replaced.
    valid_ = Folder() == QString::fromStdString(PortMapFolder().string()) &&
             QDir().mkpath(Folder()) && QDir().mkpath(ScratchFolder()) && QDir().mkpath(lockFolder);
    for (int number = 1; valid_ && number <= int(PortNames.size()); ++number)
        valid_ = Map(number, targets.value(number));
}

TemporaryPortMap::~TemporaryPortMap() {
    // Each name is saved once. Were one saved twice, this forward loop would end on the value in
    // between.
    for (const SavedVariable& saved : savedVariables_) {
        if (saved.wasSet)
            qputenv(saved.name, saved.value);
        else
            qunsetenv(saved.name);
    }
}

void TemporaryPortMap::SetVariable(const char* name, const QString& value) {
    // The old value is read before it is overwritten, and wasSet tells an empty variable from an
    // unset one.
    savedVariables_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
    qputenv(name, QFile::encodeName(value));
}

QString TemporaryPortMap::Folder() const {
    return root_.path() + "/orvale-monitor/ports";
}

QString TemporaryPortMap::ScratchFolder() const {
    return root_.path() + "/scratch";
}

bool TemporaryPortMap::Map(int number, const QString& target) {
    const QString link =
        QString::fromStdString(PortMapLink("COM" + std::to_string(number)).value().string());
    const QString pointsAt =
        target.isEmpty() ? root_.path() + "/missing/com" + QString::number(number) : target;
    // QFile::link does not replace an existing file, so the old link goes first; removing it
    // leaves its target alone.
    QFile::remove(link);
    return QFile::link(pointsAt, link);
}

} // namespace orvale
