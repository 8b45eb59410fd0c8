#pragma once

#include <QStringList>

namespace orvale {

// A sensor failed a step of the plan; beside poll's exit codes.
inline constexpr int ExitSensorFailed = 6;

// `orvale test PLAN [PORT] [options]`.
[[nodiscard]] int RunTest(const QStringList& arguments);

} // namespace orvale
