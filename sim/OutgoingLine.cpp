#include "OutgoingLine.h"

#include <algorithm>

namespace orvale {

OutgoingLine::OutgoingLine(bool paced)
    : byteTime(paced ? std::chrono::duration_cast<Clock::duration>(ByteTime)
                     : Clock::duration::zero()) {}

void OutgoingLine::Add(Clock::time_point from, std::vector<Transmission> parts) {
    if (parts.empty())
        return;
    const auto at = from + parts.front().after;
    waiting.emplace(
        at, Parts(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end())));
}

void OutgoingLine::MoveDue(Clock::time_point now) {
    while (!waiting.empty() && waiting.begin()->first <= now) {
        auto node = waiting.extract(waiting.begin());
        ready.push_back({node.key(), std::move(node.mapped())});
    }
}

std::optional<OutgoingLine::Piece> OutgoingLine::Take(Clock::time_point now) {
    MoveDue(now);
    if (ready.empty())
        return std::nullopt;
    Due& due = ready.front();
    const Transmission& part = due.parts.front();
    if (sent == 0) {
        if (now < lineFree || now < due.at)
            return std::nullopt;
        started = std::max(due.at, lineFree);
    }
    // Byte i leaves at started + i byte times; a late wake-up sends what is owed at once, so
    // the answer keeps the line's pace on the whole.
    const std::size_t size = part.bytes.size();
    const std::size_t until = byteTime == Clock::duration::zero()
                                  ? size
                                  : std::min(size, std::size_t((now - started) / byteTime) + 1);
    if (until <= sent && size > 0)
        return std::nullopt;
    Piece piece{Frame(part.bytes.begin() + std::ptrdiff_t(sent),
                      part.bytes.begin() + std::ptrdiff_t(until)),
                part, until == size};
    sent = until;
    if (piece.completes) {
        lineFree = std::max(started + byteTime * std::ptrdiff_t(size), now);
        sent = 0;
        due.parts.pop_front();
        // The rest of the answer keeps the line: a sensor finishes one answer before the next.
        if (due.parts.empty())
            ready.pop_front();
        else
            due.at = lineFree + due.parts.front().after;
    }
    return piece;
}

void OutgoingLine::DropAnswer() {
    if (sent == 0)
        return;
    ready.pop_front();
    sent = 0;
}

std::optional<OutgoingLine::Clock::time_point> OutgoingLine::NextDue() const {
    if (!ready.empty()) {
        if (sent == 0)
            return std::max(lineFree, ready.front().at);
        return started + byteTime * std::ptrdiff_t(sent);
    }
    if (waiting.empty())
        return std::nullopt;
    return std::max(waiting.begin()->first, lineFree);
}

void OutgoingLine::Clear() {
    waiting.clear();
    ready.clear();
    sent = 0;
    lineFree = {};
}

} // namespace orvale
