#include "PseudoTerminal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace orvale {

namespace {

// Raw both ways: no echo, no line editing, no XON/XOFF that would swallow 0x11 and 0x13.
void MakeRaw(int descriptor) {
    termios settings{};
    if (tcgetattr(descriptor, &settings) != 0)
        return;
    cfmakeraw(&settings);
    settings.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    settings.c_cflag &= ~tcflag_t(CRTSCTS);
    settings.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&settings, B19200);
    tcsetattr(descriptor, TCSANOW, &settings);
}

} // namespace

void PseudoTerminal::OpenPair() {
    char name[256] = {};
    if (openpty(&master, &device, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") +
                                 std::strerror(errno));
    MakeRaw(master);
    MakeRaw(device);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(device, F_SETFD, FD_CLOEXEC);
    path = name;
}

std::filesystem::path PseudoTerminal::Open() {
    const std::filesystem::path before = path;
    OpenPair();
    if (path == before) {
        // The kernel hands out the lowest free number, the one just given up: held, it cannot
        // come again.
        const int heldMaster = master;
        const int heldDevice = device;
        try {
            OpenPair();
        } catch (...) {
            master = heldMaster;
            device = heldDevice;
            Close();
            throw;
        }
        close(heldMaster);
        close(heldDevice);
    }
    closes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (closes >= 0)
        inotify_add_watch(closes, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    return path;
}

void PseudoTerminal::Close() {
    for (int* descriptor : {&master, &device, &closes}) {
        if (*descriptor >= 0)
            close(*descriptor);
        *descriptor = -1;
    }
}

void PseudoTerminal::DrainCloseNotices() const {
    alignas(inotify_event) char events[4096];
    while (read(closes, events, sizeof events) > 0) {
    }
}

bool PseudoTerminal::ReleaseAbandonedHold() {
    DrainCloseNotices();
    int exclusive = 0;
    if (device < 0 || ioctl(device, TIOCGEXCL, &exclusive) != 0 || !exclusive)
        return false;
    // Only with our own end closed too does the master see whether any client is left; the
    // flag must go first, or our reopen would be refused.
    ioctl(device, TIOCNXCL);
    close(device);
    pollfd side{master, POLLIN, 0};
    const bool abandoned = poll(&side, 1, 0) == 1 && (side.revents & POLLHUP);
    device = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device >= 0 && !abandoned)
        ioctl(device, TIOCEXCL);
    DrainCloseNotices(); // our own close
    return abandoned;
}

ssize_t PseudoTerminal::Write(std::span<const std::uint8_t> bytes) {
    return write(master, bytes.data(), bytes.size());
}

} // namespace orvale
