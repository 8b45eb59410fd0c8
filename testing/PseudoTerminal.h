#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>

namespace orvale {

// The sensor's side of a serial line: the master of a pseudo-terminal. The code under test opens
// SlavePath(). The slave starts with a tty's default settings (echo, XON/XOFF, CR/LF mapping), as
// a freshly plugged port would, and stays open here too, so the line outlives a close and reopen
// by the code under test.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    [[nodiscard]] bool IsValid() const { return master_ >= 0; }
    [[nodiscard]] QString SlavePath() const { return slavePath_; }
    // The slave as held here, for reading back its line settings.
    [[nodiscard]] int SlaveDescriptor() const { return slave_; }

    // Writes all bytes, waiting while the line is full; false when the line is gone.
    bool Send(const QByteArray& bytes);
    // Sends the pieces with the given pause between each two of them.
    bool SendWithPauses(const QList<QByteArray>& pieces, std::chrono::milliseconds pause);

    // What the code under test wrote: waits until count bytes came or timeout passed.
    [[nodiscard]] QByteArray
    Receive(qsizetype count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // What the code under test wrote and is waiting here now.
    [[nodiscard]] QByteArray ReceiveAvailable();

    // Closes the master: the slave hangs up, as when an adapter is pulled out.
    void Unplug();

private:
    int master_ = -1;
    int slave_ = -1;
    QString slavePath_;
};

} // namespace orvale
