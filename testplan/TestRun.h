#pragma once

#include <QStringList>

namespace orvale {

// `orvale test PLAN [PORT] [options]`.
[[nodiscard]] int RunTest(const QStringList& arguments);

} // namespace orvale
