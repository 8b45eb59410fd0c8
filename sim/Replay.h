#pragma once

#include "FrameFormat.h"
#include "Recording.h"

#include <chrono>
#include <string>
#include <vector>

namespace orvale {

// One recorded answer, to go out `offset` after the replay starts.
struct ReplayStep {
    std::chrono::milliseconds offset;
    Frame bytes;
    std::string note; // which record it is: "recorded 09:30:01.250, address 5, check error"
};

// The answers of a recording at their times from its first record, shortened by `speed`; a
// record earlier than the one before it (a clock set back) goes out right after that one.
// Records without answer bytes send nothing.
[[nodiscard]] std::vector<ReplayStep> ReplaySteps(const Recording& recording, double speed);

} // namespace orvale
