/*
 * Collects the points and step starts of one sensor's run for its chart and thins the points
 * whenever they reach a threshold. Add turns an exchange into a point and appends it; when the
 * count reaches reduceAt_, Reduce splits the time so far into columns, KeepInColumn marks what
 * stays in each, and the vector is packed in place. Step starts are never thinned.
 */
#include "testplan/RunTrace.h"

#include <algorithm>

namespace orvale {

namespace {

// The limits of one answer field that the chart can draw as lines.
QList<double> LimitLines(const Step& step, const QString& field) {
    QList<double> lines;
    for (const AnswerExpectation& expectation : step.eachAnswer) {
        if (expectation.field != field)
            continue;
        const Limit& limit = expectation.limit;
        if (limit.low)
            lines << *limit.low;
        if (limit.high)
            lines << *limit.high;
        // Beyond a range's two ends, numeric values become lines too; a text or a boolean has no
        // place on the axis and is skipped.
        if (limit.kind != Limit::Kind::Range) {
            for (const QVariant& value : limit.values) {
                if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::LongLong)
                    lines << value.toDouble();
            }
        }
    }
    return lines;
}

// Which points of one column of time [begin, end) stay.
void KeepInColumn(const std::vector<RunPoint>& points, std::size_t begin, std::size_t end,
                  std::vector<bool>& keep) {
    // Holds indices, not values, since one point may fill several roles and is still kept once.
    // For fillings 50, 48, 61, 55 the points with 48 and 61 stay; of equal values the first one
    // stays, as the comparison is strict.
    std::optional<std::size_t> lowPercent, highPercent, lowLatency, highLatency;
    std::optional<std::size_t> firstLine, lastLine, firstLost, lastBack;
    std::vector<RecordKind> marked;
    const auto extreme = [&](std::optional<std::size_t>& best, std::size_t i, auto value,
                             bool lowest) {
        if (!best || (lowest ? value(i) < value(*best) : value(i) > value(*best)))
            best = i;
    };
    const auto percent = [&](std::size_t i) {
        return *points[i].percent;
    };
    const auto latency = [&](std::size_t i) {
        return *points[i].latencyMs;
    };
    for (std::size_t i = begin; i < end; ++i) {
        const RunPoint& point = points[i];
        if (point.kind == RecordKind::Answer && point.percent) {
            extreme(lowPercent, i, percent, true);
            extreme(highPercent, i, percent, false);
        }
        if (point.latencyMs) {
            extreme(lowLatency, i, latency, true);
            extreme(highLatency, i, latency, false);
        }
        // The first and last event tell how the line entered and left the column; the first loss
        // and last return keep an outage visible between them.
        if (point.kind == RecordKind::LineLost || point.kind == RecordKind::LineBack) {
            if (!firstLine)
                firstLine = i;
            lastLine = i;
            if (point.kind == RecordKind::LineLost && !firstLost)
                firstLost = i;
            if (point.kind == RecordKind::LineBack)
                lastBack = i;
        } else if (point.kind != RecordKind::Answer &&
                   std::find(marked.begin(), marked.end(), point.kind) == marked.end()) {
            marked.push_back(point.kind);
            keep[i] = true;
        }
    }
    for (const auto& kept : {lowPercent, highPercent, lowLatency, highLatency, firstLine, lastLine,
                             firstLost, lastBack}) {
        if (kept)
            keep[*kept] = true;
    }
}

} // namespace

void RunTrace::Add(const Exchange& exchange) {
    RunPoint point{exchange.sentAt, KindOf(exchange), {}, {}, {}};
    // Without an answer both values stay empty, so an unanswered request draws no point at 0.
    if (exchange.answer) {
        point.latencyMs = exchange.latencyMs;
        if (exchange.answer->fillingPercent)
            point.percent = *exchange.answer->fillingPercent;
    }
    if (exchange.event == Exchange::Event::LineLost)
        point.detail = exchange.reason;
    else if (exchange.event == Exchange::Event::LineBack)
        point.detail = exchange.device;
    Add(point);
}

void RunTrace::Add(const RunPoint& point) {
    points_.push_back(point);
    if (points_.size() >= reduceAt_)
        Reduce();
}

void RunTrace::StartStep(const Step& step, const QDateTime& time) {
    QList<double> latency = LimitLines(step, QStringLiteral("latency_ms"));
    for (const auto& most : {step.overStep.latencyMedianAtMost, step.overStep.latencyP95AtMost}) {
        if (most)
            latency << *most;
    }
    steps_.push_back({time, LimitLines(step, QStringLiteral("filling_percent")), latency});
}

void RunTrace::Reduce() {
    const qint64 from = points_.front().time.toMSecsSinceEpoch();
    // The + 1 puts the last point inside the last column, and the 1 as least value prevents a
    // division by zero. With a span of 4096 ms a column is 2 ms wide, and offset 4095 falls into
    // column 2047. The clamp catches points stamped before the first or after the last.
    const qint64 span = std::max<qint64>(1, points_.back().time.toMSecsSinceEpoch() - from + 1);
    const auto column = [&](const RunPoint& point) {
        return std::clamp<qint64>((point.time.toMSecsSinceEpoch() - from) * Columns / span, 0,
                                  Columns - 1);
    };
    std::vector<bool> keep(points_.size());
    // A point stamped out of order starts a column of its own: it keeps a little more.
    for (std::size_t begin = 0, end = 0; begin < points_.size(); begin = end) {
        const qint64 current = column(points_[begin]);
        for (end = begin + 1; end < points_.size() && column(points_[end]) == current; ++end) {
        }
        KeepInColumn(points_, begin, end, keep);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points_.size(); ++i) {
        if (keep[i])
            points_[kept++] = std::move(points_[i]);
    }
    points_.resize(kept);
    // The threshold is at least twice what stayed, so a reduction never follows at once on
    // another: 6000 kept points set it to 12000, 3000 leave it at 8192.
    reduceAt_ = std::max(MostRunPoints, 2 * kept);
}

} // namespace orvale
