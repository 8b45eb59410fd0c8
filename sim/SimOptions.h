#pragma once

#include "SimulatedSensor.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct SimOptions {
    std::string comName = "COM1";
    SensorConfig sensor;
    bool noise = false;
    std::optional<milliseconds> unsolicitedEvery;
    std::optional<milliseconds> dropAfter;
    std::optional<milliseconds> returnAfter;
    bool help = false;
};

struct OptionError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The options of the command line after the program's name; throws OptionError with a message
// for the user. Without --seed the seed is drawn at random.
SimOptions ParseOptions(const std::vector<std::string>& arguments);

extern const char* const HelpText;
