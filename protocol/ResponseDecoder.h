#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvale {

// Rows of the window's value table that the decoder writes (row 0 is the title row).
enum ValueRow : int {
    StartByteRow = 1,
    AddressRow = 2,
    DataCountRow = 3,
    CommandRow = 4,
    FillingPercentRow = 5,
    FillingLitresRow = 6,
    CheckRow = 7,
};

enum class DisplayTarget {
    Log,          // append text as one entry of the log
    ValueCell,    // set the value cell of `row`
    StatusPanel1, // set the text of status panel 1
};

struct DisplayWrite {
    DisplayTarget target;
    int row;          // a ValueRow for ValueCell, 0 otherwise
    std::string text; // UTF-8

    bool operator==(const DisplayWrite&) const = default;
};

// Bits 5, 6 and 7 of the command byte.
struct StatusBits {
    bool workingMode;    // 1: working mode, 0: sleep mode
    bool reservedBitSet; // set only in error
    bool fromSensor;     // direction: 1 from the sensor, 0 towards it
};

struct ParameterValue {
    std::uint8_t number;
    std::uint32_t value; // three bytes, first byte highest
};

// One delivery read as a response frame. A field whose bytes did not arrive is empty; nothing is
// read beyond the delivery.
struct DecodedAnswer {
    std::vector<std::uint8_t> bytes; // the whole delivery, check byte included
    std::optional<std::uint8_t> startByte;
    std::optional<std::uint8_t> addressByte; // all eight bits; the window shows bits 0-4
    std::optional<std::uint8_t> dataCount;   // N, as the frame claims it
    std::optional<std::uint8_t> commandCode; // bits 0-4 of the command byte
    std::optional<StatusBits> status;
    std::vector<std::uint8_t> data;             // the data bytes N promises, as far as they arrived
    std::vector<ParameterValue> parameters;     // whole groups of four data bytes
    std::optional<std::uint8_t> fillingPercent; // filling answer with data and no fault code
    std::optional<std::uint8_t> faultCode;      // FF or FE in byte 4 of a filling answer
    std::optional<std::uint16_t> litres;        // filling answer with data, byte 5 high
    std::uint8_t checkValue = 0;                // OR of bytes 4 .. n-2
    std::uint8_t checkByte = 0;                 // the last delivered byte
    bool checkRight = false;
    std::string faultText; // the sensor's fault in the window's words, empty without one

    [[nodiscard]] bool IsFillingAnswer() const;
    // The text the window's status panel 1 ends with: a check error first, then a fault.
    [[nodiscard]] std::string StatusText() const;
};

[[nodiscard]] DecodedAnswer DecodeAnswer(std::span<const std::uint8_t> delivery);

// What the window shows of a decoded answer, in the order it must apply it.
[[nodiscard]] std::vector<DisplayWrite> DisplayWritesFor(const DecodedAnswer& answer);

// What one delivery of received bytes shows, in the order the window must apply it.
[[nodiscard]] std::vector<DisplayWrite> DecodeResponse(std::span<const std::uint8_t> delivery);

} // namespace orvale
