#pragma once

#include <QStringList>

namespace orvale {

// `orvale history SERIAL`, `orvale results [filters]` and `orvale results sync`.
[[nodiscard]] int RunHistory(const QStringList& arguments);
[[nodiscard]] int RunResults(const QStringList& arguments);

} // namespace orvale
