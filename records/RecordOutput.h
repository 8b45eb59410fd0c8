#pragma once

#include "records/Record.h"

#include <optional>

namespace orvale {

// Where records go: standard output always, and appended to --out when given. Each record is
// written whole and at once, so a killed run loses nothing it showed.
class RecordOutput {
public:
    // `screen` is --format: without it text on a terminal, JSON Lines otherwise. The file's form
    // is `file` (--out-format), else its name's (.csv, .jsonl, .txt), else JSON Lines. Nothing
    // is created here: a missing file is created with the first record. Throws UsageError when
    // --out cannot take these records.
    // A window keeps its own records: Screen::None leaves standard output alone.
    enum class Screen { Shown, None };
    RecordOutput(std::optional<RecordFormat> screen, std::optional<RecordFormat> file,
                 const QString& outPath, Screen shown = Screen::Shown);
    ~RecordOutput();
    RecordOutput(const RecordOutput&) = delete;
    RecordOutput& operator=(const RecordOutput&) = delete;

    // False when the record could not be written everywhere; the reason is on standard error.
    // The screen gets the record also when the file failed.
    [[nodiscard]] bool Write(const Exchange& exchange);
    // Why the latest write failed, as standard error was told.
    [[nodiscard]] QString Failure() const { return failure_; }
    [[nodiscard]] QString Path() const { return path_; }

private:
    [[nodiscard]] bool OpenFile(int flags);
    [[nodiscard]] bool WriteFile(const QByteArray& record);
    [[nodiscard]] bool WriteScreen(QByteArray record);

    [[nodiscard]] bool Fail(const QString& message);

    RecordFormat screenFormat_;
    Screen shown_;
    QString failure_;
    RecordFormat fileFormat_;
    bool screenHeaderDue_ = true;
    QString path_;
    int fd_ = -1;
    int openError_ = 0;
    bool regular_ = false;
    bool fileHeaderDue_ = false;
};

} // namespace orvale
