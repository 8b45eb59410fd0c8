/*
 * Turns the text of command line values into checked numbers, durations and address lists, and
 * some of these back into text. The Parse functions hold the text against a strict form and then
 * against a range, and throw UsageError when either fails, so a value that is returned lies within
 * its bounds. PlainDecimal reports failure by an empty optional instead, which ParseSpeed turns
 * into the error. The error messages quote the text as it was typed.
 */
#include "options/OptionValues.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace orvale {

namespace {

constexpr int HighestAddress = 254;

// A part must hold at least one character, so ".5" and "5." both fail. In "1.2.3" the part after
// the first point still holds a point, so that fails too.
bool IsPlainDecimal(const std::string& text) {
    const auto point = text.find('.');
    auto digits = [&text](std::size_t from, std::size_t to) {
        return from < to && text.find_first_not_of("0123456789", from) >= to;
    };
    if (point == std::string::npos)
        return digits(0, text.size());
    return digits(0, point) && digits(point + 1, text.size());
}

} // namespace

std::optional<double> PlainDecimal(const QString& text) {
    const std::string plain = text.toStdString();
    double value = 0;
    // The form is checked first because from_chars stops quietly at the first character it cannot
    // use and also takes a minus sign, "inf" and "nan". Its own error then remains for a number
    // too large for a double.
    if (!IsPlainDecimal(plain) ||
        std::from_chars(plain.data(), plain.data() + plain.size(), value, std::chars_format::fixed)
                .ec != std::errc())
        return std::nullopt;
    return value;
}

double ParseSpeed(const QString& option, const QString& text) {
    const std::optional<double> value = PlainDecimal(text);
    if (!value || *value < SlowestSpeed || *value > FastestSpeed)
        throw UsageError(QStringLiteral("%1 wants a plain decimal from %2 to %3 such as 10, not %4")
                             .arg(option)
                             .arg(SlowestSpeed)
                             .arg(FastestSpeed)
                             .arg(Quoted(text)));
    return *value;
}

QString Quoted(const QString& text) {
    return u'\'' + text + u'\'';
}

qint64 ParseWholeNumber(const QString& option, const QString& text, qint64 low, qint64 high) {
    // Eighteen digits always fit a qint64, so toLongLong cannot overflow.
    static const QRegularExpression digits(QStringLiteral("^\\s*(\\d{1,18})\\s*$"));
    const auto match = digits.match(text);
    // Text of the wrong form becomes low - 1, so one range check refuses both cases. low must
    // therefore lie above the smallest qint64.
    const qint64 value = match.hasMatch() ? match.captured(1).toLongLong() : low - 1;
    if (value < low || value > high)
        throw UsageError(
            option +
            QStringLiteral(" wants a whole number from %1 to %2, not ").arg(low).arg(high) +
            Quoted(text));
    return value;
}

milliseconds ParseDuration(const QString& option, const QString& text, milliseconds most,
                           milliseconds least) {
    static const QRegularExpression form(QStringLiteral("^(\\d{1,12})(ms|s|m|h)?$"));
    const auto match = form.match(text.trimmed());
    const auto wrong = [&] {
        return UsageError(option +
                          QStringLiteral(" wants a duration such as 300ms, 1s, 10m or "
                                         "2h (a bare number is milliseconds), from %1 "
                                         "to %2, not ")
                              .arg(DurationText(least), DurationText(most)) +
                          Quoted(text));
    };
    if (!match.hasMatch())
        throw wrong();
    const qint64 count = match.captured(1).toLongLong();
    const QString unit = match.captured(2);
    // No unit counts as ms. With "2h" and a most of 1h, the check below compares 2 with 3'600'000
    // / 3'600'000 = 1 and refuses.
    const qint64 scale = unit == u"s" ? 1000 : unit == u"m" ? 60'000 : unit == u"h" ? 3'600'000 : 1;
    // Compared before multiplying, so that no count can overflow.
    if (count > most.count() / scale || count * scale < least.count())
        throw wrong();
    return milliseconds(count * scale);
}

QString DurationText(milliseconds duration) {
    const qint64 count = duration.count();
    // Largest unit first: 7'200'000 gives "2h", 90'000 gives "90s" and 1500 gives "1500ms". Zero
    // divides by every unit, so the test for count > 0 leaves it as "0ms".
    for (const auto& [unit, scale] :
         {std::pair{"h", 3'600'000}, std::pair{"m", 60'000}, std::pair{"s", 1000}}) {
        if (count > 0 && count % scale == 0)
            return QString::number(count / scale) + QLatin1StringView(unit);
    }
    return QString::number(count) + QStringLiteral("ms");
}

QList<int> ParseAddresses(const QString& text, int lowest) {
    static const QRegularExpression item(
        QStringLiteral("^\\s*(\\d{1,3})\\s*(?:-\\s*(\\d{1,3})\\s*)?$"));
    QList<int> addresses;
    for (const QString& part : text.split(u',')) {
        const auto match = item.match(part);
        // After a failed match these captures are empty and read as 0; hasMatch below refuses the
        // part before they are used. Empty parts, as in "1,,3", end there too.
        const int first = match.captured(1).toInt();
        const int last = match.hasCaptured(2) ? match.captured(2).toInt() : first;
        if (!match.hasMatch() || std::min(first, last) < lowest ||
            std::max(first, last) > HighestAddress)
            throw UsageError(QStringLiteral("--address wants an address from %1 to %2, or a list "
                                            "such as 1,3,9 or 1-5, not ")
                                 .arg(lowest)
                                 .arg(HighestAddress) +
                             Quoted(text));
        if (last < first)
            throw UsageError(QStringLiteral("--address: the range %1-%2 runs backwards; write "
                                            "%2-%1")
                                 .arg(first)
                                 .arg(last));
        for (int address = first; address <= last; ++address) {
            // Overlapping ranges are caught here as well: "1-3,2" fails at 2.
            if (addresses.contains(address))
                throw UsageError(QStringLiteral("--address names %1 twice").arg(address));
            addresses << address;
        }
    }
    // Needs the whole list, since 0 may come from any part, also from a range such as 0-3.
    if (addresses.size() > 1 && addresses.contains(0))
        throw UsageError(QStringLiteral("--address 0 reaches every sensor at once; it cannot be "
                                        "asked in turn with others"));
    return addresses;
}

// Ranges come out spelled in full: the addresses of "1-3" give "1,2,3".
QString AddressListText(const QList<int>& addresses) {
    QStringList numbers;
    for (const int address : addresses)
        numbers << QString::number(address);
    return numbers.join(u',');
}

} // namespace orvale
