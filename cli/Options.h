#pragma once

#include "RequestFrame.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace orvale {

// The process's exit codes. When several apply, records that could not be written win over
// everything, a lost port over a bad answer, and a bad answer over a missing one.
enum ExitCode : int {
    ExitSuccess = 0,
    ExitUsage = 1,
    ExitPort = 2,
    ExitUnanswered = 3,
    ExitBadAnswer = 4,
    ExitOutput = 5,
};

// A command line the program cannot act on; the message is for the user.
struct UsageError : std::runtime_error {
    explicit UsageError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    [[nodiscard]] QString Message() const { return QString::fromUtf8(what()); }
};

enum class RecordFormat { Text, JsonLines, Csv };

// A request the companion can send: its name on the command line and its selector index.
struct SensorCommand {
    QString name;
    int selectorIndex;
};

using std::chrono::milliseconds;

// "300ms", "1s", "10m", "2h", or a bare number of milliseconds; at least 1 ms, at most `most`.
[[nodiscard]] milliseconds ParseDuration(const QString& option, const QString& text,
                                         milliseconds most);
// A whole number from low to high.
[[nodiscard]] int ParseNumber(const QString& option, const QString& text, int low, int high);
[[nodiscard]] SensorCommand ParseCommand(const QString& text);
// "1,3,10": the parameter numbers 1..25 to ask for, as the 25 boxes of the window.
[[nodiscard]] ParameterTicks ParseParameters(const QString& text);
[[nodiscard]] RecordFormat ParseFormat(const QString& text,
                                       const QString& option = QStringLiteral("--format"));
// "300ms", "1s", "10m", "2h": the largest unit that tells the duration exactly.
[[nodiscard]] QString DurationText(milliseconds duration);

[[nodiscard]] QString CommandNames();
// The requests the sensor's protocol names but nobody implements: refused.
[[nodiscard]] QString RefusedCommandNames();

} // namespace orvale
