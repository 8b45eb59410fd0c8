#pragma once

#include "options/OptionValues.h"

namespace orvale {

// The process's exit codes. When several apply, records that could not be written win over
// everything, a lost port over a bad answer, and a bad answer over a missing one.
enum ExitCode : int {
    ExitSuccess = 0,
    ExitUsage = UsageExitCode,
    ExitPort = 2,
    ExitUnanswered = 3,
    ExitBadAnswer = 4,
    ExitOutput = 5,
    ExitSensorFailed = 6, // orvale test: some sensor failed its plan
    ExitNotFinished = 7,  // orvale test: the run could not finish (a bench fault, an interruption)
};

} // namespace orvale
