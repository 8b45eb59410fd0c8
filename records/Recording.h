#pragma once

#include "protocol/FrameFormat.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace orvale {

// What came of one record, by the result poll writes for it.
enum class RecordKind {
    Answer,      // "ok"
    CheckError,  // "check error"
    SensorFault, // "sensor fault"
    NoAnswer,    // "no answer"
    LineLost,    // "line lost"
    LineBack,    // "line back"
    NoLine,      // "no line": the slot's request found no line
    NotSent,     // "not sent"
    // "several answers": one delivery held more than one frame
    SeveralAnswers,
};

// The result text poll writes for a kind.
[[nodiscard]] QString RecordKindText(RecordKind kind);

// One record of a poll recording.
struct Reading {
    QDateTime time; // when the request went out, or the line changed
    RecordKind kind = RecordKind::Answer;
    std::optional<int> address; // nothing for the line's own records
    Frame answer;               // the bytes as they came, empty when none came
    std::optional<double> percent;
    std::optional<double> litres;
    bool answered = true;
    bool checkError = false;
    bool sensorFault = false;

    // A reading the plot's lines may join: answered, right check byte, no fault.
    [[nodiscard]] bool Trusted() const { return answered && !checkError && !sensorFault; }
};

// The longest line a record takes, its line break included: a longer line is skipped and named
// without being held.
inline constexpr qsizetype LongestRecordLine = 64 * 1024;
// A stream that runs this long without a line break is no recording (a device such as
// /dev/zero): reading it ends with an error.
inline constexpr qint64 LongestSkippedLine = qint64(1) << 30;

struct Recording {
    QList<Reading> readings;
    QStringList skipped; // "line N: why", one for each line that is no record
};

// Reads a recording in CSV (with its header line), JSON Lines or text, as poll writes them,
// line by line: each record goes to `take`, and each line that is no record to `skip` as
// "line N: why", in the file's order as soon as it is read. Which of the three forms it is shows
// in its first line that is a record or a CSV header (a byte-order mark aside); the lines before
// it are named. The text form's answers are decoded again from their bytes. Throws UsageError
// when the file cannot be read, or runs LongestSkippedLine bytes without a line break.
void ReadRecords(const QString& path, const std::function<void(Reading&&)>& take,
                 const std::function<void(QString&&)>& skip);

// The whole recording at once, for readers that keep every record anyway.
[[nodiscard]] Recording ReadRecording(const QString& path);

} // namespace orvale
