#pragma once

#include "options/CommandParser.h"
#include "protocol/RequestFrame.h"
#include "records/RecordFormat.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace orvale {

// A request the companion can send: its name on the command line and its command code.
struct SensorCommand {
    QString name;
    std::uint8_t code;
};

[[nodiscard]] SensorCommand ParseCommand(const QString& text);
// "1,3,10": the parameter numbers 1..25 to ask for, as the 25 boxes of the window.
[[nodiscard]] ParameterTicks ParseParameters(const QString& text);
[[nodiscard]] QString CommandNames();
// The requests the sensor's protocol names but nobody implements: refused.
[[nodiscard]] QString RefusedCommandNames();

inline constexpr milliseconds LongestTimeout = std::chrono::minutes(10);

// The options that every request-sending command shares.
struct RequestOptions {
    SensorCommand command{QStringLiteral("filling"), CommandCode::TankFilling};
    ParameterTicks ticked{};
    milliseconds timeout{};
    std::optional<RecordFormat> format;
    std::optional<RecordFormat> outFormat;
    bool addressList = false; // --format addresses: the answering addresses instead of records
    QString out;
};

// addressList: --format also takes "addresses" (scan).
void AddRequestOptions(CommandParser& parser, milliseconds defaultTimeout,
                       bool addressList = false);
[[nodiscard]] RequestOptions ReadRequestOptions(const CommandParser& parser,
                                                bool addressList = false);

} // namespace orvale
