/*
 * Judges one test step from the exchanges recorded while it ran. Take sorts each exchange by kind
 * and adds it to counters, latencies, filling readings and one tally per expectation; Checks turns
 * these into measured values against their limits, and Verdict weighs the checks together with any
 * line trouble. Nothing is decided while exchanges come in, so both can be called at any point and
 * speak for what was taken so far.
 */
#include "testplan/Judge.h"

#include <algorithm>
#include <cmath>

namespace orvale {

namespace {

// How many different non-numeric values a tally keeps for its report; further ones are still
// judged.
constexpr int ValuesShown = 4;

QString Number(double value) {
    return QString::number(value, 'g', 6);
}

QString FieldText(const QVariant& value) {
    if (!value.isValid())
        return QStringLiteral("no value");
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.typeId() == QMetaType::Double)
        return Number(value.toDouble());
    return value.toString();
}

QVariant ParameterOf(const DecodedAnswer& answer, int number) {
    for (const auto& parameter : answer.parameters) {
        if (parameter.number == number)
            return qint64(parameter.value);
    }
    // An invalid value stands for a parameter the answer did not carry; FieldText shows it as "no
    // value".
    return {};
}

QVariant FieldOf(const QList<Field>& fields, const QString& name) {
    for (const Field& field : fields) {
        if (field.name == name)
            return field.value;
    }
    return {};
}

// The limit itself still passes: 2 against "<= 2" holds.
Check AtMost(const QString& what, double measured, double most, const QString& unit = {}) {
    return {what, QStringLiteral("<= %1%2").arg(Number(most), unit), Number(measured) + unit,
            measured <= most};
}

// Least squares slope, percent per minute.
double Slope(const std::vector<std::pair<double, double>>& points) {
    // Needs at least one point. Times are in seconds, hence the factor 60: readings of 10, 11 and
    // 12 % at 0, 30 and 60 s give 60 / 1800 * 60 = 2 % per minute. Points that share one time have
    // no variance and give 0.
    double meanX = 0;
    double meanY = 0;
    for (const auto& [x, y] : points) {
        meanX += x;
        meanY += y;
    }
    meanX /= double(points.size());
    meanY /= double(points.size());
    double covariance = 0;
    double variance = 0;
    for (const auto& [x, y] : points) {
        covariance += (x - meanX) * (y - meanY);
        variance += (x - meanX) * (x - meanX);
    }
    return variance > 0 ? covariance / variance * 60 : 0;
}

} // namespace

std::optional<double> Percentile(std::vector<double> values, double share) {
    if (values.empty())
        return std::nullopt;
    const auto rank = std::size_t(std::max(1.0, std::ceil(share * double(values.size()))));
    const auto nth = values.begin() + std::ptrdiff_t(rank - 1);
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

// tallies_ runs parallel to step.eachAnswer: the same index means the same expectation in
// TakeAnswer and Checks.
StepJudge::StepJudge(const Step& step)
    : step_(step)
    , tallies_(std::size_t(step.eachAnswer.size())) {}

void StepJudge::Take(const Exchange& exchange) {
    // Kinds that return here bring no answer to judge. Those that break are counted where needed
    // and then judged like a plain answer, so a check error can fail both its own limit and the
    // expectations on the fields.
    switch (KindOf(exchange)) {
    case RecordKind::NoLine:
    case RecordKind::NotSent:
        ++noLine_;
        return;
    case RecordKind::LineLost:
        Fail(QStringLiteral("the line was lost: ") + exchange.reason);
        return;
    case RecordKind::LineBack:
        return;
    case RecordKind::NoAnswer:
        ++noAnswer_;
        return;
    case RecordKind::CheckError:
        ++checkErrors_;
        break;
    case RecordKind::SensorFault:
        ++sensorFaults_;
        break;
    case RecordKind::SeveralAnswers:
        ++severalAnswers_;
        break;
    case RecordKind::Answer:
        break;
    }
    TakeAnswer(exchange);
}

void StepJudge::TakeAnswer(const Exchange& exchange) {
    ++answers_;
    latencies_.push_back(exchange.latencyMs);
    // Take must let through only exchanges that hold an answer, as it is dereferenced unchecked.
    const DecodedAnswer& answer = *exchange.answer;
    // The first answer sets time zero for the trend, even when its own filling is left out below.
    if (!firstTime_.isValid())
        firstTime_ = exchange.sentAt;
    // A reading with a wrong check or a fault code would distort the spread and the trend. Its
    // latency has been counted all the same.
    if (answer.fillingPercent && answer.checkRight && !answer.faultCode)
        filling_.emplace_back(double(firstTime_.msecsTo(exchange.sentAt)) / 1000,
                              *answer.fillingPercent);
    if (step_.eachAnswer.isEmpty())
        return;
    const QList<Field> fields = RecordFields(exchange);
    for (qsizetype i = 0; i < step_.eachAnswer.size(); ++i) {
        const AnswerExpectation& expectation = step_.eachAnswer[i];
        // A parameter number other than 0 selects by number; otherwise the field is looked up by
        // name.
        const QVariant value = expectation.parameter ? ParameterOf(answer, expectation.parameter)
                                                     : FieldOf(fields, expectation.field);
        FieldTally& tally = tallies_[std::size_t(i)];
        bool number = false;
        const double x = value.toDouble(&number);
        // QVariant also converts booleans and numeric texts to double; these are kept as texts, so
        // a field reading "12" is listed and not merged into a range.
        if (number && value.typeId() != QMetaType::QString && value.typeId() != QMetaType::Bool) {
            tally.low = std::min(tally.low.value_or(x), x);
            tally.high = std::max(tally.high.value_or(x), x);
        } else if (tally.seen.size() < ValuesShown && !tally.seen.contains(FieldText(value)))
            tally.seen << FieldText(value);
        // Every failure is counted, but only the first is written down with its time: the
        // increment yields the old count, which is 0 just once.
        if (!expectation.limit.Holds(value) && tally.failed++ == 0)
            tally.firstFailure = QStringLiteral("%1 at %2")
                                     .arg(FieldText(value),
                                          exchange.sentAt.toString(QStringLiteral("HH:mm:ss.zzz")));
    }
}

void StepJudge::Fail(const QString& reason) {
    // The first reason stays, since later trouble may only follow from it.
    if (reason_.isEmpty())
        reason_ = reason;
}

QList<Check> StepJudge::Checks() const {
    QList<Check> checks;
    for (qsizetype i = 0; i < step_.eachAnswer.size(); ++i) {
        const AnswerExpectation& expectation = step_.eachAnswer[i];
        const FieldTally& tally = tallies_[std::size_t(i)];
        // Once a number was seen, the range is shown and the collected texts are not; a missing
        // value among numbers then shows up only through the failures.
        QString measured =
            tally.low
                ? (*tally.low == *tally.high
                       ? Number(*tally.low)
                       : QStringLiteral("%1 to %2").arg(Number(*tally.low), Number(*tally.high)))
                : tally.seen.join(QStringLiteral(", "));
        // With 3 of 20 answers failing this reads like "3 of 20 outside, first 14 at 10:15:02.250
        // (all: 10 to 14)".
        if (tally.failed)
            measured = QStringLiteral("%1 of %2 outside, first %3 (all: %4)")
                           .arg(tally.failed)
                           .arg(answers_)
                           .arg(tally.firstFailure, measured);
        // Without any answer failed is still 0 and the check passes; Verdict catches that case.
        checks << Check{expectation.field, expectation.limit.Text(), measured, tally.failed == 0};
    }
    const StepExpectations& over = step_.overStep;
    checks << AtMost(QStringLiteral("no answer"), noAnswer_, over.noAnswerAtMost);
    checks << AtMost(QStringLiteral("check error"), checkErrors_, over.checkErrorsAtMost);
    checks << AtMost(QStringLiteral("several answers"), severalAnswers_, over.severalAnswersAtMost);
    if (over.sensorFaultsAtMost)
        checks << AtMost(QStringLiteral("sensor fault"), sensorFaults_, *over.sensorFaultsAtMost);
    const auto statistic = [&](const QString& what, std::optional<double> value, double most,
                               const QString& unit) {
        // A statistic without data fails its check, so a silent sensor cannot meet a latency
        // limit.
        checks << (value ? AtMost(what, *value, most, unit)
                         : Check{what, QStringLiteral("<= %1%2").arg(Number(most), unit),
                                 QStringLiteral("no answer to measure"), false});
    };
    // A p95 of ten answers is their highest: the measure says how many answers it rests on,
    // while the check keeps one name from run to run (JUnit's cases, a sensor's history).
    const auto latency = [&](const QString& what, double share, double most) {
        statistic(what, Percentile(latencies_, share), most, QStringLiteral(" ms"));
        // The check that statistic has just appended is the last one, so the count lands on it.
        if (!latencies_.empty())
            checks.last().measured += QStringLiteral(" of %1 answer%2")
                                          .arg(latencies_.size())
                                          .arg(latencies_.size() == 1 ? "" : "s");
    };
    if (over.latencyMedianAtMost)
        latency(QStringLiteral("latency_ms median"), 0.5, *over.latencyMedianAtMost);
    if (over.latencyP95AtMost)
        latency(QStringLiteral("latency_ms p95"), 0.95, *over.latencyP95AtMost);
    if (over.fillingSpreadAtMost) {
        std::optional<double> spread;
        if (!filling_.empty()) {
            const auto [low, high] = std::minmax_element(
                filling_.begin(), filling_.end(),
                [](const auto& a, const auto& b) { return a.second < b.second; });
            // Highest minus lowest reading, whatever their order in time.
            spread = high->second - low->second;
        }
        statistic(QStringLiteral("filling_percent spread"), spread, *over.fillingSpreadAtMost,
                  QStringLiteral(" %"));
    }
    if (over.filling) {
        const bool rising = *over.filling == Trend::Rising;
        Check trend{QStringLiteral("filling trend"),
                    rising ? QStringLiteral("rising") : QStringLiteral("falling"),
                    QStringLiteral("fewer than two readings"), false};
        if (filling_.size() >= 2) {
            const double slope = Slope(filling_);
            const double change = filling_.back().second - filling_.front().second;
            trend.measured =
                QStringLiteral("%1 %/min (%2 % to %3 %)")
                    .arg(slope >= 0 ? u'+' + Number(slope) : Number(slope),
                         Number(filling_.front().second), Number(filling_.back().second));
            // Slope and net change must agree. Readings of 5, 0, 8 and 4 at even intervals slope
            // upwards but end below their start, so they do not count as rising. A flat series
            // passes neither trend.
            trend.passed = rising ? slope > 0 && change > 0 : slope < 0 && change < 0;
        }
        checks << trend;
    }
    return checks;
}

StepVerdict StepJudge::Verdict() const {
    StepVerdict verdict{step_.name, step_.command.name, StepOutcome::Passed, answers_, reason_,
                        Checks()};
    // A reason from a lost line takes precedence over this count.
    if (verdict.reason.isEmpty() && noLine_)
        verdict.reason = QStringLiteral("%1 requests could not go out (no line, or not sent in "
                                        "time)")
                             .arg(noLine_);
    // Whatever the answers showed so far, a step the bench cut short says nothing sure of the
    // sensor: a pulled cable also silences it.
    if (!verdict.reason.isEmpty()) {
        // The checks stay in the verdict for the report but no longer affect the outcome.
        verdict.outcome = StepOutcome::Error;
        return verdict;
    }
    // The expectations on each answer hold trivially when none came, so the step is failed by this
    // reason. A step without such expectations can pass with no answers if its other checks hold.
    if (answers_ == 0 && !step_.eachAnswer.isEmpty())
        verdict.reason = QStringLiteral("no answer to judge");
    const bool allHeld = std::all_of(verdict.checks.begin(), verdict.checks.end(),
                                     [](const Check& check) { return check.passed; });
    verdict.outcome =
        verdict.reason.isEmpty() && allHeld ? StepOutcome::Passed : StepOutcome::Failed;
    return verdict;
}

QString StepOutcomeText(StepOutcome outcome) {
    switch (outcome) {
    case StepOutcome::Passed:
        return QStringLiteral("passed");
    case StepOutcome::Failed:
        return QStringLiteral("failed");
    case StepOutcome::Error:
        return QStringLiteral("error");
    case StepOutcome::NotRun:
        return QStringLiteral("not run");
    }
    // Reached only by a value outside the enumeration; with no default label the compiler can warn
    // about a missing case.
    return {};
}

} // namespace orvale
