#pragma once

#include "options/OptionValues.h"
#include "sim/Replay.h"
#include "sim/SimulatedSensor.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

namespace orvale {

struct SimOptions {
    std::string comName = "COM1";
    std::vector<int> addresses{1}; // one sensor each, in this order
    std::vector<double> levels;    // --level: one for all sensors, or one for each
    SensorConfig sensor;           // every sensor's but for its address, seed and level
    bool linePace = true;
    bool noise = false;
    std::optional<milliseconds> unsolicitedEvery;
    std::optional<milliseconds> dropAfter;
    std::optional<milliseconds> returnAfter;
    QString replayFile;
    std::vector<ReplayStep> replay; // the recording's answers; empty without --replay
    QStringList replaySkipped;      // its lines that are no record: "line N: why"
    bool help = false;
    bool version = false;
};

// The options of the command line after the program's name, with the recording of --replay
// read; throws UsageError with a message for the user. Without --seed the seed is drawn at
// random.
[[nodiscard]] SimOptions ParseOptions(const QStringList& arguments);

// Each sensor's own: its address, a seed of its own and a level of its own; the first one's are
// those of a single sensor.
[[nodiscard]] std::vector<SensorConfig> SensorConfigs(const SimOptions& options);

// What --help prints. Needs the application object, which names the program.
[[nodiscard]] QString HelpText();

} // namespace orvale
