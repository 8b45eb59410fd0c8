/*
 * Fills a termios structure for raw serial traffic and applies it to a descriptor. The structure
 * is changed in place, starting from the terminal's current settings, so that whatever is not
 * named here survives. Speed and character size are looked up first and set only when found.
 */
#include "posix/RawLine.h"

#include <array>
#include <optional>
#include <utility>

namespace orvale {

namespace {

// termios takes speeds as symbolic constants, which need not equal the rate in number, so each
// supported rate is paired with its constant.
constexpr std::array<std::pair<std::uint32_t, speed_t>, 25> TermiosSpeeds{{
    {50, B50},           {75, B75},         {110, B110},         {134, B134},
    {150, B150},         {200, B200},       {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},     {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},   {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400}, {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600}, {1000000, B1000000}, {1500000, B1500000},
    {2000000, B2000000},
}};

std::optional<speed_t> TermiosSpeed(std::uint32_t baudRate) {
    for (const auto& [rate, speed] : TermiosSpeeds) {
        if (rate == baudRate)
            return speed;
    }
    return std::nullopt;
}

std::optional<tcflag_t> CharacterSize(std::uint32_t dataBits) {
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    case 8:
        return CS8;
    default:
        return std::nullopt;
    }
}

} // namespace

void MakeRawLine(termios& settings, std::uint32_t baudRate, std::uint32_t dataBits) {
    // Also sets eight data bits and clears parity, so an unsupported size such as 9 ends up as
    // CS8. The software flow control of the input side, the second stop bit and CRTSCTS are not
    // covered by it and are cleared below.
    cfmakeraw(&settings);
    settings.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK);
    settings.c_cflag &= ~tcflag_t(CSTOPB | PARENB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a missing carrier does not matter; CREAD turns
    // the receiver on.
    settings.c_cflag |= CLOCAL | CREAD;
    if (const auto size = CharacterSize(dataBits)) {
        // The size is a field of several bits, so it is emptied first: CS7 merged into CS8 would
        // still read as CS8.
        settings.c_cflag &= ~tcflag_t(CSIZE);
        settings.c_cflag |= *size;
    }
    if (const auto speed = TermiosSpeed(baudRate))
        cfsetspeed(&settings, *speed);
    // A blocking read returns as soon as one byte is there, and no timer ends it earlier.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

bool SetRawLine(int fd, std::uint32_t baudRate, std::uint32_t dataBits) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return false;
    MakeRawLine(settings, baudRate, dataBits);
    // tcsetattr reports success when at least one of the changes could be made, so true does not
    // prove that all of them took.
    return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

} // namespace orvale
