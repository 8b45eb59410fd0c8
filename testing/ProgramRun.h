#pragma once

#include <QString>
#include <QStringList>

#include <chrono>

namespace orvale {

// What a program run to its end left behind.
struct ProgramRun {
    int exitCode = -1; // -1: it crashed, or was killed for outlasting its patience
    QString out;
    QString err;
};

// Runs `program` with nothing on standard input and Ctrl-C at its default, to its end or at most
// `patience`.
[[nodiscard]] ProgramRun RunToEnd(const QString& program, const QStringList& arguments,
                                  std::chrono::milliseconds patience);

} // namespace orvale
