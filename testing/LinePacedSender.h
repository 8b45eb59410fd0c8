#pragma once

#include "testing/SensorTerminal.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <functional>

namespace orvale {

// One byte on a 19200-baud line: a start bit, eight data bits and a stop bit.
inline constexpr std::chrono::microseconds LineByteTime{521};

// A piece of what the sensor sends, and the quiet on the line before it.
struct LinePiece {
    std::chrono::milliseconds pauseBefore;
    QByteArray bytes;
};

// Writes to the sensor's side of a pseudo-terminal the way a real line delivers: one byte at a
// time, one every LineByteTime, with chosen pauses between pieces. A busy machine may wake the
// sender late; LargestDelay() says by how much, so that a test can tell a late sender from a
// fault of the code under test.
class LinePacedSender {
public:
    explicit LinePacedSender(SensorTerminal& line)
        : line_(line) {}

    // False when the line is gone.
    [[nodiscard]] bool Send(const QByteArray& bytes);
    [[nodiscard]] bool Send(const QList<LinePiece>& pieces);

    // How much later than its due time the latest Send wrote its latest byte, at most.
    [[nodiscard]] std::chrono::microseconds LargestDelay() const { return largestDelay_; }

    // In every pause longer than the longest lead, calls look(piece, lead) at each lead before
    // that piece is due: a test can see what the receiving side did with the quiet.
    using Look = std::function<void(qsizetype piece, std::chrono::milliseconds lead)>;
    void LookInPauses(QList<std::chrono::milliseconds> leads, Look look) {
        lookLeads_ = std::move(leads);
        look_ = std::move(look);
    }

private:
    SensorTerminal& line_;
    std::chrono::microseconds largestDelay_{0};
    QList<std::chrono::milliseconds> lookLeads_; // longest first
    Look look_;
};

} // namespace orvale
