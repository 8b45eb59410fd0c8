#pragma once

#include "records/Record.h"

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace orvale {

// --out names standard output so.
inline constexpr QLatin1StringView StandardOutputName("-");

// Records that wait for an output which takes none (a FIFO or pipe whose reader stopped
// reading, a terminal held by Ctrl-S) are kept up to this many bytes; later ones miss that
// output until it takes records again.
inline constexpr qsizetype WaitingRecordsLimit = 1024 * 1024;
// An output that has taken nothing for this long while records wait is said to be stuck.
inline constexpr std::chrono::milliseconds StuckAfter{2000};
// At the end of a run, how long records that wait may still go out.
inline constexpr std::chrono::milliseconds CatchUpWait{2000};
// ... and at the end of an interrupted run.
inline constexpr std::chrono::milliseconds FinishGrace{500};
// How often a finish that waits looks whether Ctrl-C or SIGTERM came.
inline constexpr std::chrono::milliseconds InterruptionLookout{50};

// Where records go: standard output always, and appended to --out when given; --out - is
// standard output itself, which then gets each record once. Each record is
// written whole and at once, so a killed run loses nothing it showed.
//
// Each output is written by a thread of its own, fed through a queue bounded by
// WaitingRecordsLimit: a write that blocks holds up that output alone, never the other, the
// slots, the window or the signals, and the descriptors keep their blocking mode (standard
// output's is shared with the shell and other programs). An output whose queue is full misses
// the records that come meanwhile, counted and named; a blocked writer is left behind at the
// end, never waited for.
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

    // Hands the record on. False when it or an earlier one could not be written: the run must
    // stop; the reason is on standard error. The other output gets a record also when one
    // failed.
    [[nodiscard]] bool Write(const Exchange& exchange);
    // Waits until every record handed on is written: with `interrupted` (asked while the event
    // loop runs) at most CatchUpWait, and at most FinishGrace once it says that Ctrl-C or
    // SIGTERM came; without it at most FinishGrace. False when some record was not written or
    // missed an output, with the reason on standard error.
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
    struct Outlet;

    void ToStandardOutput(std::optional<RecordFormat> screen, std::optional<RecordFormat> file);
    [[nodiscard]] std::vector<Outlet*> Outlets() const;
    [[nodiscard]] QString Hand(Outlet& outlet, QByteArray record);
    void SayWhenStalled(Outlet& outlet);
    [[nodiscard]] static std::optional<Stall> StallOf(Writer& writer);
    [[nodiscard]] static QString Unwritten(Outlet& outlet);
    void Report(const QStringList& failures);

    RecordFormat screenFormat_;
    Screen shown_;
    QString failure_;
    RecordFormat fileFormat_;
    bool screenHeaderDue_ = true;
    QString path_;
    std::unique_ptr<Outlet> file_;
    std::unique_ptr<Outlet> screen_;
};

} // namespace orvale
