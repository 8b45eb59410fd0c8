#pragma once

#include <optional>

#include <sys/types.h>

namespace orvale {

// The device of this process's controlling terminal; nothing when it has none.
[[nodiscard]] std::optional<dev_t> ControllingTerminal();

// Terminals a port name must never reach, whatever the name or link that leads there: /dev/tty,
// the system console, the virtual consoles tty0 to tty63, and the controlling terminal given.
// Opening them as a port would turn the operator's own keyboard into "answers".
[[nodiscard]] bool IsRefusedTerminal(dev_t device, std::optional<dev_t> controllingTerminal);

} // namespace orvale
