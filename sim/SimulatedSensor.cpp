/*
 * Answers a request as one sensor would, from its settings, the time since the start and a seeded
 * random generator. Respond draws the faults, has Answer build the correct frame, then spoils it
 * step by step and lays it out as transmissions, each with the pause before it. The measured
 * values are pure functions of time, so only the faults and random bytes depend on the generator,
 * whose state moves on with each draw.
 */
#include "sim/SimulatedSensor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvale {

namespace {

constexpr int TankHeightMillimetres = 2500;
constexpr std::uint32_t LargestValue = 0xFFFFFF; // three bytes

// The level rises and falls over ten minutes between 5 and 95 %.
constexpr double LevelPeriodSeconds = 600;
constexpr double LevelMiddle = 0.5;
constexpr double LevelSwing = 0.45;

// Runs from -1 to 1 and is 0 at second 0, so a sensor without phase starts half full and rising,
// and reaches 95 % after 150 s.
double Wave(double seconds, double periodSeconds) {
    return std::sin(2 * std::numbers::pi * seconds / periodSeconds);
}

double Seconds(milliseconds sinceStart) {
    return std::chrono::duration<double>(sinceStart).count();
}

// Keeps the value within three bytes, as ParameterGroups writes no more: a negative value becomes
// 0, and the time switched on stops at 16777215 s, about 194 days.
std::uint32_t Rounded(double value) {
    return static_cast<std::uint32_t>(std::clamp(std::lround(value), 0L, long(LargestValue)));
}

// The numbers that a parameter-list request asks for, as many as one answer can carry.
Frame ParameterNumbers(const Frame& request) {
    constexpr std::size_t MostGroups = 255 / ParameterGroupLength;
    // Also keeps the unsigned subtraction below from wrapping around. The 1 taken off there is the
    // check byte, so a header, three numbers and a check byte give three.
    if (request.size() <= HeaderLength)
        return {};
    const std::size_t count = std::min(request.size() - HeaderLength - 1, MostGroups);
    return Frame(request.begin() + HeaderLength,
                 request.begin() + std::ptrdiff_t(HeaderLength + count));
}

// The last text follows after a space, not a comma: "wrong check byte" and "split" with "1/2" give
// "wrong check byte, split 1/2".
std::string Joined(const std::vector<std::string>& notes, const std::string& last) {
    std::string text;
    for (const auto& note : notes)
        text += (text.empty() ? "" : ", ") + note;
    if (!last.empty())
        text += (text.empty() ? "" : " ") + last;
    return text;
}

} // namespace

SimulatedSensor::SimulatedSensor(const SensorConfig& config)
    : config_(config)
    , random_(config.seed) {}

// The request must hold at least a full header, since the address and command are read without a
// length check. An empty list of transmissions means that nothing is sent, and the note says why.
Response SimulatedSensor::Respond(const Frame& request, milliseconds sinceStart) {
    const int address = request[AddressOffset];
    // Address 0 reaches every sensor. Returning before the draws keeps requests to other sensors
    // from shifting this one's faults.
    if (address != 0 && address != config_.address)
        return {"for address " + std::to_string(address) + ", not this sensor", {}};

    const FaultRates& rates = config_.faults;
    // Every fault is drawn for every answer, so one rate does not shift the draws of another.
    const bool silent = Happens(rates.silence);
    const bool wrongCheck = Happens(rates.wrongCheck);
    const bool lineBreak = Happens(rates.lineBreak);
    const bool sensorFault = Happens(rates.sensorFault);
    const bool merged = Happens(rates.merged);
    const bool split = Happens(rates.split);
    const bool garbage = Happens(rates.garbage);
    if (silent)
        return {"silence: no answer", {}};

    const std::uint8_t code = CommandCodeOf(request[CommandOffset]);
    Frame answer = Answer(code, ParameterNumbers(request), sinceStart);
    std::vector<std::string> notes;
    // The fault code takes the place of the percent byte, and the litres are zero. If both faults
    // are drawn, the line break wins.
    if (code == CommandCode::TankFilling && (lineBreak || sensorFault)) {
        answer = WithFrame(
            code, {lineBreak ? FaultCode::LinkLost : FaultCode::LevelGaugeFault, 0x00, 0x00});
        notes.push_back(lineBreak ? "fault code FF" : "fault code FE");
    }
    // Inverting every bit always gives a wrong value. It comes after the fault code, which builds
    // a new frame, and before the doubling, so both copies carry it.
    if (wrongCheck) {
        answer.back() = static_cast<std::uint8_t>(~answer.back());
        notes.push_back("wrong check byte");
    }
    if (merged) {
        // The copy is needed because a vector must not be given its own elements as the range to
        // insert.
        const Frame second = answer;
        answer.insert(answer.end(), second.begin(), second.end());
        notes.push_back("two answers back to back");
    }

    Response response;
    // The pause before the next transmission: the reply delay goes before whatever is sent first,
    // and an answer behind garbage waits SplitPause instead.
    milliseconds after = config_.replyDelay;
    if (garbage) {
        // Between 8 and 32 bytes.
        response.transmissions.push_back({after, RandomBytes(8 + random_() % 25), "garbage"});
        after = SplitPause;
    }
    if (split) {
        // Nine bytes are cut into four and five; a doubled answer is cut exactly between its two
        // copies.
        const auto middle = answer.begin() + std::ptrdiff_t(answer.size() / 2);
        notes.push_back("split");
        response.transmissions.push_back(
            {after, Frame(answer.begin(), middle), Joined(notes, "1/2")});
        response.transmissions.push_back(
            {SplitPause, Frame(middle, answer.end()), Joined(notes, "2/2")});
    } else {
        response.transmissions.push_back({after, answer, Joined(notes, "")});
    }
    return response;
}

Frame SimulatedSensor::FillingAnswer(milliseconds sinceStart) const {
    return WithFrame(CommandCode::TankFilling, FillingData(sinceStart));
}

Frame SimulatedSensor::RandomBytes(std::size_t count) {
    Frame bytes(count);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random_());
    return bytes;
}

Frame SimulatedSensor::Answer(std::uint8_t code, const Frame& parameterNumbers,
                              milliseconds sinceStart) const {
    switch (code) {
    case CommandCode::TankFilling:
        return FillingAnswer(sinceStart);
    case CommandCode::MeasurementData:
        return WithFrame(code, ParameterGroups(Frame(std::begin(MeasurementParameters),
                                                     std::end(MeasurementParameters)),
                                               sinceStart));
    case CommandCode::Settings:
        return WithFrame(code, ParameterGroups(Frame(std::begin(SettingsParameters),
                                                     std::end(SettingsParameters)),
                                               sinceStart));
    // Here the request names the parameters; if it names none, the answer carries no data.
    default:
        return WithFrame(code, ParameterGroups(parameterNumbers, sinceStart));
    }
}

// The litres go high byte first: a fraction of 0.42 of 1000 litres gives 42, 0x01, 0xA4.
Frame SimulatedSensor::FillingData(milliseconds sinceStart) const {
    const double fraction = LevelFraction(Seconds(sinceStart));
    const auto percent = static_cast<std::uint8_t>(std::lround(fraction * 100));
    const auto litres = static_cast<std::uint16_t>(std::lround(fraction * config_.capacityLitres));
    return {percent, static_cast<std::uint8_t>(litres >> 8), static_cast<std::uint8_t>(litres)};
}

Frame SimulatedSensor::ParameterGroups(const Frame& numbers, milliseconds sinceStart) const {
    Frame data;
    // Four bytes for each number, in the order asked, repeats included: number 12 gives 12, 0x00,
    // 0x09, 0xC4 for 2500 mm.
    for (const std::uint8_t number : numbers) {
        const std::uint32_t value = ParameterValue(number, Seconds(sinceStart));
        data.insert(data.end(),
                    {number, static_cast<std::uint8_t>(value >> 16),
                     static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
    }
    return data;
}

std::uint32_t SimulatedSensor::ParameterValue(std::uint8_t number, double seconds) const {
    const double level = LevelFraction(seconds);
    switch (number) {
    case 1: // level, mm
        return Rounded(level * TankHeightMillimetres);
    case 2: // volume, 0.1 l
        return Rounded(level * config_.capacityLitres * 10);
    case 3: // temperature, 0.1 °C
        // Swings between 18.5 and 24.5 °C over 15 minutes.
        return Rounded(215 + 30 * Wave(seconds, 900));
    case 4: // density, 0.1 kg/m³
        return Rounded(8350 + 15 * Wave(seconds, 420));
    case 5: // time switched on, s
        return Rounded(seconds);
    case 10: // own address
        return static_cast<std::uint32_t>(config_.address);
    case 11: // tank capacity, l
        return static_cast<std::uint32_t>(config_.capacityLitres);
    case 12: // tank height, mm
        return TankHeightMillimetres;
    case 13: // reply delay, ms
        return static_cast<std::uint32_t>(config_.replyDelay.count());
    case 14: // supply voltage, mV
        return Rounded(12000 + 150 * Wave(seconds, 45));
    default: // a parameter this sensor does not have
        return 0;
    }
}

double SimulatedSensor::LevelFraction(double seconds) const {
    // The rate is per minute: 20 percent at a rate of 2 stands at 23 after 90 s, returned as 0.23.
    if (config_.levelPercent)
        return std::clamp(*config_.levelPercent + config_.levelPercentPerMinute * seconds / 60, 0.0,
                          100.0) /
               100;
    // The phase becomes a head start in seconds: 0.382 of the period is about 229 s.
    return LevelMiddle +
           LevelSwing * Wave(seconds + config_.levelPhase * LevelPeriodSeconds, LevelPeriodSeconds);
}

Frame SimulatedSensor::WithFrame(std::uint8_t code, const Frame& data) const {
    return FormFrame(static_cast<std::uint8_t>(config_.address), AnswerCommandByte(code), data);
}

// The draw is at least 0 and below 1, so rate 0 never happens and rate 1 always does.
bool SimulatedSensor::Happens(double rate) {
    return std::uniform_real_distribution<double>(0, 1)(random_) < rate;
}

} // namespace orvale
