#pragma once

#include <QStringList>

namespace orvale {

// `orvale watch` from the program's arguments (argv[0], "watch", the rest); the exit code.
[[nodiscard]] int RunWatch(const QStringList& arguments);

} // namespace orvale
