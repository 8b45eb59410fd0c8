#include "watch/WatchModel.h"

namespace orvale {

Observation ObservationOf(const Reading& reading) {
    Observation observation;
    // A replay holds one for every record: a UTC time is kept inline, one with an offset from
    // UTC (as poll writes them) takes a block of its own.
    observation.time = reading.time.toUTC();
    observation.address = reading.address.value_or(0);
    observation.kind = reading.kind;
    if (reading.percent)
        observation.percent = int(*reading.percent);
    if (reading.litres)
        observation.litres = int(*reading.litres);
    return observation;
}

Observation ObservationOf(const Exchange& exchange) {
    Observation observation;
    // Converted once here: the window compares these times every second, and each comparison
    // of local times asks the C library for the time zone, which reads /etc/localtime's status.
    observation.time = exchange.sentAt.toUTC();
    observation.address = exchange.address;
    observation.kind = KindOf(exchange);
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
    for (const int address : addresses_)
        sensors_[address];
}

const SensorState& WatchModel::Sensor(int address) const {
    static const SensorState none;
    const auto found = sensors_.find(address);
    return found == sensors_.end() ? none : found->second;
}

void WatchModel::Take(const Observation& observation) {
    if (observation.OfTheLine()) {
        lineDown_ = observation.kind == RecordKind::LineLost;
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
    counters.checkErrors += observation.kind == RecordKind::CheckError;
    counters.sensorFaults += observation.kind == RecordKind::SensorFault;
    counters.noAnswer += observation.kind == RecordKind::NoAnswer;
    counters.notAsked +=
        observation.kind == RecordKind::NoLine || observation.kind == RecordKind::NotSent;
    if (observation.kind == RecordKind::Answer && observation.percent) {
        sensor.percent = observation.percent;
        sensor.litres = observation.litres;
        sensor.readingTime = observation.time;
    }
}

Freshness WatchModel::FreshnessOf(int address, const QDateTime& now) const {
    const SensorState& sensor = Sensor(address);
    if (lineDown_ || sensor.last == RecordKind::NoLine || sensor.last == RecordKind::NotSent)
        return Freshness::NoLine;
    if (sensor.last == RecordKind::NoAnswer)
        return Freshness::Unanswered;
    if (!sensor.readingTime.isValid())
        return sensor.last ? Freshness::Old : Freshness::Waiting;
    const qint64 age = sensor.readingTime.msecsTo(now);
    return age > StaleSlots * every_.count() ? Freshness::Old : Freshness::Current;
}

} // namespace orvale
