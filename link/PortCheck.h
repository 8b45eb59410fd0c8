#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace orvale {

enum class PortState { Free, Missing, Held, NotPermitted, NotSerial };

// A program that holds a port: from its UUCP lock file or its flock.
struct PortHolder {
    qint64 pid;
    QString program; // empty when unknown
};

// What an open of a port found.
struct PortCheck {
    QString devicePath; // the device the name leads to; empty when it leads to none
    PortState state;
    std::optional<PortHolder> holder;
    QString reason;      // one line for people, with the fix where there is one; empty when Free
    QString notice = {}; // worth telling whatever the state: a stale lock file replaced
};

// Opens and closes the port exactly like the start-up probe does (locks, settings restored,
// nothing sent) and says what it found. The lock folder is /run/lock unless ORVALE_LOCK_DIR
// names another.
[[nodiscard]] PortCheck CheckPort(const QString& portName);

} // namespace orvale
