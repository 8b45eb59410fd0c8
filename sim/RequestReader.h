#pragma once

#include "protocol/FrameFormat.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvale {

// Cuts the byte stream that reaches the sensor into request frames, the way the sensor's own
// receiver does: a frame starts with the start byte, and anything that cannot begin a request
// is skipped until the next start byte.
class RequestReader {
public:
    struct Piece {
        enum class Kind { Request, Skipped };
        Kind kind;
        Frame bytes;
    };

    // The complete requests and skipped bytes that these bytes finish, in line order.
    [[nodiscard]] std::vector<Piece> Feed(std::span<const std::uint8_t> bytes);

    // The line went quiet in the middle of a frame, so that frame was none: its start byte is
    // skipped and the bytes behind it are read again.
    std::vector<Piece> DropPending();

    [[nodiscard]] bool HasPending() const { return !pending_.empty(); }

private:
    enum class Verdict { Incomplete, Complete, NoRequest };
    [[nodiscard]] Verdict Judge(std::size_t& frameLength) const;
    void Skip(std::size_t count, std::vector<Piece>& pieces);
    static void Append(Piece piece, std::vector<Piece>& pieces);

    Frame pending_;
};

} // namespace orvale
