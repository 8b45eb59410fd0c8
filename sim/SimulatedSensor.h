#pragma once

#include "protocol/FrameFormat.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvale {

using std::chrono::milliseconds;

// How often each fault spoils an answer: 0 never, 1 always.
struct FaultRates {
    double wrongCheck = 0;  // the check byte differs from the OR of the data bytes
    double lineBreak = 0;   // filling answers carry the fault code 0xFF
    double sensorFault = 0; // filling answers carry the fault code 0xFE
    double split = 0;       // a pause longer than the monitor's 25 ms gap inside the answer
    double merged = 0;      // the answer goes out twice, back to back
    double garbage = 0;     // a burst of random bytes comes before the answer
    double silence = 0;     // no answer at all
};

struct SensorConfig {
    int address = 1;
    int capacityLitres = 1000;
    milliseconds replyDelay{10};
    FaultRates faults;
    std::uint32_t seed = 0;
    double levelPhase = 0; // how far its level runs ahead, as a share of the level's period
    // A level that starts here and moves at a steady rate instead of the wave.
    std::optional<double> levelPercent;
    double levelPercentPerMinute = 0;
};

// One write on the line.
struct Transmission {
    milliseconds after; // since the previous write; for the first one since the request
    Frame bytes;
    std::string note; // what is odd about these bytes, empty for a plain answer
};

struct Response {
    std::string requestNote; // why nothing is answered, empty when the sensor answers
    std::vector<Transmission> transmissions;
};

// Longer than the monitor's 25 ms gap, so the bytes on either side arrive apart.
inline constexpr milliseconds SplitPause{60};

class SimulatedSensor {
public:
    explicit SimulatedSensor(const SensorConfig& config);

    // What the sensor sends for one request as RequestReader cuts it, `sinceStart` after the
    // sensor was switched on.
    [[nodiscard]] Response Respond(const Frame& request, milliseconds sinceStart);

    // A plain tank-filling answer, also sent without any request for load tests.
    [[nodiscard]] Frame FillingAnswer(milliseconds sinceStart) const;

    [[nodiscard]] Frame RandomBytes(std::size_t count);

    [[nodiscard]] int Address() const { return config_.address; }

private:
    [[nodiscard]] Frame Answer(std::uint8_t code, const Frame& parameterNumbers,
                               milliseconds sinceStart) const;
    [[nodiscard]] Frame FillingData(milliseconds sinceStart) const;
    [[nodiscard]] Frame ParameterGroups(const Frame& numbers, milliseconds sinceStart) const;
    [[nodiscard]] std::uint32_t ParameterValue(std::uint8_t number, double seconds) const;
    [[nodiscard]] double LevelFraction(double seconds) const;
    [[nodiscard]] Frame WithFrame(std::uint8_t code, const Frame& data) const;
    [[nodiscard]] bool Happens(double rate);

    SensorConfig config_;
    std::mt19937 random_;
};

// The parameter numbers that the measurement data and settings answers carry.
inline constexpr std::uint8_t MeasurementParameters[] = {1, 2, 3, 4};
inline constexpr std::uint8_t SettingsParameters[] = {10, 11, 12, 14};

} // namespace orvale
