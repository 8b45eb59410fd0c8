#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvale {

// The port map: a folder of symbolic links comN that say which device a COM name opens. The
// monitor reads it, the simulated sensor registers its pseudo-terminal there.

struct PortMapError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// $XDG_CONFIG_HOME/orvale-monitor/ports, by default ~/.config/orvale-monitor/ports. A relative
// XDG_CONFIG_HOME is ignored; without HOME the home folder of the user's passwd entry is used.
// Raises PortMapError when no home can be found.
[[nodiscard]] std::filesystem::path PortMapFolder();

// "COM1" (any letter case, number >= 1) -> "com1"; nothing for any other name.
[[nodiscard]] std::optional<std::string> PortLinkName(std::string_view comName);

// The link in the port map folder that stands for a COM name; nothing for any other name.
// Raises PortMapError like PortMapFolder.
[[nodiscard]] std::optional<std::filesystem::path> PortMapLink(std::string_view comName);

// The device a COM name leads to: its link in the port map (which decides even when its target
// is missing), or /dev/ttyS<n-1> when the port map has no such link. A port map that cannot be
// read gives no device and says why in `problem`: it never falls back to a host device. Nor does
// one that another user could have planted or changed: the folder must be a folder of root or
// the user that neither group nor others may write, and the link must be root's or the user's.
struct ComPortDevice {
    std::filesystem::path device;
    std::string problem;
};

// comName must be a name that PortLinkName accepts. Without `hostFallback` a missing link gives
// no device either: a name that a run opened through its link must not lead to a serial device
// of the host when the link vanishes.
[[nodiscard]] ComPortDevice LookUpComPort(std::string_view comName, bool hostFallback = true);

// Points `link` at `device`, creating the folder when needed (writable by its owner alone); a
// folder that would not be followed is refused with a PortMapError. An existing link whose target
// is gone (a device unplugged, a pseudo-terminal closed) or that already leads to `device` is
// replaced; anything else that is there is refused with a PortMapError that says what is in the
// way.
void RegisterPort(const std::filesystem::path& link, const std::filesystem::path& device);

// Removes `link` if it still points at `device`; someone else's link stays. True when removed.
bool UnregisterPort(const std::filesystem::path& link, const std::filesystem::path& device);

// Points `link` at `device` whatever link was there, for an operator who names the device
// himself. Refuses anything at `link` that is no link. Returns the old link's target, if any.
[[nodiscard]] std::optional<std::filesystem::path> ReplacePort(const std::filesystem::path& link,
                                                               const std::filesystem::path& device);

// Removes `link` whatever it leads to; refuses anything there that is no link, a folder that
// cannot be read and one that would not be followed. Returns the
// removed link's target, nothing when there was no link.
[[nodiscard]] std::optional<std::filesystem::path> RemovePort(const std::filesystem::path& link);

} // namespace orvale
