#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace orvale {

// One record of a poll recording, as far as a plot needs it.
struct Reading {
    QDateTime time;
    std::optional<double> percent;
    std::optional<double> litres;
    bool answered = true;
    bool checkError = false;
    bool sensorFault = false;

    // A reading the plot's lines may join: answered, right check byte, no fault.
    [[nodiscard]] bool Trusted() const { return answered && !checkError && !sensorFault; }
};

struct Recording {
    QList<Reading> readings;
    QStringList skipped; // "line N: why", one for each line that is no record
};

// Reads a recording in CSV (with its header line) or JSON Lines, as poll writes them; which of
// the two it is shows in its first line. Throws UsageError when the file cannot be read.
[[nodiscard]] Recording ReadRecording(const QString& path);

} // namespace orvale
