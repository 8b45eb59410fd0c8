#pragma once

#include "protocol/FrameFormat.h"

#include <array>
#include <optional>

namespace orvale {

using ParameterTicks = std::array<bool, ParameterBoxCount>;

// The request for a command code, or nothing for a command that is never sent. The ticks count
// for the parameter-list request only: box i asks for parameter i + 1.
[[nodiscard]] std::optional<Frame> FormRequest(std::uint8_t commandCode, int address,
                                               const ParameterTicks& ticked);

} // namespace orvale
