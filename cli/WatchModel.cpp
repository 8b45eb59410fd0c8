/*
 * Turns exchanges into observations and keeps a state for each watched sensor. ObservationOf
 * reduces an exchange to one kind and its values; Take counts it and, for a good answer, stores
 * the reading; FreshnessOf then judges that state against the time it is given. Observations of
 * the line itself leave each sensor's last kind and reading as they were.
 */
#include "WatchModel.h"

namespace orvale {

namespace {

Observation::Kind KindOf(const Exchange& exchange) {
    using Kind = Observation::Kind;
    switch (exchange.event) {
    case Exchange::Event::LineLost:
        return Kind::LineLost;
    case Exchange::Event::LineBack:
        return Kind::LineBack;
    case Exchange::Event::NoLine:
    case Exchange::Event::NotSent:
        return Kind::NoLine;
    case Exchange::Event::Request:
        break;
    }
    // As the record's verdict: a wrong check byte outranks the fault it may carry.
    if (!exchange.answer)
        return Kind::NoAnswer;
    if (!exchange.answer->checkRight)
        return Kind::CheckError;
    if (exchange.answer->faultCode)
        return Kind::SensorFault;
    return Kind::Answer;
}

} // namespace

Observation ObservationOf(const Exchange& exchange) {
    Observation observation;
    observation.time = exchange.sentAt;
    observation.address = exchange.address;
    observation.kind = KindOf(exchange);
    // Values are copied from a bad answer too; Take stores those of kind Answer alone.
    if (exchange.answer) {
        if (exchange.answer->fillingPercent)
            observation.percent = *exchange.answer->fillingPercent;
        if (exchange.answer->litres)
            observation.litres = *exchange.answer->litres;
    }
    return observation;
}

WatchModel::WatchModel(QList<int> addresses, std::chrono::milliseconds every)
    : addresses_(std::move(addresses))
    , every_(every) {
    // operator[] makes the entry, so each sensor has a state before its first observation, and
    // Take can drop addresses that were not asked for.
    for (const int address : addresses_)
        sensors_[address];
}

const SensorState& WatchModel::Sensor(int address) const {
    // Static, because a reference to it is returned for an address that is not watched.
    static const SensorState none;
    const auto found = sensors_.find(address);
    return found == sensors_.end() ? none : found->second;
}

void WatchModel::Take(const Observation& observation) {
    using Kind = Observation::Kind;
    if (observation.OfTheLine()) {
        lineDown_ = observation.kind == Kind::LineLost;
        // The line is shared: its loss is every sensor's.
        if (lineDown_) {
            for (auto& [address, sensor] : sensors_)
                ++sensor.counters.lineLost;
        }
        return;
    }
    const auto found = sensors_.find(observation.address);
    if (found == sensors_.end())
        return;
    SensorState& sensor = found->second;
    sensor.last = observation.kind;
    SensorCounters& counters = sensor.counters;
    counters.answers += observation.Answered();
    counters.checkErrors += observation.kind == Kind::CheckError;
    counters.sensorFaults += observation.kind == Kind::SensorFault;
    counters.noAnswer += observation.kind == Kind::NoAnswer;
    // A bad or missing answer leaves the last good reading and its time alone, so that reading
    // goes on ageing.
    if (observation.kind == Kind::Answer && observation.percent) {
        sensor.percent = observation.percent;
        sensor.litres = observation.litres;
        sensor.readingTime = observation.time;
    }
}

Freshness WatchModel::FreshnessOf(int address, const QDateTime& now) const {
    const SensorState& sensor = Sensor(address);
    if (sensor.last == Observation::Kind::NoLine)
        return Freshness::NoLine;
    if (sensor.last == Observation::Kind::NoAnswer)
        return Freshness::Unanswered;
    // Without a reading so far, a sensor that gave only bad answers is Old, and one with no
    // observation yet is Waiting.
    if (!sensor.readingTime.isValid())
        return sensor.last ? Freshness::Old : Freshness::Waiting;
    const qint64 age = sensor.readingTime.msecsTo(now);
    // With every_ at 1000 ms the limit is StaleSlots times 1000 ms, and an age exactly at the
    // limit is still Current.
    return age > StaleSlots * every_.count() ? Freshness::Old : Freshness::Current;
}

} // namespace orvale
