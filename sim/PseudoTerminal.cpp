#include "PseudoTerminal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <string>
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

std::filesystem::path PseudoTerminal::Open() {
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
    return path;
}

void PseudoTerminal::Close() {
    if (master >= 0)
        close(master);
    if (device >= 0)
        close(device);
    master = device = -1;
}

ssize_t PseudoTerminal::Write(std::span<const std::uint8_t> bytes) {
    return write(master, bytes.data(), bytes.size());
}

} // namespace orvale
