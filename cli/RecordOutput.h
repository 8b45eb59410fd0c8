#pragma once

#include "Record.h"

#include <QFile>

#include <optional>

namespace orvale {

// Where records go: standard output always, and appended to --out when given. Each record is
// written whole and flushed at once, so a killed run loses nothing it showed.
class RecordOutput {
public:
    // `asked` is --format; without it the screen gets text on a terminal and JSON Lines
    // otherwise, and the file the form its name ends with (.csv, .txt), else JSON Lines.
    // Throws UsageError when --out cannot be written.
    RecordOutput(std::optional<RecordFormat> asked, const QString& outPath);
    // A file that this run created and never wrote to is removed again.
    ~RecordOutput();
    RecordOutput(const RecordOutput&) = delete;
    RecordOutput& operator=(const RecordOutput&) = delete;

    // False when --out could not be written; the reason is on standard error.
    [[nodiscard]] bool Write(const Exchange& exchange);

private:
    RecordFormat screenFormat_;
    RecordFormat fileFormat_;
    bool screenHeaderDue_ = true;
    std::optional<QFile> file_;
    bool created_ = false;
    bool written_ = false;
};

} // namespace orvale
