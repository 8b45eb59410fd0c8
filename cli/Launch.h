#pragma once

#include <QStringList>

namespace orvale {

// `orvale plot`: runs the plotting program installed beside orvale in its place.
[[nodiscard]] int LaunchPlot(const QStringList& arguments);
// `orvale watch`: likewise its window's program.
[[nodiscard]] int LaunchWatch(const QStringList& arguments);
// `orvale test`: likewise the test plans' program, which draws their reports.
[[nodiscard]] int LaunchTest(const QStringList& arguments);

} // namespace orvale
