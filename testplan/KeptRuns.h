#pragma once

#include "results/Keeping.h"
#include "testplan/Reports.h"

namespace orvale {

// A sensor's run as the results store keeps it, with a new UUID and its report's JSON.
[[nodiscard]] StoredRun StoredRunOf(const SensorReport& report);

// Keeps the runs of `orvale test` as `choice` says; false when one could not be kept.
[[nodiscard]] bool RecordRuns(const QList<SensorReport>& reports, const StoreChoice& choice);

} // namespace orvale
