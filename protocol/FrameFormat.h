#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvale {

// A frame on the line: B5, address, data count N, command byte, N data bytes, check byte.
// Zero bytes are ordinary bytes: the frame's length is its size.
using Frame = std::vector<std::uint8_t>;

inline constexpr std::uint8_t StartByte = 0xB5;

inline constexpr std::size_t AddressOffset = 1;
inline constexpr std::size_t DataCountOffset = 2;
inline constexpr std::size_t CommandOffset = 3;
inline constexpr std::size_t FirstDataOffset = 4;
inline constexpr std::size_t HeaderLength = FirstDataOffset;

// The command byte: the code in bits 0-4, then the mode, reserved and direction bits.
inline constexpr int CommandCodeFirstBit = 0;
inline constexpr int CommandCodeLastBit = 4;
inline constexpr std::uint8_t ModeBit = 5;
inline constexpr std::uint8_t ReservedBit = 6;
inline constexpr std::uint8_t DirectionBit = 7;

namespace CommandCode {
inline constexpr std::uint8_t TankFilling = 0x05;
inline constexpr std::uint8_t MeasurementData = 0x01;
inline constexpr std::uint8_t Settings = 0x02;
inline constexpr std::uint8_t ParameterList = 0x0F;
inline constexpr std::uint8_t ParameterWrite = 0x11;
inline constexpr std::uint8_t TableRead = 0x0A;
inline constexpr std::uint8_t TableWrite = 0x1A;
} // namespace CommandCode

// What byte 4 of a filling answer carries instead of the filling.
namespace FaultCode {
inline constexpr std::uint8_t LinkLost = 0xFF;
inline constexpr std::uint8_t LevelGaugeFault = 0xFE;
} // namespace FaultCode

// Parameter number, then a three-byte value, first byte highest.
inline constexpr std::size_t ParameterGroupLength = 4;
// The parameter-list request asks for parameters 1 to 25.
inline constexpr int ParameterBoxCount = 25;

[[nodiscard]] std::uint8_t CommandCodeOf(std::uint8_t commandByte);

// Working mode, towards the sensor.
[[nodiscard]] std::uint8_t RequestCommandByte(std::uint8_t code);
// Working mode, from the sensor.
[[nodiscard]] std::uint8_t AnswerCommandByte(std::uint8_t code);

// The check byte: OR of the data bytes, 0 when there are none.
[[nodiscard]] std::uint8_t CheckByte(std::span<const std::uint8_t> data);

// A frame that ends with its check byte.
[[nodiscard]] Frame FormFrame(std::uint8_t address, std::uint8_t commandByte,
                              std::span<const std::uint8_t> data);

// The frames that stand whole one after another from the start of a delivery, each with the
// length its data count gives; bytes after the last whole one are not counted. Several sensors
// answering one request at address 0 arrive as one delivery of several frames.
[[nodiscard]] std::vector<std::span<const std::uint8_t>>
WholeFrames(std::span<const std::uint8_t> delivery);

// How a request for a command code ends: the former and the reader of requests both follow it.
enum class RequestForm {
    NotSent,       // the command has a code, but no request is ever sent for it
    HeaderOnly,    // four bytes, no data and no check byte
    WithParameters // data bytes and a check byte, also with no data
};
[[nodiscard]] RequestForm RequestFormOf(std::uint8_t code);

// The length of a request with this command byte and data count, or 0 for no request that is
// ever sent.
[[nodiscard]] std::size_t RequestLength(std::uint8_t commandByte, std::uint8_t dataCount);

} // namespace orvale
