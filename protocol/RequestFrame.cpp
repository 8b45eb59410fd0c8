#include "RequestFrame.h"

#include "BitFunctions.h"

namespace orvale {

namespace {

constexpr std::uint8_t ModeBit = 5;
constexpr std::uint8_t ReservedBit = 6;
constexpr std::uint8_t DirectionBit = 7;

std::optional<std::uint8_t> CommandCodeAt(int commandIndex) {
    if (commandIndex == -1)
        commandIndex = 0;
    if (commandIndex < 0 || commandIndex >= static_cast<int>(CommandTable.size()))
        return std::nullopt;
    return CommandTable[static_cast<std::size_t>(commandIndex)].code;
}

// Every request travels in working mode towards the sensor.
std::uint8_t RequestCommandByte(std::uint8_t code) {
    std::uint16_t commandByte = SetFlagBit(code, ModeBit, 1);
    commandByte = SetFlagBit(commandByte, ReservedBit, 0);
    commandByte = SetFlagBit(commandByte, DirectionBit, 0);
    return static_cast<std::uint8_t>(commandByte & 0xFF);
}

Frame TickedParameterNumbers(int commandIndex, const ParameterTicks& ticked) {
    Frame numbers;
    if (commandIndex != ParameterListIndex)
        return numbers;
    for (int i = 0; i < ParameterBoxCount; ++i) {
        if (ticked[static_cast<std::size_t>(i)])
            numbers.push_back(static_cast<std::uint8_t>(i + 1));
    }
    return numbers;
}

} // namespace

std::uint8_t CheckByte(const std::uint8_t* data, std::size_t count) {
    std::uint8_t check = 0;
    for (std::size_t i = 0; i < count; ++i)
        check |= data[i];
    return check;
}

std::optional<Frame> FormRequest(int commandIndex, int address, const ParameterTicks& ticked) {
    const auto code = CommandCodeAt(commandIndex);
    if (!code)
        return std::nullopt;

    const Frame parameters = TickedParameterNumbers(commandIndex, ticked);
    Frame frame{StartByte, static_cast<std::uint8_t>(address & 0xFF),
                static_cast<std::uint8_t>(parameters.size()), RequestCommandByte(*code)};

    switch (*code) {
    case CommandCode::TankFilling:
    case CommandCode::MeasurementData:
    case CommandCode::Settings:
        return frame;
    case CommandCode::ParameterList:
        frame.insert(frame.end(), parameters.begin(), parameters.end());
        frame.push_back(CheckByte(parameters.data(), parameters.size()));
        return frame;
    default:
        return std::nullopt;
    }
}

} // namespace orvale
