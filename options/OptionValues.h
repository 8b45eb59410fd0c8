#pragma once

#include <QList>
#include <QString>

#include <chrono>
#include <concepts>
#include <optional>
#include <stdexcept>

namespace orvale {

// Every program exits with this code when its command line cannot be acted on.
constexpr int UsageExitCode = 1;

// A failure that ends a program's start, with the exit code it ends with; the message is for
// the user. The one type for such failures: the program's front end reports it and exits.
struct StartFailure : std::runtime_error {
    StartFailure(int code, const QString& message)
        : std::runtime_error(message.toStdString())
        , exitCode(code) {}
    [[nodiscard]] QString Message() const { return QString::fromUtf8(what()); }

    int exitCode;
};

// A command line the program cannot act on: for usage alone.
struct UsageError : StartFailure {
    explicit UsageError(const QString& message)
        : StartFailure(UsageExitCode, message) {}
};

using std::chrono::milliseconds;

[[nodiscard]] QString Quoted(const QString& text);

// Decimal digits, blanks around them allowed, no sign: a whole number from low to high.
[[nodiscard]] qint64 ParseWholeNumber(const QString& option, const QString& text, qint64 low,
                                      qint64 high);
template <std::integral Number>
[[nodiscard]] Number ParseNumber(const QString& option, const QString& text, Number low,
                                 Number high) {
    return Number(ParseWholeNumber(option, text, qint64(low), qint64(high)));
}

// "300ms", "1s", "10m", "2h", or a bare number of milliseconds; from least to most.
[[nodiscard]] milliseconds ParseDuration(const QString& option, const QString& text,
                                         milliseconds most, milliseconds least = milliseconds(1));
// "300ms", "1s", "10m", "2h": the largest unit that tells the duration exactly.
[[nodiscard]] QString DurationText(milliseconds duration);

// Digits with at most one point between digits: no sign, exponent, hex, blank or name. Nothing
// for anything else.
[[nodiscard]] std::optional<double> PlainDecimal(const QString& text);

// How many times the recorded pace a replay goes, the simulator's and watch's alike.
inline constexpr double SlowestSpeed = 0.01;
inline constexpr double FastestSpeed = 3600;
// A plain decimal from SlowestSpeed to FastestSpeed.
[[nodiscard]] double ParseSpeed(const QString& option, const QString& text);

// "7", "1,3,9", "1-5" or a mix such as "1-3,9": addresses from lowest to 254, in the order
// given, none twice. With lowest 0, address 0 (every sensor at once) stands only alone.
[[nodiscard]] QList<int> ParseAddresses(const QString& text, int lowest = 0);
// The addresses as --address takes them: "1,3,9".
[[nodiscard]] QString AddressListText(const QList<int>& addresses);

} // namespace orvale
