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

// Runs `program` in this process's place with the same arguments, so that its help and
// messages read as orvale's own; returns only when it cannot be run (said, ExitUsage).
[[nodiscard]] int RunInstead(const QString& program, const QStringList& arguments);

// The program's end: the exit code, unless what went to standard output outside the records
// (tables, help) did not arrive; the lines for people that still wait get MessagesAtExit.
[[nodiscard]] int CheckStandardOutput(int exitCode);

} // namespace orvale
