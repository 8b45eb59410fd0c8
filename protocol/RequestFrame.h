#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvale {

// A frame on the line: B5, address, data count N, command byte, N data bytes, check byte.
// Zero bytes are ordinary bytes: the frame's length is its size.
using Frame = std::vector<std::uint8_t>;

inline constexpr std::uint8_t StartByte = 0xB5;
inline constexpr int ParameterBoxCount = 25;
inline constexpr int ParameterListIndex = 3;

namespace CommandCode {
inline constexpr std::uint8_t TankFilling = 0x05;
inline constexpr std::uint8_t MeasurementData = 0x01;
inline constexpr std::uint8_t Settings = 0x02;
inline constexpr std::uint8_t ParameterList = 0x0F;
inline constexpr std::uint8_t ParameterWrite = 0x11;
inline constexpr std::uint8_t TableRead = 0x0A;
inline constexpr std::uint8_t TableWrite = 0x1A;
} // namespace CommandCode

struct CommandEntry {
    std::string_view selectorText; // UTF-8
    std::uint8_t code;
};

// The command selector's entries, by index.
inline constexpr std::array<CommandEntry, 7> CommandTable{{
    {"заполнение резервуара [0x05]", CommandCode::TankFilling},
    {"чтение данных измерений", CommandCode::MeasurementData},
    {"чтение настроек", CommandCode::Settings},
    {"чтение списка параметров", CommandCode::ParameterList},
    {"запись параметров (не реализовано)", CommandCode::ParameterWrite},
    {"чтение таблицы (не реализовано)", CommandCode::TableRead},
    {"запись таблицы (не реализовано)", CommandCode::TableWrite},
}};

using ParameterTicks = std::array<bool, ParameterBoxCount>;

// The request for the operator's choices, or nothing for a command that is never sent.
// Index -1 (no entry selected) stands for the tank-filling entry that the selector shows.
[[nodiscard]] std::optional<Frame> FormRequest(int commandIndex, int address,
                                               const ParameterTicks& ticked);

// The check byte: OR of the data bytes, 0 when there are none.
[[nodiscard]] std::uint8_t CheckByte(const std::uint8_t* data, std::size_t count);

} // namespace orvale
