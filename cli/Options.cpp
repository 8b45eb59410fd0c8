/*
 * Turns the text of command-line options into request codes, parameter ticks and record formats,
 * and throws UsageError for text it does not accept. One table of command names feeds both
 * ParseCommand and the name lists. Whether a command may be sent is not stored there but asked of
 * RequestFormOf each time, so the lists and the parser follow the same rule.
 */
#include "Options.h"

#include <array>

namespace orvale {

namespace {

// A command whose request form is NotSent needs notSentAs, because ParseCommand quotes it in the
// refusal; for the others it stays null and is not read.
struct KnownCommand {
    const char* name;
    std::uint8_t code;
    // The monitor's words for the commands that the sensor's protocol names but nobody
    // implements; those are refused.
    const char* notSentAs = nullptr; // UTF-8
};

constexpr std::array<KnownCommand, 7> KnownCommands{{
    {"filling", CommandCode::TankFilling},
    {"measurements", CommandCode::MeasurementData},
    {"settings", CommandCode::Settings},
    {"parameters", CommandCode::ParameterList},
    {"write-parameters", CommandCode::ParameterWrite, "запись параметров (не реализовано)"},
    {"read-table", CommandCode::TableRead, "чтение таблицы (не реализовано)"},
    {"write-table", CommandCode::TableWrite, "запись таблицы (не реализовано)"},
}};

bool IsSent(const KnownCommand& command) {
    return RequestFormOf(command.code) != RequestForm::NotSent;
}

} // namespace

namespace {

QString Names(bool sent) {
    QStringList names;
    for (const auto& command : KnownCommands) {
        if (IsSent(command) == sent)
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
        // The match is exact and case-sensitive: "Filling" runs through the whole table and ends
        // at the throw below.
        if (text != QLatin1StringView(command.name))
            continue;
        if (!IsSent(command))
            throw UsageError(QStringLiteral("--command %1: the sensor's \"%2\" is not "
                                            "implemented; nothing would be sent")
                                 .arg(text, QString::fromUtf8(command.notSentAs)));
        return {text, command.code};
    }
    throw UsageError(QStringLiteral("--command wants one of %1, not ").arg(CommandNames()) +
                     Quoted(text));
}

ParameterTicks ParseParameters(const QString& text) {
    ParameterTicks ticked{};
    // split keeps empty items, so "1,,3", a trailing comma and an empty text all fail the number
    // test, and the whole list is refused.
    for (const QString& item : text.split(u',')) {
        bool ok = false;
        const int number = item.trimmed().toInt(&ok, 10);
        if (!ok || number < 1 || number > ParameterBoxCount)
            throw UsageError(QStringLiteral("--parameters wants parameter numbers from 1 to %1 "
                                            "with commas between them, such as 1,3,10, not ")
                                 .arg(ParameterBoxCount) +
                             Quoted(text));
        // Numbers count from 1, ticks from 0: "3" sets index 2. A repeated number sets the same
        // tick again.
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
