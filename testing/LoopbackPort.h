#pragma once

namespace orvale {

// A TCP port of the loopback that was free a moment ago, for a broker a test starts; -1 when
// none could be had.
[[nodiscard]] int FreeLoopbackPort();

} // namespace orvale
