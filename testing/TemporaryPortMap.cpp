#include "TemporaryPortMap.h"

#include "PortMap.h"
#include "PortNames.h"

#include <QDir>
#include <QFile>

TemporaryPortMap::TemporaryPortMap(const QMap<int, QString>& targets)
    : savedConfigHome_(qgetenv("XDG_CONFIG_HOME"))
    , hadConfigHome_(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")) {
    if (!root_.isValid())
        return;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root_.path()));
    valid_ = Folder() == QString::fromStdString(PortMapFolder().string()) &&
             QDir().mkpath(Folder()) && QDir().mkpath(ScratchFolder());
    for (int number = 1; valid_ && number <= int(PortNames.size()); ++number)
        valid_ = Map(number, targets.value(number));
}

TemporaryPortMap::~TemporaryPortMap() {
    if (hadConfigHome_)
        qputenv("XDG_CONFIG_HOME", savedConfigHome_);
    else
        qunsetenv("XDG_CONFIG_HOME");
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
    QFile::remove(link);
    return QFile::link(pointsAt, link);
}
