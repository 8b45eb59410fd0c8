#pragma once

#include <QString>

#include <cerrno>

namespace orvale {

// The system's reason for a failed call, in the words of the C library's locale ("No space left
// on device"): the one way the programs phrase it.
[[nodiscard]] QString SystemReason(int error = errno);

} // namespace orvale
