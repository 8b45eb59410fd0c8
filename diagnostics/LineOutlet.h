#pragma once

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace orvale {

// Bytes for people that wait for a stream which takes none (a terminal held by Ctrl-S, a pipe
// whose reader hangs) are kept up to this many; later lines are dropped and counted.
inline constexpr qsizetype WaitingLinesLimit = 64 * 1024;

// One standard stream's lines for people, written by a thread of the outlet's own, so that a
// stream nobody reads never holds up the caller: Put only queues. Once the stream takes lines
// again after some were dropped, one line says how many. The descriptor keeps its blocking mode
// (it is shared with the shell and other programs).
class LineOutlet {
public:
    // Redraws (a progress bar) replace the one still waiting, and are neither counted nor said
    // when dropped.
    enum class Kind { Line, Redraw };
    // `dropped` makes the line that says how many lines were dropped.
    LineOutlet(int fd, std::function<QByteArray(qint64 dropped)> dropped);
    // The thread may be blocked on the stream: an outlet lives to the end of the process.
    ~LineOutlet() = delete;
    LineOutlet(const LineOutlet&) = delete;
    LineOutlet& operator=(const LineOutlet&) = delete;

    // Any thread; never waits for the stream.
    void Put(QByteArray bytes, Kind kind = Kind::Line);
    // Waits at most `bound` for the lines that wait to be written, not at all while the outlet
    // is full; false when some were not.
    bool Flush(std::chrono::milliseconds bound);
    // Lines dropped since the stream last took one.
    [[nodiscard]] qint64 Dropped() const;

private:
    struct Piece {
        QByteArray bytes;
        Kind kind;
    };

    void Run();
    // Under the mutex.
    [[nodiscard]] bool Fits(qsizetype size) const {
        return waitingBytes_ + size <= WaitingLinesLimit;
    }
    void Queue(QByteArray bytes, Kind kind);

    const int fd_;
    const std::function<QByteArray(qint64)> dropped_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<Piece> queue_;
    qsizetype waitingBytes_ = 0;
    bool busy_ = false;
    bool started_ = false;
    qint64 droppedLines_ = 0;
};

} // namespace orvale
