#include "Replay.h"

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

std::vector<ReplayStep> ReplaySteps(const Recording& recording, double speed) {
    std::vector<ReplayStep> steps;
    if (recording.readings.isEmpty())
        return steps;
    const QDateTime first = recording.readings.front().time;
    qint64 latest = 0;
    for (const Reading& reading : recording.readings) {
        latest = std::max(latest, first.msecsTo(reading.time));
        if (reading.answer.empty())
            continue;
        const auto offset = std::chrono::milliseconds(std::llround(double(latest) / speed));
        steps.push_back({offset, reading.answer, Note(reading)});
    }
    return steps;
}

} // namespace orvale
