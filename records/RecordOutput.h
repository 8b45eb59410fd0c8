#pragma once

#include "records/Record.h"

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace orvale {

// --out names standard output so.
inline constexpr QLatin1StringView StandardOutputName("-");

// Records that wait for an output which takes none (a FIFO or pipe whose reader stopped
// reading, a terminal held by Ctrl-S) are kept up to this many bytes; one more ends the run.
inline constexpr qsizetype WaitingRecordsLimit = 1024 * 1024;
// An output that has taken nothing for this long while records wait is said to be stuck.
inline constexpr std::chrono::milliseconds StuckAfter{2000};
// At the end of an interrupted run, how long records that wait may still go out.
inline constexpr std::chrono::milliseconds FinishGrace{500};
// How often a finish that waits looks whether Ctrl-C or SIGTERM came.
inline constexpr std::chrono::milliseconds InterruptionLookout{50};

// Where records go: standard output always, and appended to --out when given; --out - is
// standard output itself, which then gets each record once. Each record is
// written whole and at once, so a killed run loses nothing it showed.
//
// The writing is done by a thread of the output's own, fed through a queue bounded by
// WaitingRecordsLimit: a write that blocks holds up that thread alone, never the slots, the
// window or the signals, and the descriptors keep their blocking mode (standard output's is
// shared with the shell and other programs). A record is written in one go to the file first,
// then to the screen; a blocked writer is left behind at the end, never waited for.
class RecordOutput {
public:
    // `screen` is --format: without it text on a terminal, JSON Lines otherwise. The file's form
    // is `file` (--out-format), else its name's (.csv, .jsonl, .txt), else JSON Lines. Nothing
    // is created here: a missing file is created with the first record. Throws UsageError when
    // the file cannot take these records; its message names the file as it was chosen.
    // A window keeps its own records: Screen::None leaves standard output alone.
    enum class Screen { Shown, None };
    enum class Chosen { ByOption, InWindow };
    RecordOutput(std::optional<RecordFormat> screen, std::optional<RecordFormat> file,
                 const QString& outPath, Screen shown = Screen::Shown,
                 Chosen chosen = Chosen::ByOption);
    ~RecordOutput();
    RecordOutput(const RecordOutput&) = delete;
    RecordOutput& operator=(const RecordOutput&) = delete;

    // Hands the record on. False when it or an earlier one could not be written, or when the
    // records waiting for a stuck output would pass WaitingRecordsLimit: the run must stop; the
    // reason is on standard error. The screen gets a record also when the file failed.
    [[nodiscard]] bool Write(const Exchange& exchange);
    // Waits until every record handed on is written: without limit until `interrupted` says
    // that Ctrl-C or SIGTERM came (asked while the event loop runs), from then on at most
    // FinishGrace; without it at most FinishGrace. False when some record was not written, with
    // the reason on standard error.
    [[nodiscard]] bool Finish(const std::function<bool()>& interrupted = {});

    struct Stall {
        std::chrono::milliseconds lasting;
        qint64 waiting; // records
    };
    // Set while records wait for an output that has taken nothing for StuckAfter.
    [[nodiscard]] std::optional<Stall> Stalled() const;

    // Why the latest write failed, as standard error was told.
    [[nodiscard]] QString Failure() const { return failure_; }
    [[nodiscard]] QString Path() const { return path_; }

private:
    struct Writer;

    void ToStandardOutput(std::optional<RecordFormat> screen, std::optional<RecordFormat> file);
    [[nodiscard]] bool Hand(QByteArray file, QByteArray screen);
    void SayWhenStalled();
    void Report(const QStringList& failures);

    RecordFormat screenFormat_;
    Screen shown_;
    QString failure_;
    RecordFormat fileFormat_;
    bool screenHeaderDue_ = true;
    QString path_;
    std::shared_ptr<Writer> writer_;
    std::thread thread_;
    bool stallSaid_ = false;
};

} // namespace orvale
