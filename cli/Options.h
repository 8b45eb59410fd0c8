#pragma once

#include "OptionValues.h"
#include "RequestFrame.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace orvale {

// The process's exit codes. When several apply, records that could not be written win over
// everything, a lost port over a bad answer, and a bad answer over a missing one.
enum ExitCode : int {
    ExitSuccess = 0,
    ExitUsage = UsageExitCode,
    ExitPort = 2,
    ExitUnanswered = 3,
    ExitBadAnswer = 4,
    ExitOutput = 5,
};

enum class RecordFormat { Text, JsonLines, Csv };

// A request the companion can send: its name on the command line and its command code.
struct SensorCommand {
    QString name;
    std::uint8_t code;
};

[[nodiscard]] SensorCommand ParseCommand(const QString& text);
// "1,3,10": the parameter numbers 1..25 to ask for, as the 25 boxes of the window.
[[nodiscard]] ParameterTicks ParseParameters(const QString& text);
[[nodiscard]] RecordFormat ParseFormat(const QString& text,
                                       const QString& option = QStringLiteral("--format"));
[[nodiscard]] QString CommandNames();
// The requests the sensor's protocol names but nobody implements: refused.
[[nodiscard]] QString RefusedCommandNames();

} // namespace orvale
