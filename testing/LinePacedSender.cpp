#include "LinePacedSender.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace orvale {

bool LinePacedSender::Send(const QByteArray& bytes) {
    return Send(QList<LinePiece>{{std::chrono::milliseconds(0), bytes}});
}

bool LinePacedSender::Send(const QList<LinePiece>& pieces) {
    using Clock = std::chrono::steady_clock;
    largestGap_ = {};
    std::optional<Clock::time_point> lastByte;
    for (const LinePiece& piece : pieces) {
        // Each byte is timed from the one before as it really went out, so a late wake-up shows
        // as one long gap instead of a burst that catches up.
        auto due = lastByte.value_or(Clock::now()) + piece.pauseBefore;
        for (const char byte : piece.bytes) {
            std::this_thread::sleep_until(due);
            if (!line_.Send(QByteArray(1, byte)))
                return false;
            const auto now = Clock::now();
            if (lastByte)
                largestGap_ = std::max(
                    largestGap_,
                    std::chrono::duration_cast<std::chrono::microseconds>(now - *lastByte));
            lastByte = now;
            due = now + LineByteTime;
        }
    }
    return true;
}

} // namespace orvale
