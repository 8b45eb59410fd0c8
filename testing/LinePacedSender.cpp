#include "testing/LinePacedSender.h"

#include <algorithm>
#include <thread>

namespace orvale {

bool LinePacedSender::Send(const QByteArray& bytes) {
    return Send(QList<LinePiece>{{std::chrono::milliseconds(0), bytes}});
}

bool LinePacedSender::Send(const QList<LinePiece>& pieces) {
    using Clock = std::chrono::steady_clock;
    largestDelay_ = {};
    auto due = Clock::now();
    bool first = true;
    for (qsizetype index = 0; index < pieces.size(); ++index) {
        const LinePiece& piece = pieces[index];
        due += piece.pauseBefore;
        if (look_ && !first && piece.pauseBefore > lookLeads_.value(0)) {
            for (const std::chrono::milliseconds lead : lookLeads_) {
                std::this_thread::sleep_until(due - lead);
                look_(index, lead);
            }
        }
        for (const char byte : piece.bytes) {
            if (!first)
                due += LineByteTime;
            first = false;
            std::this_thread::sleep_until(due);
            if (!line_.Send(QByteArray(1, byte)))
                return false;
            // Each byte is timed from the one before as it really went out, so a late wake-up
            // leaves one long gap, as on a line, not a burst that catches up.
            const auto sent = Clock::now();
            largestDelay_ = std::max(
                largestDelay_, std::chrono::duration_cast<std::chrono::microseconds>(sent - due));
            due = sent;
        }
    }
    return true;
}

} // namespace orvale
