/*
 * Forms command bytes and frames, and finds the limits of frames in received bytes. FormFrame puts
 * the header before the data and the result of CheckByte after it, while WholeFrames uses the data
 * count to cut a delivery apart again. RequestLength takes its cases from RequestFormOf, so a
 * change there also changes which requests are recognised.
 */
#include "protocol/FrameFormat.h"

#include "protocol/BitFunctions.h"

namespace orvale {

namespace {

// Code 05 becomes 25 for a request and A5 for an answer. Bits 5 to 7 are overwritten, so only
// codes up to 31 survive intact.
std::uint8_t WithFlags(std::uint8_t code, bool fromSensor) {
    std::uint16_t commandByte = SetFlagBit(code, ModeBit, 1);
    commandByte = SetFlagBit(commandByte, ReservedBit, 0);
    commandByte = SetFlagBit(commandByte, DirectionBit, fromSensor ? 1 : 0);
    return static_cast<std::uint8_t>(commandByte & 0xFF);
}

} // namespace

std::uint8_t CommandCodeOf(std::uint8_t commandByte) {
    return static_cast<std::uint8_t>(
        ExtractBits(CommandCodeFirstBit, CommandCodeLastBit, commandByte));
}

// The spans point into the delivery's own bytes, which must outlive them.
std::vector<std::span<const std::uint8_t>> WholeFrames(std::span<const std::uint8_t> delivery) {
    std::vector<std::span<const std::uint8_t>> frames;
    while (delivery.size() >= HeaderLength && delivery[0] == StartByte) {
        // The last 1 is the check byte: a count of 3 gives 4 + 3 + 1 = 8 bytes. A header-only
        // request is therefore never a whole frame here.
        const std::size_t length = HeaderLength + delivery[DataCountOffset] + 1;
        if (length > delivery.size())
            break;
        frames.push_back(delivery.first(length));
        delivery = delivery.subspan(length);
    }
    return frames;
}

std::uint8_t RequestCommandByte(std::uint8_t code) {
    return WithFlags(code, false);
}

std::uint8_t AnswerCommandByte(std::uint8_t code) {
    return WithFlags(code, true);
}

std::uint8_t CheckByte(std::span<const std::uint8_t> data) {
    std::uint8_t check = 0;
    for (const std::uint8_t byte : data)
        check |= byte;
    return check;
}

// The count is one byte, so data must not exceed 255 bytes.
Frame FormFrame(std::uint8_t address, std::uint8_t commandByte,
                std::span<const std::uint8_t> data) {
    Frame frame{StartByte, address, static_cast<std::uint8_t>(data.size()), commandByte};
    frame.reserve(HeaderLength + data.size() + 1);
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(CheckByte(data));
    return frame;
}

RequestForm RequestFormOf(std::uint8_t code) {
    switch (code) {
    case CommandCode::TankFilling:
    case CommandCode::MeasurementData:
    case CommandCode::Settings:
        return RequestForm::HeaderOnly;
    case CommandCode::ParameterList:
        return RequestForm::WithParameters;
    default:
        return RequestForm::NotSent;
    }
}

std::size_t RequestLength(std::uint8_t commandByte, std::uint8_t dataCount) {
    if (TestFlagBit(commandByte, DirectionBit))
        return 0; // an answer from another sensor on the line, no request
    switch (RequestFormOf(CommandCodeOf(commandByte))) {
    case RequestForm::HeaderOnly:
        return dataCount == 0 ? HeaderLength : 0;
    case RequestForm::WithParameters:
        // No parameters still make 5 bytes, and the most, 25, make 30.
        return dataCount <= ParameterBoxCount ? HeaderLength + dataCount + 1 : 0;
    case RequestForm::NotSent:
        break;
    }
    return 0;
}

} // namespace orvale
