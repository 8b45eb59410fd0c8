/*
 * Plays the far end of a serial line over a pseudo-terminal. The master is nonblocking, so Send
 * and Receive try the transfer first or poll in WaitFor, and a full or silent line costs a bounded
 * wait. A master_ of -1 means no line, either because openpty failed or after Unplug, and the
 * transfers check it before they touch the descriptor.
 */
#include "PseudoTerminal.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace orvale {

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd watched{fd, events, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
    // A hang-up or error reported without the wanted event counts as not ready.
    return ready > 0 && (watched.revents & events);
}

} // namespace

PseudoTerminal::PseudoTerminal() {
    std::array<char, 256> name{};
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, name.data(), nullptr, nullptr) != 0)
        return;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Close-on-exec keeps child processes from inheriting the master; a copy held by one would
    // keep the slave from hanging up on Unplug.
    master_ = master;
    slave_ = slave;
    slavePath_ = QFile::decodeName(name.data());
}

PseudoTerminal::~PseudoTerminal() {
    Unplug();
    if (slave_ >= 0)
        ::close(slave_);
}

bool PseudoTerminal::Send(const QByteArray& bytes) {
    qsizetype sent = 0;
    while (master_ >= 0 && sent < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from sent. Each stall gets
        // its own 5 seconds, so the whole call may last longer.
        const ssize_t n = ::write(master_, bytes.constData() + sent,
                                  static_cast<std::size_t>(bytes.size() - sent));
        if (n > 0)
            sent += n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        else if (!WaitFor(master_, POLLOUT, std::chrono::milliseconds(5000)))
            return false;
    }
    return master_ >= 0;
}

bool PseudoTerminal::SendWithPauses(const QList<QByteArray>& pieces,
                                    std::chrono::milliseconds pause) {
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(pause);
        if (!Send(pieces[i]))
            return false;
    }
    return true;
}

QByteArray PseudoTerminal::Receive(qsizetype count, std::chrono::milliseconds timeout) {
    QByteArray received;
    const auto deadline = Clock::now() + timeout;
    while (master_ >= 0 && received.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !WaitFor(master_, POLLIN, left))
            break;
        // This takes all that is waiting, so the result can be longer than count.
        received += ReceiveAvailable();
    }
    return received;
}

QByteArray PseudoTerminal::ReceiveAvailable() {
    QByteArray received;
    std::array<char, 4096> buffer;
    for (;;) {
        // The nonblocking read fails once the line is empty, which ends the loop.
        const ssize_t n = master_ >= 0 ? ::read(master_, buffer.data(), buffer.size()) : -1;
        if (n <= 0)
            return received;
        received.append(buffer.data(), n);
    }
}

void PseudoTerminal::Unplug() {
    if (master_ >= 0)
        ::close(master_);
    // With -1 a second call, such as the destructor's, cannot close a descriptor number that has
    // been reused since.
    master_ = -1;
}

} // namespace orvale
