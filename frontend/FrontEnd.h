#pragma once

#include <QStringList>

namespace orvale {

// What every program of orvale (orvale, orvale-plot, orvale-watch, orvale-test) does before
// anything else.
void PrepareProcess();

using CommandRunner = int (*)(const QStringList&);

// Runs one command (arguments: argv[0], the command, the rest); a usage error is reported with
// a pointer to the command's help.
[[nodiscard]] int RunCommand(CommandRunner run, const QStringList& arguments);

// The exit code, unless what went to standard output outside the records (tables, help) did
// not arrive.
[[nodiscard]] int CheckStandardOutput(int exitCode);

} // namespace orvale
