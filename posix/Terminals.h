#pragma once

#include <sys/types.h>

namespace orvale {

// True when a character device is a terminal, told without opening it: sysfs files it under
// the tty class, or, for pseudo-terminals, which sysfs does not list, /proc/devices names its
// major number's driver "pts".
[[nodiscard]] bool IsTerminalDevice(dev_t device);

// True when a character device is a pseudo-terminal (by its major number's driver).
[[nodiscard]] bool IsPseudoTerminal(dev_t device);

} // namespace orvale
