/*
 * Turns the TOML text of a test plan into a Plan, or throws a PlanError with the file and, for a
 * fault inside the text, line and column. ReadPlan loads the file up to a size limit for
 * ParsePlan, which checks the nesting, lets toml++ parse, then reads the line settings and the
 * steps. A Reader goes along through these functions; its methods return a checked value or throw,
 * so callers test nothing afterwards. Within a step the order matters, as expectations are checked
 * against the command, count and duration read before them.
 */
#include "testplan/Plan.h"

#include "link/SerialComm.h"
#include "records/Record.h"
#include "records/RecordFields.h"
#include "session/PollLoop.h"
#include "startup/CommandLine.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace orvale {

namespace {

constexpr milliseconds LongestStepDuration = std::chrono::hours(24 * 366);
// Stays below 2147483647, the largest 32-bit int: counts are read as qint64 and then cast to int.
constexpr qint64 MostCount = 1'000'000'000;
constexpr qint64 LargestPlan = 1024 * 1024;
// toml++ reads nested tables and dotted keys by recursion: a deeper plan would overflow the
// stack. A plan a person writes nests three or four deep.
constexpr int DeepestNesting = 64;
// An answer ends only after this much quiet: a shorter timeout could never see one.
constexpr milliseconds QuietGap{TSerialComm::DefaultReadInterval};

// OnlyKnown refuses a key that is not in these lists, so a new key must be added here as well as
// where it is read.
const QStringList TopKeys{"name", "line", "step"};
const QStringList LineKeys{"port", "addresses", "every", "timeout"};
// The first two entries must stay name and prompt: ReadStep takes everything from the third on as
// what an operator step may not have.
const QStringList StepKeys{"name",     "prompt", "command",     "parameters", "count",
                           "duration", "every",  "each_answer", "over_step"};
const QStringList OverStepKeys{"no_answer_at_most",         "check_errors_at_most",
                               "several_answers_at_most",   "sensor_faults_at_most",
                               "latency_median_ms_at_most", "latency_p95_ms_at_most",
                               "filling_spread_at_most",    "filling"};
const QStringList LimitKeys{"min", "max", "one_of"};
// Fields a record gives as numbers or as true/false; the others are text.
const QStringList NumberFields{"address",    "latency_ms",   "start_byte",      "answer_address",
                               "data_count", "command_code", "filling_percent", "fault_code",
                               "litres",     "check_value",  "check_byte"};
const QStringList SwitchFields{"working_mode", "reserved_bit", "from_sensor"};
// Only a filling answer has them.
const QStringList FillingFields{"filling_percent", "fault_code", "litres"};
// Where a record has no answer to judge.
const QStringList NotAnswerFields{"time", "port", "device", "command", "request"};
const QString ParameterPrefix = QStringLiteral("parameter_");

// A table's entries in the order the file gives them; toml++ keeps them sorted by key.
std::vector<std::pair<const toml::key*, const toml::node*>> InFileOrder(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [key, node] : table)
        entries.emplace_back(&key, &node);
    // Without this the first fault reported would be the first by alphabet and not the one nearest
    // the top of the file.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const toml::source_position& x = a.first->source().begin;
        const toml::source_position& y = b.first->source().begin;
        return std::pair(x.line, x.column) < std::pair(y.line, y.column);
    });
    return entries;
}

// Carries the path so that each message can begin with path:line:column. Fail does not return, so
// the code below a failed test may take the value as good.
class Reader {
public:
    explicit Reader(QString path)
        : path_(std::move(path)) {}

    [[noreturn]] void Fail(const toml::source_region& at, const QString& message) const {
        throw PlanError(QStringLiteral("%1:%2:%3: %4")
                            .arg(path_)
                            .arg(at.begin.line)
                            .arg(at.begin.column)
                            .arg(message));
    }
    [[noreturn]] void Fail(const toml::node& at, const QString& message) const {
        Fail(at.source(), message);
    }

    // Every key of the table is one of `known`.
    void OnlyKnown(const toml::table& table, const QStringList& known, const QString& where) const {
        for (const auto& [key, node] : InFileOrder(table)) {
            const QString name = QString::fromStdString(std::string(key->str()));
            if (!known.contains(name))
                Fail(key->source(), QStringLiteral("unknown field '%1' in %2; expected one of: %3")
                                        .arg(name, where, known.join(QStringLiteral(", "))));
        }
    }

    QString Text(const toml::node& node, const QString& what) const {
        if (!node.is_string())
            Fail(node, QStringLiteral("%1 wants text in quotes").arg(what));
        return QString::fromStdString(node.as_string()->get());
    }

    qint64 Whole(const toml::node& node, const QString& what, qint64 low, qint64 high) const {
        const auto value = node.value<std::int64_t>();
        // is_integer is asked first because value() also converts, and would let 3.0 through as 3.
        // It also guards the dereference, as the value is empty for text. Both ends of the range
        // are allowed.
        if (!node.is_integer() || *value < low || *value > high)
            Fail(node, QStringLiteral("%1 wants a whole number from %2 to %3")
                           .arg(what)
                           .arg(low)
                           .arg(high));
        return *value;
    }

    double Number(const toml::node& node, const QString& what) const {
        // TOML knows inf and nan as numbers. A nan limit would compare false with every value, so
        // neither is let through.
        if (!node.is_number() || !std::isfinite(*node.value<double>()))
            Fail(node, QStringLiteral("%1 wants a number").arg(what));
        return *node.value<double>();
    }

    // Slots divides by a step's every, so the least must not be 0 for that field; the default
    // lower limit is 1 ms.
    milliseconds Duration(const toml::node& node, const QString& what, milliseconds most,
                          milliseconds least = milliseconds(1)) const {
        try {
            return ParseDuration(what, Text(node, what), most, least);
        } catch (const UsageError& error) {
            // ParseDuration is not told the position; its UsageError becomes a PlanError here,
            // pointing at the value.
            Fail(node, error.Message());
        }
    }

    QList<int> Addresses(const toml::node& node) const {
        QString text;
        // A list is checked number by number and then joined, [1, 5, 9] becoming 1,5,9, so that
        // lists and quoted text go through the same ParseAddresses.
        if (const auto* list = node.as_array()) {
            QStringList numbers;
            for (const toml::node& each : *list)
                numbers << QString::number(Whole(each, QStringLiteral("addresses"), 0, 254));
            text = numbers.join(u',');
        } else
            text = Text(node, QStringLiteral("addresses"));
        try {
            return ParseAddresses(text);
        } catch (const UsageError& error) {
            Fail(node, error.Message());
        }
    }

    const QString& Path() const { return path_; }

private:
    QString path_;
};

enum class FieldType { Number, Switch, Text };

FieldType TypeOf(const QString& field) {
    // The prefix alone makes a field a number; whether its parameter exists is checked in
    // ReadEachAnswer. A field in neither list counts as text, so a new numeric field must be added
    // to NumberFields.
    if (NumberFields.contains(field) || field.startsWith(ParameterPrefix))
        return FieldType::Number;
    return SwitchFields.contains(field) ? FieldType::Switch : FieldType::Text;
}

QString TypeName(FieldType type) {
    switch (type) {
    case FieldType::Number:
        return QStringLiteral("a number");
    case FieldType::Switch:
        return QStringLiteral("true or false");
    case FieldType::Text:
        return QStringLiteral("text");
    }
    return {};
}

QString ValueText(const QVariant& value) {
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString::number(value.toDouble());
}

// The values a text field of an answer's record can take; empty: any.
QStringList ClosedValues(const QString& field) {
    // A misspelt value would otherwise match no answer of the run; with the list, Value refuses it
    // while the plan is read.
    if (field == RecordField::Result)
        return {RecordKindText(RecordKind::Answer), RecordKindText(RecordKind::CheckError),
                RecordKindText(RecordKind::SensorFault),
                RecordKindText(RecordKind::SeveralAnswers)};
    if (field == RecordField::Check)
        return {RecordField::CheckRight, RecordField::CheckWrong};
    return {};
}

// Reads one wanted value and holds it to the field's type. Whole numbers stay qint64 and others
// double; Limit::Holds later compares both as double.
QVariant Value(const Reader& reader, const toml::node& node, const QString& field) {
    const FieldType type = TypeOf(field);
    if (type == FieldType::Number && node.is_number() && !std::isfinite(*node.value<double>()))
        reader.Fail(node, QStringLiteral("%1 wants a number, not infinity or nan").arg(field));
    if (type == FieldType::Text && node.is_string()) {
        const QString text = QString::fromStdString(node.as_string()->get());
        const QStringList values = ClosedValues(field);
        if (!values.isEmpty() && !values.contains(text))
            reader.Fail(node, QStringLiteral("no answer's %1 is '%2'; it is one of: %3")
                                  .arg(field, text, values.join(QStringLiteral(", "))));
    }
    if (type == FieldType::Number && node.is_number())
        return node.is_integer() ? QVariant(qint64(*node.value<std::int64_t>()))
                                 : QVariant(*node.value<double>());
    if (type == FieldType::Switch && node.is_boolean())
        return *node.value<bool>();
    if (type == FieldType::Text && node.is_string())
        return QString::fromStdString(node.as_string()->get());
    // Reached when the node's type does not suit the field, such as "12" in quotes for a number or
    // 1 for a true-or-false field: nothing is converted.
    reader.Fail(node, QStringLiteral("%1 is %2; expected %2, [min, max] or { one_of = [...] }")
                          .arg(field, TypeName(type)));
}

void CheckRange(const Reader& reader, const toml::node& at, const Limit& limit) {
    // Equal ends are allowed and hold one value: [5, 5] means 5. A range open on one side cannot
    // be inverted.
    if (limit.low && limit.high && *limit.low > *limit.high)
        reader.Fail(at, QStringLiteral("inverted range: min %1 is above max %2")
                            .arg(*limit.low)
                            .arg(*limit.high));
}

Limit RangeLimit(const Reader& reader, const toml::array& pair, const QString& field) {
    if (TypeOf(field) != FieldType::Number)
        reader.Fail(
            pair,
            QStringLiteral("%1 is %2, which has no range").arg(field, TypeName(TypeOf(field))));
    // The size is tested first, as pair[0] and pair[1] are sure to exist only then. A plain list
    // is taken as a range here, so [1, 2, 3] fails; several wanted values need one_of.
    if (pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number())
        reader.Fail(pair, QStringLiteral("%1: a range is [min, max], two numbers").arg(field));
    Limit limit;
    limit.kind = Limit::Kind::Range;
    limit.low = reader.Number(pair[0], field + QStringLiteral(" min"));
    limit.high = reader.Number(pair[1], field + QStringLiteral(" max"));
    CheckRange(reader, pair, limit);
    return limit;
}

Limit TableLimit(const Reader& reader, const toml::table& table, const QString& field) {
    reader.OnlyKnown(table, LimitKeys, field);
    Limit limit;
    if (const toml::node* list = table.get("one_of")) {
        if (table.size() != 1)
            reader.Fail(table,
                        QStringLiteral("%1: one_of stands alone, without min or max").arg(field));
        const auto* values = list->as_array();
        if (!values || values->empty())
            reader.Fail(*list, QStringLiteral("%1: one_of wants a list of values").arg(field));
        limit.kind = Limit::Kind::OneOf;
        for (const toml::node& each : *values)
            limit.values << Value(reader, each, field);
        return limit;
    }
    if (TypeOf(field) != FieldType::Number)
        reader.Fail(
            table,
            QStringLiteral("%1 is %2, which has no range").arg(field, TypeName(TypeOf(field))));
    limit.kind = Limit::Kind::Range;
    if (const toml::node* low = table.get("min"))
        limit.low = reader.Number(*low, field + QStringLiteral(".min"));
    if (const toml::node* high = table.get("max"))
        limit.high = reader.Number(*high, field + QStringLiteral(".max"));
    // An empty table gets this far. Refusing it keeps the rule that a range has at least one end,
    // which Limit::Text needs when it dereferences the other.
    if (!limit.low && !limit.high)
        reader.Fail(table, QStringLiteral("%1: expected min, max or one_of").arg(field));
    CheckRange(reader, table, limit);
    return limit;
}

// The shape of the value picks the kind: 50 means equal, [10, 90] a range, a table min, max or
// one_of.
Limit ReadLimit(const Reader& reader, const toml::node& node, const QString& field) {
    if (const auto* pair = node.as_array())
        return RangeLimit(reader, *pair, field);
    if (const auto* table = node.as_table())
        return TableLimit(reader, *table, field);
    // The kind is not set, so this relies on a Limit starting as Kind::Equal.
    Limit limit;
    limit.values << Value(reader, node, field);
    return limit;
}

// Parameter numbers an answer to the step's command carries; empty: any.
std::set<int> ParametersCarried(const Step& step) {
    std::set<int> numbers;
    if (step.command.code == CommandCode::ParameterList) {
        for (std::size_t i = 0; i < step.ticked.size(); ++i) {
            if (step.ticked[i])
                numbers.insert(int(i) + 1);
        }
    }
    return numbers;
}

// Needs the command and its ticked parameters to be read already, since a field that no answer to
// this command would carry is refused here.
void ReadEachAnswer(const Reader& reader, const toml::table& table, Step& step) {
    const QStringList known = AnswerFieldNames();
    for (const auto& [keyAt, nodeAt] : InFileOrder(table)) {
        const toml::key& key = *keyAt;
        const toml::node& node = *nodeAt;
        const QString field = QString::fromStdString(std::string(key.str()));
        // Parameter 0 marks a field that is no parameter; the numbers themselves start at 1.
        AnswerExpectation expectation{field, 0, {}};
        if (field.startsWith(ParameterPrefix)) {
            bool ok = false;
            // The number is turned back into text and compared, since toInt also takes 07 or +7.
            // With one spelling per parameter, TOML's ban on duplicate keys also keeps one from
            // being expected twice. The placeholder parameter_N fails at toInt.
            expectation.parameter = field.mid(ParameterPrefix.size()).toInt(&ok);
            if (!ok || expectation.parameter < 1 || expectation.parameter > 25 ||
                field != ParameterPrefix + QString::number(expectation.parameter))
                reader.Fail(
                    key.source(),
                    QStringLiteral("%1: parameters are parameter_1 to parameter_25").arg(field));
        } else if (!known.contains(field) || NotAnswerFields.contains(field))
            reader.Fail(key.source(),
                        QStringLiteral("unknown field '%1' in each_answer; expected one of: %2")
                            .arg(field, known.join(QStringLiteral(", "))));
        if (FillingFields.contains(field) && step.command.code != CommandCode::TankFilling)
            reader.Fail(key.source(),
                        QStringLiteral("step '%1' can never be judged: %2 comes only with "
                                       "command \"filling\", not \"%3\"")
                            .arg(step.name, field, step.command.name));
        if (expectation.parameter) {
            const std::set<int> carried = ParametersCarried(step);
            // These two commands are let through for any parameter without a look at the set. For
            // a command that is neither of them nor ParameterList the set is empty, and each
            // parameter is refused.
            const bool anyCommandCarries = step.command.code == CommandCode::MeasurementData ||
                                           step.command.code == CommandCode::Settings;
            if (!anyCommandCarries && !carried.contains(expectation.parameter))
                reader.Fail(key.source(),
                            QStringLiteral("step '%1' can never be judged: %2 is not among the "
                                           "parameters it asks for")
                                .arg(step.name, field));
        }
        expectation.limit = ReadLimit(reader, node, field);
        step.eachAnswer << expectation;
    }
}

void ReadOverStep(const Reader& reader, const toml::table& table, Step& step) {
    reader.OnlyKnown(table, OverStepKeys, QStringLiteral("over_step"));
    StepExpectations& over = step.overStep;
    const auto count = [&](const char* name) -> std::optional<int> {
        if (const toml::node* node = table.get(name))
            return int(reader.Whole(*node, QString::fromLatin1(name), 0, MostCount));
        return std::nullopt;
    };
    const auto number = [&](const char* name) -> std::optional<double> {
        const toml::node* node = table.get(name);
        if (!node)
            return std::nullopt;
        const double value = reader.Number(*node, QString::fromLatin1(name));
        if (value < 0)
            reader.Fail(*node, QStringLiteral("%1 wants a number of 0 or more").arg(name));
        return value;
    };
    // Left out, these three are 0, so one missing answer is already above the limit. The sensor
    // faults have no such default and stay empty until the plan sets them.
    over.noAnswerAtMost = count("no_answer_at_most").value_or(0);
    over.checkErrorsAtMost = count("check_errors_at_most").value_or(0);
    over.severalAnswersAtMost = count("several_answers_at_most").value_or(0);
    over.sensorFaultsAtMost = count("sensor_faults_at_most");
    over.latencyMedianAtMost = number("latency_median_ms_at_most");
    over.latencyP95AtMost = number("latency_p95_ms_at_most");
    over.fillingSpreadAtMost = number("filling_spread_at_most");
    if (const toml::node* node = table.get("filling")) {
        const QString trend = reader.Text(*node, QStringLiteral("filling"));
        if (trend != u"rising" && trend != u"falling")
            reader.Fail(
                *node,
                QStringLiteral("filling wants \"rising\" or \"falling\", not '%1'").arg(trend));
        over.filling = trend == u"rising" ? Trend::Rising : Trend::Falling;
    }
    const bool onFilling = over.fillingSpreadAtMost || over.filling;
    if (onFilling && step.command.code != CommandCode::TankFilling)
        reader.Fail(table, QStringLiteral("step '%1' can never be judged: the filling's spread "
                                          "and trend come only with command \"filling\"")
                               .arg(step.name));
    // Slots needs every, count and duration in place, which ReadStep sees to. A duration of 1 s
    // with every 1 s gives one slot and is refused; 2 s gives two and passes.
    if (over.filling && step.Slots() && *step.Slots() < 2)
        reader.Fail(table, QStringLiteral("step '%1' can never be judged: a trend needs at least "
                                          "two answers; give count or duration")
                               .arg(step.name));
}

void ReadCommand(const Reader& reader, const toml::table& table, Step& step) {
    const toml::node* command = table.get("command");
    if (!command)
        reader.Fail(table,
                    QStringLiteral("step '%1' has neither command nor prompt").arg(step.name));
    const QString name = reader.Text(*command, QStringLiteral("command"));
    // Depends on CommandNames joining the names with a comma and one space.
    const QStringList names = CommandNames().split(QStringLiteral(", "));
    // Tested before ParseCommand so that an unknown name is reported with its place in the plan.
    if (!names.contains(name))
        reader.Fail(
            *command,
            QStringLiteral("unknown command '%1'; expected one of: %2").arg(name, CommandNames()));
    step.command = ParseCommand(name);
    const toml::node* parameters = table.get("parameters");
    const bool asksParameters = step.command.code == CommandCode::ParameterList;
    if (parameters && !asksParameters)
        reader.Fail(*parameters, QStringLiteral("parameters go only with command \"parameters\""));
    if (!asksParameters)
        return;
    // A missing list, a value that is no list and an empty list all end in one message; with the
    // key missing it points at the step's table.
    const auto* list = parameters ? parameters->as_array() : nullptr;
    if (!list || list->empty())
        reader.Fail(parameters ? *parameters : static_cast<const toml::node&>(table),
                    QStringLiteral("command \"parameters\" wants its parameter numbers: "
                                   "parameters = [1, 2, 10]"));
    for (const toml::node& each : *list) {
        // The range 1 to 25 also keeps the index number - 1 within 0 to 24.
        const auto number = reader.Whole(each, QStringLiteral("parameters"), 1, 25);
        if (step.ticked[std::size_t(number - 1)])
            reader.Fail(each, QStringLiteral("parameter %1 is named twice").arg(number));
        step.ticked[std::size_t(number - 1)] = true;
    }
}

// The three limits that default to 0 are not asked for here, because they are set even when the
// plan is silent. A step that gives only no_answer_at_most = 2 is therefore refused as having no
// expectation.
bool Judges(const Step& step) {
    const StepExpectations& over = step.overStep;
    return !step.eachAnswer.isEmpty() || over.sensorFaultsAtMost || over.latencyMedianAtMost ||
           over.latencyP95AtMost || over.fillingSpreadAtMost || over.filling;
}

// The command comes first, then every, count and duration, then the expectations: ReadEachAnswer
// looks at the command, and ReadOverStep also at Slots.
Step ReadStep(const Reader& reader, const toml::table& table, milliseconds every, int number) {
    reader.OnlyKnown(table, StepKeys, QStringLiteral("[[step]]"));
    Step step;
    step.name = table.get("name") ? reader.Text(*table.get("name"), QStringLiteral("name"))
                                  : QStringLiteral("step %1").arg(number);
    if (const toml::node* prompt = table.get("prompt")) {
        step.prompt = reader.Text(*prompt, QStringLiteral("prompt"));
        if (step.prompt.trimmed().isEmpty())
            reader.Fail(*prompt, QStringLiteral("prompt is empty"));
        for (const QString& key : StepKeys.mid(2)) {
            if (const toml::node* other = table.get(key.toStdString()))
                reader.Fail(*other, QStringLiteral("an operator step (prompt) asks the sensor "
                                                   "nothing; '%1' does not go with it")
                                        .arg(key));
        }
        // No command is read and Judges is not asked: a prompt needs no expectation.
        return step;
    }
    ReadCommand(reader, table, step);
    step.every = every;
    if (const toml::node* node = table.get("every"))
        step.every = reader.Duration(*node, QStringLiteral("every"), LongestEvery);
    if (const toml::node* node = table.get("count"))
        step.count = int(reader.Whole(*node, QStringLiteral("count"), 1, MostCount));
    if (const toml::node* node = table.get("duration"))
        step.duration = reader.Duration(*node, QStringLiteral("duration"), LongestStepDuration);
    // With neither given the step asks once. With both, Slots takes whichever gives fewer
    // requests.
    if (!step.count && !step.duration)
        step.count = 1;
    if (const toml::node* node = table.get("each_answer")) {
        if (!node->is_table())
            reader.Fail(*node, QStringLiteral("each_answer wants a table: [step.each_answer]"));
        ReadEachAnswer(reader, *node->as_table(), step);
    }
    if (const toml::node* node = table.get("over_step")) {
        if (!node->is_table())
            reader.Fail(*node, QStringLiteral("over_step wants a table: [step.over_step]"));
        ReadOverStep(reader, *node->as_table(), step);
    }
    if (!Judges(step))
        reader.Fail(table, QStringLiteral("step '%1' can never be judged: it has no expectation "
                                          "(each_answer or over_step)")
                               .arg(step.name));
    return step;
}

// The interval is returned, not stored in the plan, and ParsePlan hands it to each step as its
// default; it is 1 s when the plan gives none. Port, addresses and timeout are set only when the
// plan has them.
milliseconds ReadLine(const Reader& reader, const toml::table& root, Plan& plan) {
    milliseconds every{1000};
    const toml::node* node = root.get("line");
    if (!node)
        return every;
    const auto* line = node->as_table();
    if (!line)
        reader.Fail(*node, QStringLiteral("line wants a table: [line]"));
    reader.OnlyKnown(*line, LineKeys, QStringLiteral("[line]"));
    if (const toml::node* port = line->get("port"))
        plan.port = reader.Text(*port, QStringLiteral("port"));
    if (const toml::node* addresses = line->get("addresses"))
        plan.addresses = reader.Addresses(*addresses);
    if (const toml::node* each = line->get("every"))
        every = reader.Duration(*each, QStringLiteral("every"), LongestEvery);
    if (const toml::node* timeout = line->get("timeout"))
        plan.timeout = reader.Duration(*timeout, QStringLiteral("timeout"), LongestTimeout,
                                       QuietGap + milliseconds(1));
    return every;
}

// Where the plan nests deeper than toml++ can read it safely: brackets and braces inside each
// other, or keys joined by dots; strings and comments passed over. Nothing when it does not.
std::optional<toml::source_position> TooDeep(const QByteArray& text) {
    // Here dots counts the joins of the current dotted key and depth the open brackets and braces;
    // at is the place for the message, its column counted in bytes from 1.
    int depth = 0;
    int dots = 0;
    toml::source_position at{1, 1};
    qsizetype i = 0;
    const auto next = [&] {
        at = text[i] == '\n' ? toml::source_position{at.line + 1, 1}
                             : toml::source_position{at.line, at.column + 1};
        ++i;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            // One line, or three quotes to three quotes; a quoted key goes on a dotted run.
            const QByteArray quotes =
                text.mid(i, 3) == QByteArray(3, c) ? QByteArray(3, c) : QByteArray(1, c);
            for (qsizetype k = 0; k < quotes.size(); ++k)
                next();
            // A one-line string stops at the line's end even when its closing quote is missing, so
            // the rest of the plan is still looked at; three quotes may span lines.
            while (i < text.size() && text.mid(i, quotes.size()) != quotes &&
                   (quotes.size() == 3 || text[i] != '\n')) {
                // In double quotes a backslash takes the next character with it, so an escaped
                // quote does not end the string. Single quotes have no escapes in TOML.
                if (c == '"' && text[i] == '\\' && i + 1 < text.size())
                    next();
                next();
            }
            for (qsizetype k = 0; k < quotes.size() && i < text.size() && text[i] == c; ++k)
                next();
            continue;
        }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                next();
            continue;
        }
        // Letters, digits, blanks, _ and - leave the run of dots alone, since a . b . c is one key
        // in TOML; = or a line's end starts it afresh. A closing bracket too many leaves depth at
        // 0, as a negative depth would hide nesting after it.
        if (c == '.')
            ++dots;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}')
            depth = std::max(0, depth - 1);
        else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != ' ' &&
                 c != '\t')
            dots = 0;
        // 64 levels pass; the 65th bracket or dot is the place reported.
        if (depth > DeepestNesting || dots > DeepestNesting)
            return at;
        next();
    }
    return std::nullopt;
}

} // namespace

std::optional<qint64> Step::Slots() const {
    std::optional<qint64> asked = count;
    if (duration) {
        // Rounded up, so that a started interval counts as a slot: 10 s with every 3 s is (10000 +
        // 2999) / 3000 = 4.
        const qint64 byTime = (duration->count() + every.count() - 1) / every.count();
        // The smaller one wins: a count of 3 leaves 3 of those 4, a count of 10 leaves 4. Without
        // a duration the count stands alone, and without both the result is empty.
        asked = std::min(asked.value_or(byTime), byTime);
    }
    return asked;
}

bool Limit::Holds(const QVariant& value) const {
    // A missing value meets no limit of any kind.
    if (!value.isValid())
        return false;
    // Text equals only text and a switch only a switch, as QVariant would otherwise turn "5" into
    // 5 and true into 1. Numbers compare as double, so a wanted 5 matches 5.0.
    const auto equal = [&value](const QVariant& wanted) {
        if (wanted.typeId() == QMetaType::QString || value.typeId() == QMetaType::QString)
            return wanted.typeId() == value.typeId() && wanted.toString() == value.toString();
        if (wanted.typeId() == QMetaType::Bool || value.typeId() == QMetaType::Bool)
            return wanted.typeId() == value.typeId() && wanted.toBool() == value.toBool();
        return wanted.toDouble() == value.toDouble();
    };
    switch (kind) {
    case Kind::Equal:
    case Kind::OneOf:
        return std::any_of(values.begin(), values.end(), equal);
    case Kind::Range: {
        bool number = false;
        const double x = value.toDouble(&number);
        return number && value.typeId() != QMetaType::QString &&
               value.typeId() != QMetaType::Bool && (!low || x >= *low) && (!high || x <= *high);
    }
    }
    return false;
}

QString Limit::Text() const {
    QStringList texts;
    for (const QVariant& value : values)
        texts << ValueText(value);
    switch (kind) {
    case Kind::Equal:
        return QStringLiteral("= ") + texts.value(0);
    case Kind::OneOf:
        return QStringLiteral("one of: ") + texts.join(QStringLiteral(", "));
    case Kind::Range:
        // At least one end must be set; RangeLimit and TableLimit make sure of it. The results
        // read <= 90, >= 10 or [10, 90].
        if (!low)
            return QStringLiteral("<= %1").arg(*high);
        if (!high)
            return QStringLiteral(">= %1").arg(*low);
        return QStringLiteral("[%1, %2]").arg(*low).arg(*high);
    }
    return {};
}

QStringList AnswerFieldNames() {
    QStringList names;
    for (const QString& name : RecordFieldNames()) {
        if (!NotAnswerFields.contains(name))
            names << name;
    }
    return names << QStringLiteral("parameter_N");
}

Plan ParsePlan(const QString& path, const QByteArray& text) {
    const Reader reader(path);
    // Has to run before toml::parse, since a stack overflow there could not be caught as an
    // exception.
    if (const auto at = TooDeep(text))
        reader.Fail(toml::source_region{*at, *at, {}},
                    QStringLiteral("nested more than %1 deep (tables, lists or dotted keys); a "
                                   "plan is a short, flat text")
                        .arg(DeepestNesting));
    toml::table root;
    try {
        root = toml::parse(std::string_view(text.constData(), std::size_t(text.size())),
                           path.toStdString());
    } catch (const toml::parse_error& error) {
        reader.Fail(error.source(), QString::fromStdString(std::string(error.description())));
    }
    reader.OnlyKnown(root, TopKeys, QStringLiteral("the plan"));
    Plan plan;
    plan.path = path;
    // Hashed over the bytes as read, not the parsed content, so a changed comment or blank gives
    // another hash. PlanText makes the same hash to tell whether the file is still the plan that
    // ran.
    plan.sha256 = QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();
    const toml::node* name = root.get("name");
    if (!name)
        reader.Fail(toml::source_region{{1, 1}, {1, 1}, {}},
                    QStringLiteral("the plan has no name: name = \"...\""));
    plan.name = reader.Text(*name, QStringLiteral("name"));
    const milliseconds every = ReadLine(reader, root, plan);
    const toml::node* steps = root.get("step");
    // Demands an array of tables, so [step] in single brackets fails. That is also what makes the
    // as_table() dereference below valid.
    if (!steps || !steps->is_array_of_tables() || steps->as_array()->empty())
        reader.Fail(steps ? steps->source() : toml::source_region{{1, 1}, {1, 1}, {}},
                    QStringLiteral("the plan has no step: [[step]]"));
    int number = 0;
    for (const toml::node& step : *steps->as_array())
        plan.steps << ReadStep(reader, *step.as_table(), every, ++number);
    return plan;
}

Plan ReadPlan(const QString& path) {
    // A FIFO or a device would hold the run before anything is checked, or never end.
    const QFileInfo info(path);
    // A missing file is let through to open, whose error text says why it cannot be read.
    if (info.exists() && !info.isFile())
        throw PlanError(QStringLiteral("%1: is no plain file").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw PlanError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    // One byte more than allowed is enough to tell a plan that is too large without reading all of
    // it; exactly 1 MiB still passes.
    const QByteArray text = file.read(LargestPlan + 1);
    if (text.size() > LargestPlan)
        throw PlanError(QStringLiteral("%1: larger than %2 KiB; a plan is a short text")
                            .arg(path)
                            .arg(LargestPlan / 1024));
    // A failing read can return part of the text, and half a plan might still parse.
    if (file.error() != QFileDevice::NoError)
        throw PlanError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return ParsePlan(path, text);
}

} // namespace orvale
