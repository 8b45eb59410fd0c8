#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// Points XDG_CONFIG_HOME at a temporary folder whose port map links all fourteen names com1 to
// com14: each to its given target, the others to a missing file. So no COM name can reach a real
// serial device of the host. XDG_CONFIG_HOME is restored on destruction.
// QStandardPaths' test mode must stay off: it ignores XDG_CONFIG_HOME.
class TemporaryPortMap {
public:
    explicit TemporaryPortMap(const QMap<int, QString>& targets = {});
    ~TemporaryPortMap();
    TemporaryPortMap(const TemporaryPortMap&) = delete;
    TemporaryPortMap& operator=(const TemporaryPortMap&) = delete;

    bool IsValid() const { return valid_; }
    QString Folder() const;
    // A folder beside the port map for the test's own files.
    QString ScratchFolder() const;

    // Points comN at target; an empty target points it at a missing file.
    bool Map(int number, const QString& target);

private:
    QTemporaryDir root_;
    QByteArray savedConfigHome_;
    bool hadConfigHome_;
    bool valid_ = false;
};
