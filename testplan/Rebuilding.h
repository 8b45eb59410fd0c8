#pragma once

#include "testplan/Reports.h"

#include <QStringList>

namespace orvale {

// A sensor's report read back from the JSON that ReportJson made of it; nothing when the text
// is no such report.
[[nodiscard]] std::optional<SensorReport> ReportFromJson(const QByteArray& json);

// `orvale report RUN`: the PDF, JSON and JUnit XML of a stored run made again.
[[nodiscard]] int RunReport(const QStringList& arguments);

} // namespace orvale
