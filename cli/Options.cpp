#include "Options.h"

#include <QRegularExpression>

#include <array>

namespace orvale {

namespace {

struct KnownCommand {
    const char* name;
    int selectorIndex;
    bool sent; // the three that the sensor's protocol names but nobody implements are refused
};

constexpr std::array<KnownCommand, 7> KnownCommands{{
    {"filling", 0, true},
    {"measurements", 1, true},
    {"settings", 2, true},
    {"parameters", 3, true},
    {"write-parameters", 4, false},
    {"read-table", 5, false},
    {"write-table", 6, false},
}};

QString Quoted(const QString& text) {
    return u'\'' + text + u'\'';
}

} // namespace

milliseconds ParseDuration(const QString& option, const QString& text, milliseconds most) {
    static const QRegularExpression form(QStringLiteral("^(\\d{1,12})(ms|s|m|h)?$"));
    const auto match = form.match(text.trimmed());
    const auto wrong = [&] {
        return UsageError(option +
                          QStringLiteral(" wants a duration such as 300ms, 1s, 10m or "
                                         "2h (a bare number is milliseconds), from 1ms "
                                         "to %1, not ")
                              .arg(DurationText(most)) +
                          Quoted(text));
    };
    if (!match.hasMatch())
        throw wrong();
    const qint64 count = match.captured(1).toLongLong();
    const QString unit = match.captured(2);
    const qint64 scale = unit == u"s" ? 1000 : unit == u"m" ? 60'000 : unit == u"h" ? 3'600'000 : 1;
    if (count < 1 || count > most.count() / scale)
        throw wrong();
    return milliseconds(count * scale);
}

int ParseNumber(const QString& option, const QString& text, int low, int high) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok || value < low || value > high)
        throw UsageError(
            option +
            QStringLiteral(" wants a whole number from %1 to %2, not ").arg(low).arg(high) +
            Quoted(text));
    return value;
}

QString DurationText(milliseconds duration) {
    const qint64 count = duration.count();
    for (const auto& [unit, scale] :
         {std::pair{"h", 3'600'000}, std::pair{"m", 60'000}, std::pair{"s", 1000}}) {
        if (count > 0 && count % scale == 0)
            return QString::number(count / scale) + QLatin1StringView(unit);
    }
    return QString::number(count) + QStringLiteral("ms");
}

QList<int> ParseAddresses(const QString& text) {
    static const QRegularExpression item(
        QStringLiteral("^\\s*(\\d{1,3})\\s*(?:-\\s*(\\d{1,3})\\s*)?$"));
    QList<int> addresses;
    for (const QString& part : text.split(u',')) {
        const auto match = item.match(part);
        const int first = match.captured(1).toInt();
        const int last = match.hasCaptured(2) ? match.captured(2).toInt() : first;
        if (!match.hasMatch() || last > 254)
            throw UsageError(QStringLiteral("--address wants an address from 0 to 254, or a list "
                                            "such as 1,3,9 or 1-5, not ") +
                             Quoted(text));
        if (last < first)
            throw UsageError(QStringLiteral("--address: the range %1-%2 runs backwards; write "
                                            "%2-%1")
                                 .arg(first)
                                 .arg(last));
        for (int address = first; address <= last; ++address) {
            if (addresses.contains(address))
                throw UsageError(QStringLiteral("--address names %1 twice").arg(address));
            addresses << address;
        }
    }
    if (addresses.size() > 1 && addresses.contains(0))
        throw UsageError(QStringLiteral("--address 0 reaches every sensor at once; it cannot be "
                                        "asked in turn with others"));
    return addresses;
}

QString AddressListText(const QList<int>& addresses) {
    QStringList numbers;
    for (const int address : addresses)
        numbers << QString::number(address);
    return numbers.join(u',');
}

namespace {

QString Names(bool sent) {
    QStringList names;
    for (const auto& command : KnownCommands) {
        if (command.sent == sent)
            names << QString::fromLatin1(command.name);
    }
    return names.join(QStringLiteral(", "));
}

} // namespace

QString CommandNames() {
    return Names(true);
}

QString RefusedCommandNames() {
    return Names(false);
}

SensorCommand ParseCommand(const QString& text) {
    for (const auto& command : KnownCommands) {
        if (text != QLatin1StringView(command.name))
            continue;
        if (!command.sent)
            throw UsageError(
                QStringLiteral("--command %1: the sensor's \"%2\" is not implemented; "
                               "nothing would be sent")
                    .arg(text, QString::fromUtf8(
                                   CommandTable[std::size_t(command.selectorIndex)].selectorText)));
        return {text, command.selectorIndex};
    }
    throw UsageError(QStringLiteral("--command wants one of %1, not ").arg(CommandNames()) +
                     Quoted(text));
}

ParameterTicks ParseParameters(const QString& text) {
    ParameterTicks ticked{};
    for (const QString& item : text.split(u',')) {
        bool ok = false;
        const int number = item.trimmed().toInt(&ok, 10);
        if (!ok || number < 1 || number > ParameterBoxCount)
            throw UsageError(QStringLiteral("--parameters wants parameter numbers from 1 to %1 "
                                            "with commas between them, such as 1,3,10, not ")
                                 .arg(ParameterBoxCount) +
                             Quoted(text));
        ticked[std::size_t(number - 1)] = true;
    }
    return ticked;
}

RecordFormat ParseFormat(const QString& text, const QString& option) {
    if (text == u"text")
        return RecordFormat::Text;
    if (text == u"jsonl")
        return RecordFormat::JsonLines;
    if (text == u"csv")
        return RecordFormat::Csv;
    throw UsageError(option + QStringLiteral(" wants text, jsonl or csv, not ") + Quoted(text));
}

} // namespace orvale
