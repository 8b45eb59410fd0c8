#pragma once

#include <optional>

namespace orvale {

// --help and --version are answered on standard output, without a display and without touching
// the manifest. Every other argument is ignored: the window reads no command line. Returns the
// exit code when one of them was answered.
[[nodiscard]] std::optional<int> AnswerHelpOrVersion(int argc, const char* const* argv);

} // namespace orvale
