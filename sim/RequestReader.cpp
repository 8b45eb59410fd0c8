#include "RequestReader.h"

#include <algorithm>

namespace orvale {

std::vector<RequestReader::Piece> RequestReader::Feed(std::span<const std::uint8_t> bytes) {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    std::vector<Piece> pieces;
    while (!pending.empty()) {
        if (pending.front() != StartByte) {
            const auto next = std::find(pending.begin(), pending.end(), StartByte);
            Skip(static_cast<std::size_t>(next - pending.begin()), pieces);
            continue;
        }
        std::size_t frameLength = 0;
        const Verdict verdict = Judge(frameLength);
        if (verdict == Verdict::Incomplete)
            break;
        if (verdict == Verdict::NoRequest) {
            // This start byte began no request: look for the next one behind it.
            const auto next = std::find(pending.begin() + 1, pending.end(), StartByte);
            Skip(static_cast<std::size_t>(next - pending.begin()), pieces);
            continue;
        }
        pieces.push_back({Piece::Kind::Request,
                          Frame(pending.begin(), pending.begin() + std::ptrdiff_t(frameLength))});
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(frameLength));
    }
    return pieces;
}

std::vector<RequestReader::Piece> RequestReader::DropPending() {
    // The start byte of what is pending began no request; requests may still hide behind it.
    std::vector<Piece> pieces;
    while (!pending.empty()) {
        Skip(1, pieces);
        Frame rest;
        rest.swap(pending);
        for (auto& piece : Feed(rest))
            Append(std::move(piece), pieces);
    }
    return pieces;
}

RequestReader::Verdict RequestReader::Judge(std::size_t& frameLength) const {
    if (pending.size() < HeaderLength)
        return Verdict::Incomplete;
    frameLength = RequestLength(pending[CommandOffset], pending[DataCountOffset]);
    if (frameLength == 0)
        return Verdict::NoRequest;
    if (pending.size() < frameLength)
        return Verdict::Incomplete;
    if (frameLength > HeaderLength) {
        const std::span data(pending.data() + HeaderLength, frameLength - HeaderLength - 1);
        if (CheckByte(data) != pending[frameLength - 1])
            return Verdict::NoRequest;
    }
    return Verdict::Complete;
}

void RequestReader::Skip(std::size_t count, std::vector<Piece>& pieces) {
    if (count == 0)
        return;
    Frame skipped(pending.begin(), pending.begin() + std::ptrdiff_t(count));
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(count));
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
