/*
 * Turns whole answers into timed pieces of bytes for a caller to write. Add files an answer under
 * its start time, Take moves due answers into a queue and cuts the bytes owed from the front one,
 * and NextDue tells the caller how long it may sleep. The caller reports a failed write through
 * DropAnswer.
 */
#include "sim/OutgoingLine.h"

#include <algorithm>

namespace orvale {

OutgoingLine::OutgoingLine(bool paced)
    : byteTime_(paced ? std::chrono::duration_cast<Clock::duration>(ByteTime)
                      : Clock::duration::zero()) {}

void OutgoingLine::Add(Clock::time_point from, std::vector<Transmission> parts) {
    if (parts.empty())
        return;
    const auto at = from + parts.front().after;
    waiting_.emplace(
        at, Parts(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end())));
}

// Answers join the queue by start time, those with equal times in the order they were added, and
// are not sorted again afterwards.
void OutgoingLine::MoveDue(Clock::time_point now) {
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
        auto node = waiting_.extract(waiting_.begin());
        ready_.push_back({node.key(), std::move(node.mapped())});
    }
}

std::optional<OutgoingLine::Piece> OutgoingLine::Take(Clock::time_point now) {
    MoveDue(now);
    if (ready_.empty())
        return std::nullopt;
    Due& due = ready_.front();
    const Transmission& part = due.parts.front();
    if (sent_ == 0) {
        if (now < lineFree_ || now < due.at)
            return std::nullopt;
        // Counted from when the part could have begun, not from now, so a late call catches up.
        started_ = std::max(due.at, lineFree_);
    }
    // Byte i leaves at started + i byte times; a late wake-up sends what is owed at once, so
    // the answer keeps the line's pace on the whole.
    const std::size_t size = part.bytes.size();
    // The first byte is due at once: 1.2 ms after the start, two whole byte times have passed and
    // three bytes are due.
    const std::size_t until = byteTime_ == Clock::duration::zero()
                                  ? size
                                  : std::min(size, std::size_t((now - started_) / byteTime_) + 1);
    // An empty part passes through and completes; held back here, it would block the queue
    // forever.
    if (until <= sent_ && size > 0)
        return std::nullopt;
    // The piece holds its own copies, because pop_front below destroys the part.
    Piece piece{Frame(part.bytes.begin() + std::ptrdiff_t(sent_),
                      part.bytes.begin() + std::ptrdiff_t(until)),
                part, until == size};
    sent_ = until;
    if (piece.completes) {
        // Unpaced, the product is zero and now is the end; paced, the line stays busy for the last
        // byte's full time.
        lineFree_ = std::max(started_ + byteTime_ * std::ptrdiff_t(size), now);
        sent_ = 0;
        due.parts.pop_front();
        // The rest of the answer keeps the line: a sensor finishes one answer before the next.
        if (due.parts.empty())
            ready_.pop_front();
        else
            due.at = lineFree_ + due.parts.front().after;
    }
    return piece;
}

void OutgoingLine::DropAnswer() {
    if (sent_ == 0)
        return;
    ready_.pop_front();
    sent_ = 0;
}

std::optional<OutgoingLine::Clock::time_point> OutgoingLine::NextDue() const {
    if (!ready_.empty()) {
        if (sent_ == 0)
            return std::max(lineFree_, ready_.front().at);
        return started_ + byteTime_ * std::ptrdiff_t(sent_);
    }
    if (waiting_.empty())
        return std::nullopt;
    return std::max(waiting_.begin()->first, lineFree_);
}

void OutgoingLine::Clear() {
    waiting_.clear();
    ready_.clear();
    sent_ = 0;
    // Forgets the busy line too, so the next answer does not wait for bytes from before.
    lineFree_ = {};
}

} // namespace orvale
