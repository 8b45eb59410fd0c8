#pragma once

#include <QString>

#include <chrono>

namespace orvale {

// Lines for people on standard error and standard output; any thread may call these, also the
// serial link's (the link's diagnostics come through Complain). None of them waits for its
// stream: each stream's lines are written by a thread of their own (diagnostics/LineOutlet.h),
// and lines that find the stream's outlet full are dropped, counted and said later.

// How long a program's end waits for the lines still waiting.
inline constexpr std::chrono::milliseconds MessagesAtExit{250};

// "orvale: <text>" on standard error, on a line of its own even while a progress bar shows.
void Complain(const QString& text);

// Text that asks the operator, on standard error without a line end of its own.
void Prompt(const QString& text);

// A one-line progress bar on standard error, redrawn in place; only when that is a terminal.
void ShowProgress(const QString& bar);
// Takes the bar off the line, so that whatever comes next starts on a clean line.
void ClearProgress();

// A line for people on standard output (a test's steps and verdicts).
void SayOnStandardOutput(const QString& line);
// The same on standard error, where standard output carries records.
void SayOnStandardError(const QString& line);

// A program's end: waits at most MessagesAtExit for the lines still waiting.
void FlushMessages();

} // namespace orvale
