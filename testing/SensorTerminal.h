#pragma once

#include "posix/PseudoTerminal.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace orvale {

// The sensor's side of a serial line, in Qt's types: a pseudo-terminal whose master is the
// sensor. The code under test opens SlavePath(), which starts with a tty's default settings and
// stays open here too, so the line outlives a close and reopen by the code under test.
class SensorTerminal {
public:
    SensorTerminal();

    [[nodiscard]] bool IsValid() const { return terminal_.IsOpen(); }
    [[nodiscard]] QString SlavePath() const;
    // The slave as held here, for reading back its line settings.
    [[nodiscard]] int SlaveDescriptor() const { return terminal_.Device(); }

    // Writes all bytes, waiting while the line is full; false when the line is gone.
    bool Send(const QByteArray& bytes);
    // Sends the pieces with the given pause between each two of them. Gives the longest pause
    // the machine really left (a busy one wakes late), nothing when the line is gone.
    [[nodiscard]] std::optional<std::chrono::steady_clock::duration>
    SendWithPauses(const QList<QByteArray>& pieces, std::chrono::milliseconds pause);

    // What the code under test wrote: waits until count bytes came or timeout passed.
    [[nodiscard]] QByteArray
    Receive(qsizetype count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // What the code under test wrote and is waiting here now.
    [[nodiscard]] QByteArray ReceiveAvailable();

    // Closes the master: the slave hangs up, as when an adapter is pulled out.
    void Unplug() { terminal_.CloseMaster(); }

private:
    PseudoTerminal terminal_;
};

} // namespace orvale
