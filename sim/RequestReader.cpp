/*
 * Collects incoming bytes in pending_ and cuts them from the front into requests and skipped runs,
 * so the pieces together give back the input in order. Feed asks Judge about the bytes at the
 * front and either takes a request, skips to the next start byte or waits for more. Between calls
 * pending_ is therefore empty or begins with a start byte. DropPending ends the waiting and leaves
 * pending_ empty.
 */
#include "sim/RequestReader.h"

#include <algorithm>

namespace orvale {

std::vector<RequestReader::Piece> RequestReader::Feed(std::span<const std::uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::vector<Piece> pieces;
    while (!pending_.empty()) {
        if (pending_.front() != StartByte) {
            const auto next = std::find(pending_.begin(), pending_.end(), StartByte);
            Skip(static_cast<std::size_t>(next - pending_.begin()), pieces);
            continue;
        }
        std::size_t frameLength = 0;
        const Verdict verdict = Judge(frameLength);
        if (verdict == Verdict::Incomplete)
            break;
        if (verdict == Verdict::NoRequest) {
            // This start byte began no request: look for the next one behind it.
            const auto next = std::find(pending_.begin() + 1, pending_.end(), StartByte);
            Skip(static_cast<std::size_t>(next - pending_.begin()), pieces);
            continue;
        }
        pieces.push_back({Piece::Kind::Request,
                          Frame(pending_.begin(), pending_.begin() + std::ptrdiff_t(frameLength))});
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(frameLength));
    }
    return pieces;
}

std::vector<RequestReader::Piece> RequestReader::DropPending() {
    // The start byte of what is pending began no request; requests may still hide behind it.
    std::vector<Piece> pieces;
    while (!pending_.empty()) {
        Skip(1, pieces);
        // Feed appends to pending_, so the rest is moved out first; otherwise its bytes would be
        // read twice. Each round has removed at least one byte, so the loop ends.
        Frame rest;
        rest.swap(pending_);
        for (auto& piece : Feed(rest))
            Append(std::move(piece), pieces);
    }
    return pieces;
}

RequestReader::Verdict RequestReader::Judge(std::size_t& frameLength) const {
    if (pending_.size() < HeaderLength)
        return Verdict::Incomplete;
    frameLength = RequestLength(pending_[CommandOffset], pending_[DataCountOffset]);
    if (frameLength == 0)
        return Verdict::NoRequest;
    if (pending_.size() < frameLength)
        return Verdict::Incomplete;
    // A frame of just the header has no check byte. In a longer one the check covers the data
    // alone, without the header or the check byte itself.
    if (frameLength > HeaderLength) {
        const std::span data(pending_.data() + HeaderLength, frameLength - HeaderLength - 1);
        if (CheckByte(data) != pending_[frameLength - 1])
            return Verdict::NoRequest;
    }
    return Verdict::Complete;
}

void RequestReader::Skip(std::size_t count, std::vector<Piece>& pieces) {
    if (count == 0)
        return;
    Frame skipped(pending_.begin(), pending_.begin() + std::ptrdiff_t(count));
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(count));
    Append({Piece::Kind::Skipped, std::move(skipped)}, pieces);
}

// Skipped bytes in a row make one piece.
void RequestReader::Append(Piece piece, std::vector<Piece>& pieces) {
    if (piece.kind == Piece::Kind::Skipped && !pieces.empty() &&
        pieces.back().kind == Piece::Kind::Skipped) {
        Frame& skipped = pieces.back().bytes;
        skipped.insert(skipped.end(), piece.bytes.begin(), piece.bytes.end());
    } else {
        pieces.push_back(std::move(piece));
    }
}

} // namespace orvale
