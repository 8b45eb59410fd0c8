#pragma once

#include <QStringList>

namespace orvale {

// `orvale history SERIAL --plot FILE` from the program's arguments (argv[0], "history", the
// rest), as orvale-results hands it on; the exit code.
[[nodiscard]] int RunHistoryPlot(const QStringList& arguments);

} // namespace orvale
