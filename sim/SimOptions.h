#pragma once

#include "SimulatedSensor.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <string>

namespace orvale {

struct SimOptions {
    std::string comName = "COM1";
    SensorConfig sensor;
    bool linePace = true;
    bool noise = false;
    std::optional<milliseconds> unsolicitedEvery;
    std::optional<milliseconds> dropAfter;
    std::optional<milliseconds> returnAfter;
    bool help = false;
    bool version = false;
};

struct OptionError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The options of the command line after the program's name; throws OptionError with a message
// for the user. Without --seed the seed is drawn at random.
[[nodiscard]] SimOptions ParseOptions(const QStringList& arguments);

// What --help prints. Needs the application object, which names the program.
[[nodiscard]] QString HelpText();

} // namespace orvale
