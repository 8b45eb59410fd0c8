#pragma once

#include <QStringList>

namespace orvale {

// `orvale plot`: runs the plotting program installed beside orvale in its place.
[[nodiscard]] int LaunchPlot(const QStringList& arguments);
// `orvale watch`: likewise its window's program.
[[nodiscard]] int LaunchWatch(const QStringList& arguments);
// `orvale test`: likewise the test plans' program, which draws their reports.
[[nodiscard]] int LaunchTest(const QStringList& arguments);
// `orvale history` and `orvale results`: likewise the results program, which loads the
// database drivers.
[[nodiscard]] int LaunchResults(const QStringList& arguments);
// `orvale report`: likewise the program that draws a stored run's reports again.
[[nodiscard]] int LaunchReport(const QStringList& arguments);

} // namespace orvale
