/*
 * Forms the bytes of a request from a command code, an address and the ticked boxes, with
 * RequestFormOf choosing between a bare header and a frame with a check byte.
 */
#include "protocol/RequestFrame.h"

namespace orvale {

namespace {

// Ticks in boxes 0 and 4 give the bytes 1 and 5, in ascending order.
Frame TickedParameterNumbers(const ParameterTicks& ticked) {
    Frame numbers;
    for (int i = 0; i < ParameterBoxCount; ++i) {
        if (ticked[static_cast<std::size_t>(i)])
            numbers.push_back(static_cast<std::uint8_t>(i + 1));
    }
    return numbers;
}

} // namespace

std::optional<Frame> FormRequest(std::uint8_t commandCode, int address,
                                 const ParameterTicks& ticked) {
    // Only the low eight bits are sent, so 257 goes out as 1.
    const auto addressByte = static_cast<std::uint8_t>(address & 0xFF);
    const std::uint8_t commandByte = RequestCommandByte(commandCode);
    switch (RequestFormOf(commandCode)) {
    case RequestForm::HeaderOnly:
        return Frame{StartByte, addressByte, 0, commandByte};
    case RequestForm::WithParameters:
        return FormFrame(addressByte, commandByte, TickedParameterNumbers(ticked));
    case RequestForm::NotSent:
        break;
    }
    return std::nullopt;
}

} // namespace orvale
