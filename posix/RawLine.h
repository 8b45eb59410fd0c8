#pragma once

#include <cstdint>

#include <termios.h>

namespace orvale {

// Raw, one stop bit, no parity and no flow control: a tty's default XON/XOFF would swallow the
// bytes 0x11 and 0x13 of an answer. A speed or size the host has no setting for stays as it was.
void MakeRawLine(termios& settings, std::uint32_t baudRate, std::uint32_t dataBits);

// The same on the terminal behind fd, at once; false when fd is no terminal.
bool SetRawLine(int fd, std::uint32_t baudRate, std::uint32_t dataBits);

} // namespace orvale
