#pragma once

#include <QStringList>

namespace orvale {

// `orvale plot` from the program's arguments (argv[0], "plot", the rest); the exit code.
[[nodiscard]] int RunPlot(const QStringList& arguments);

} // namespace orvale
