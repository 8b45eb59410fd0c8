#pragma once

#include <QStringList>

namespace orvale {

// What orvale and its plotting program do before anything else.
void PrepareProcess();

using CommandRunner = int (*)(const QStringList&);

// Runs one command (arguments: argv[0], the command, the rest); a usage error is reported with
// a pointer to the command's help.
[[nodiscard]] int RunCommand(CommandRunner run, const QStringList& arguments);

// The exit code, unless what went to standard output outside the records (tables, help) did
// not arrive.
[[nodiscard]] int CheckStandardOutput(int exitCode);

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
