#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <vector>

namespace orvale {

// Points XDG_CONFIG_HOME at a temporary folder whose port map links all fourteen names com1 to
// com14: each to its given target, the others to a missing file. So no COM name can reach a real
// serial device of the host. ORVALE_LOCK_DIR points at a lock folder of its own, so that no test
// writes into the host's /run/lock, and XDG_DATA_HOME at a folder of its own, so that no test
// writes into the home's results store. The variables are restored on destruction.
// QStandardPaths' test mode must stay off: it ignores XDG_CONFIG_HOME.
class TemporaryPortMap {
public:
    explicit TemporaryPortMap(const QMap<int, QString>& targets = {});
    ~TemporaryPortMap();
    TemporaryPortMap(const TemporaryPortMap&) = delete;
    TemporaryPortMap& operator=(const TemporaryPortMap&) = delete;

    [[nodiscard]] bool IsValid() const { return valid_; }
    [[nodiscard]] QString Folder() const;
    // A folder beside the port map for the test's own files.
    [[nodiscard]] QString ScratchFolder() const;

    // Points comN at target; an empty target points it at a missing file.
    [[nodiscard]] bool Map(int number, const QString& target);

private:
    // An environment variable's value before the port map set it.
    struct SavedVariable {
        const char* name;
        QByteArray value;
        bool wasSet;
    };

    void SetVariable(const char* name, const QString& value);

    QTemporaryDir root_;
    std::vector<SavedVariable> savedVariables_;
    bool valid_ = false;
};

} // namespace orvale
