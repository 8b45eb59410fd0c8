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
