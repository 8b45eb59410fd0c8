#pragma once

#include "protocol/FrameFormat.h"
#include "records/Recording.h"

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

// The answers of a recording, taken record by record in the file's order, at their times from
// its first record, shortened by `speed`; a record earlier than the one before it (a clock set
// back) goes out right after that one. Records without answer bytes send nothing. Built as the
// recording is read, so that no record is held beyond its answer.
class ReplayPlan {
public:
    explicit ReplayPlan(double speed)
        : speed_(speed) {}

    void Add(const Reading& reading);
    [[nodiscard]] std::vector<ReplayStep> TakeSteps() { return std::move(steps_); }

private:
    double speed_;
    QDateTime first_;
    qint64 latest_ = 0; // ms from the first record
    std::vector<ReplayStep> steps_;
};

} // namespace orvale
