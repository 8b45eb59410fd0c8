/*
 * Keeps just the first record's time and the furthest offset between calls, and sets both before
 * an empty answer returns.
 */
#include "sim/Replay.h"

#include <algorithm>
#include <cmath>

namespace orvale {

namespace {

std::string Note(const Reading& reading) {
    std::string note = "recorded " + reading.time.toString(u"HH:mm:ss.zzz").toStdString();
    if (reading.address)
        note += ", address " + std::to_string(*reading.address);
    if (reading.kind != RecordKind::Answer)
        note += ", " + RecordKindText(reading.kind).toStdString();
    return note;
}

} // namespace

void ReplayPlan::Add(const Reading& reading) {
    if (!first_.isValid())
        first_ = reading.time;
    latest_ = std::max(latest_, first_.msecsTo(reading.time));
    if (reading.answer.empty())
        return;
    // Divides the running total, not each gap, so rounding never adds up: 1250 ms at speed 2 gives
    // 625 ms.
    const auto offset = std::chrono::milliseconds(std::llround(double(latest_) / speed_));
    steps_.push_back({offset, reading.answer, Note(reading)});
}

} // namespace orvale
