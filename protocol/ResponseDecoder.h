#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

// What one delivery of received bytes shows, in the order the window must apply it.
std::vector<DisplayWrite> DecodeResponse(std::span<const std::uint8_t> delivery);
