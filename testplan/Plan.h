#pragma once

#include "session/RequestOptions.h"

#include <QList>
#include <QVariant>

#include <optional>
#include <stdexcept>

namespace orvale {

// A plan that cannot be run; the message names the file, line and column.
struct PlanError : std::runtime_error {
    explicit PlanError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    [[nodiscard]] QString Message() const { return QString::fromUtf8(what()); }
};

// What one field of an answer must be: a value, a range, or one of a list.
struct Limit {
    enum class Kind { Equal, Range, OneOf };
    Kind kind = Kind::Equal;
    QVariantList values; // Equal: one; OneOf: the list
    std::optional<double> low;
    std::optional<double> high;

    [[nodiscard]] bool Holds(const QVariant& value) const;
    [[nodiscard]] QString Text() const;
};

// A record field as --format jsonl writes it, or a parameter by its number.
struct AnswerExpectation {
    QString field;
    int parameter = 0; // 1..25 for parameter_N, else 0
    Limit limit;
};

enum class Trend { Rising, Falling };

// Limits over all the answers of a step; counts are "at most".
struct StepExpectations {
    int noAnswerAtMost = 0;
    int checkErrorsAtMost = 0;
    int severalAnswersAtMost = 0; // deliveries of more than one frame: two sensors answered
    std::optional<int> sensorFaultsAtMost;
    std::optional<double> latencyMedianAtMost;
    std::optional<double> latencyP95AtMost;
    std::optional<double> fillingSpreadAtMost;
    std::optional<Trend> filling;
};

struct Step {
    QString name;
    QString prompt; // an operator step when set: nothing is sent
    SensorCommand command{QStringLiteral("filling"), CommandCode::TankFilling};
    ParameterTicks ticked{};
    std::optional<int> count;
    std::optional<milliseconds> duration;
    milliseconds every{1000};
    QList<AnswerExpectation> eachAnswer;
    StepExpectations overStep;

    [[nodiscard]] bool IsOperatorStep() const { return !prompt.isEmpty(); }
    // How often each address is asked at most; nothing when only the duration bounds it.
    [[nodiscard]] std::optional<qint64> Slots() const;
};

struct Plan {
    QString name;
    QString path;
    QByteArray sha256; // of the file as read, hex
    QString port;      // empty: the command line names it
    QList<int> addresses{0};
    milliseconds timeout{500};
    QList<Step> steps;
};

// Reads and checks the whole plan; throws PlanError.
[[nodiscard]] Plan ReadPlan(const QString& path);
// The same from text already read; `path` names it in the messages.
[[nodiscard]] Plan ParsePlan(const QString& path, const QByteArray& text);

// The fields an answer expectation may name, as the message of an unknown one lists them.
[[nodiscard]] QStringList AnswerFieldNames();

} // namespace orvale
