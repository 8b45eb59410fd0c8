#pragma once

#include "records/Record.h"

#include <QDateTime>
#include <QList>

#include <chrono>
#include <map>
#include <optional>

namespace orvale {

// A reading older than this many slots is no longer current.
inline constexpr int StaleSlots = 3;

// What one record tells of a sensor or of the line.
struct Observation {
    QDateTime time;
    int address = 0; // none for LineLost and LineBack
    RecordKind kind = RecordKind::Answer;
    std::optional<int> percent;
    std::optional<int> litres;

    [[nodiscard]] bool OfTheLine() const {
        return kind == RecordKind::LineLost || kind == RecordKind::LineBack;
    }
    [[nodiscard]] bool Answered() const {
        return kind == RecordKind::Answer || kind == RecordKind::CheckError ||
               kind == RecordKind::SensorFault || kind == RecordKind::SeveralAnswers;
    }
};

[[nodiscard]] Observation ObservationOf(const Exchange& exchange);
// A recording's record: what a replay shows.
[[nodiscard]] Observation ObservationOf(const Reading& reading);

struct SensorCounters {
    qint64 answers = 0; // every answer, bad ones too
    qint64 checkErrors = 0;
    qint64 sensorFaults = 0;
    qint64 noAnswer = 0;
    qint64 lineLost = 0;
    qint64 notAsked = 0; // slots whose request could not go out: no line, or not sent

    bool operator==(const SensorCounters&) const = default;
};

// Whether a sensor's panel can be believed, worst first.
enum class Freshness { Waiting, NoLine, Unanswered, Old, Current };

struct SensorState {
    SensorCounters counters;
    std::optional<int> percent; // of the latest good answer that carried one
    std::optional<int> litres;
    QDateTime readingTime;
    std::optional<RecordKind> last; // of the latest request's slot
};

// Per address: counters since the start, the latest good reading, and whether it is current.
// Fed by the records poll writes, so a live line and a replayed recording read alike.
class WatchModel {
public:
    WatchModel(QList<int> addresses, std::chrono::milliseconds every);

    void Take(const Observation& observation);

    [[nodiscard]] const QList<int>& Addresses() const { return addresses_; }
    [[nodiscard]] std::chrono::milliseconds Every() const { return every_; }
    [[nodiscard]] const SensorState& Sensor(int address) const;
    // At `now`: while the line is down no sensor is asked; a sensor whose latest request went
    // unanswered, or whose reading is older than StaleSlots slots, is not current.
    [[nodiscard]] Freshness FreshnessOf(int address, const QDateTime& now) const;
    [[nodiscard]] bool LineDown() const { return lineDown_; }

private:
    QList<int> addresses_;
    std::chrono::milliseconds every_;
    std::map<int, SensorState> sensors_;
    bool lineDown_ = false;
};

} // namespace orvale
