/*
 * Turns an errno value into text, decoded from the local encoding.
 */
#include "diagnostics/SystemReason.h"

#include <cstring>

namespace orvale {

QString SystemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace orvale
