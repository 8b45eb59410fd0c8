/*
 * Runs a pseudo-terminal pair whose master is read and written here while another program uses the
 * device end. Three descriptors make up the state, with -1 meaning closed, and the device path
 * outlives them until the next pair is opened. Open comes first; the close watch is set on the
 * current path and is dropped by Close, so it has to be asked for again after every Open. Reads
 * and writes poll the non-blocking master between attempts, and the release of a stale exclusive
 * flag briefly gives up the device end to find out who else holds it.
 */
#include "posix/PseudoTerminal.h"

#include "posix/RawLine.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace orvale {

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd watched{fd, events, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
    // A hang-up alone wakes poll but does not count as the event asked for, so waiting on a dead
    // line gives false.
    return ready > 0 && (watched.revents & events);
}

void CloseAndForget(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// Overwrites both descriptors without closing them, so the caller must have closed them or set
// them aside. Close-on-exec keeps a started child from holding the line open.
void PseudoTerminal::OpenPair() {
    std::array<char, 256> name{};
    if (::openpty(&master_, &device_, name.data(), nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") +
                                 std::strerror(errno));
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(device_, F_SETFD, FD_CLOEXEC);
    path_ = name.data();
}

void PseudoTerminal::Open(const std::string& notAgain) {
    Close();
    OpenPair();
    if (path_ != notAgain)
        return;
    // The kernel hands out the lowest free number, the one just given up: held, it cannot come
    // again.
    int heldMaster = master_;
    int heldDevice = device_;
    try {
        OpenPair();
    } catch (...) {
        CloseAndForget(heldMaster);
        CloseAndForget(heldDevice);
        // The members still hold the numbers just closed; left there, a later Close would close
        // them again, perhaps after they had gone to another file.
        master_ = device_ = -1;
        throw;
    }
    CloseAndForget(heldMaster);
    CloseAndForget(heldDevice);
}

void PseudoTerminal::Close() {
    for (int* fd : {&master_, &device_, &closes_})
        CloseAndForget(*fd);
}

void PseudoTerminal::CloseMaster() {
    CloseAndForget(master_);
}

void PseudoTerminal::MakeRaw(std::uint32_t baudRate, std::uint32_t dataBits) {
    SetRawLine(master_, baudRate, dataBits);
    SetRawLine(device_, baudRate, dataBits);
}

ssize_t PseudoTerminal::Write(std::span<const std::uint8_t> bytes) {
    return ::write(master_, bytes.data(), bytes.size());
}

// `patience` limits each wait, not the whole call: every time the line takes some bytes, the next
// wait starts afresh.
bool PseudoTerminal::WriteAll(std::span<const char> bytes, std::chrono::milliseconds patience) {
    std::size_t sent = 0;
    while (master_ >= 0 && sent < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        else if (!WaitFor(master_, POLLOUT, patience))
            return false;
    }
    return master_ >= 0;
}

std::string PseudoTerminal::Read(std::size_t count, std::chrono::milliseconds timeout) {
    std::string received;
    // One fixed deadline for all rounds, so bytes trickling in cannot stretch the total wait.
    const auto deadline = Clock::now() + timeout;
    while (master_ >= 0 && received.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !WaitFor(master_, POLLIN, left))
            break;
        // Takes everything waiting, so the result may be longer than `count`; after a timeout or
        // hang-up it may be shorter.
        received += ReadAvailable();
    }
    return received;
}

std::string PseudoTerminal::ReadAvailable() {
    std::string received;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = master_ >= 0 ? ::read(master_, buffer.data(), buffer.size()) : -1;
        // An empty line, a hang-up and an error all end the loop alike, and what came before is
        // still returned.
        if (n <= 0)
            return received;
        received.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

void PseudoTerminal::WatchCloses() {
    CloseAndForget(closes_);
    closes_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Two events are needed, as inotify tells the close of a writable descriptor from that of a
    // read-only one.
    if (closes_ >= 0)
        ::inotify_add_watch(closes_, path_.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
}

void PseudoTerminal::DrainCloseNotices() const {
    // One read can return several events, and the loop ends only because the descriptor is
    // non-blocking. The buffer is aligned for the event structure, as inotify reads expect.
    alignas(inotify_event) char events[4096];
    while (::read(closes_, events, sizeof events) > 0) {
    }
}

bool PseudoTerminal::ReleaseAbandonedHold() {
    DrainCloseNotices();
    int exclusive = 0;
    if (device_ < 0 || ::ioctl(device_, TIOCGEXCL, &exclusive) != 0 || !exclusive)
        return false;
    // Only with our own end closed too does the master see whether any client is left; the
    // flag must go first, or our reopen would be refused.
    ::ioctl(device_, TIOCNXCL);
    ::close(device_);
    // A zero timeout asks for the state right now: the master reports POLLHUP when no device end
    // is open anywhere.
    pollfd side{master_, POLLIN, 0};
    const bool abandoned = ::poll(&side, 1, 0) == 1 && (side.revents & POLLHUP);
    device_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Some client still has the device open, so the flag cleared above is put back for it.
    if (device_ >= 0 && !abandoned)
        ::ioctl(device_, TIOCEXCL);
    DrainCloseNotices(); // our own close
    return abandoned;
}

} // namespace orvale
