/*
 * Callers hand in bytes and one detached thread writes them to the descriptor, so a stalled stream
 * holds up that thread alone. Put appends to a bounded queue under the mutex; Run takes one piece
 * at a time and writes it with the mutex released. Lines that do not fit are counted, and a note
 * about them goes ahead of the next piece accepted, or is queued by Flush.
 */
#include "diagnostics/LineOutlet.h"

#include "posix/Files.h"

#include <thread>
#include <unistd.h>

namespace orvale {

LineOutlet::LineOutlet(int fd, std::function<QByteArray(qint64 dropped)> dropped)
    : fd_(fd)
    , dropped_(std::move(dropped)) {}

void LineOutlet::Queue(QByteArray bytes, Kind kind) {
    waitingBytes_ += bytes.size();
    queue_.push_back({std::move(bytes), kind});
}

void LineOutlet::Put(QByteArray bytes, Kind kind) {
    {
        const std::lock_guard lock(mutex_);
        // Only a redraw at the very end of the queue is replaced; one with a line behind it stays,
        // which keeps the order.
        if (kind == Kind::Redraw && !queue_.empty() && queue_.back().kind == Kind::Redraw) {
            waitingBytes_ -= queue_.back().bytes.size();
            queue_.pop_back();
        }
        const bool fits = Fits(bytes.size());
        // The callback runs with the mutex held, so it must not call back into this outlet.
        const QByteArray note = fits && droppedLines_ > 0 ? dropped_(droppedLines_) : QByteArray();
        // Note and bytes go in together or not at all; otherwise the count stays for a later try.
        if (!fits || !Fits(note.size() + bytes.size())) {
            if (kind == Kind::Line)
                droppedLines_ += std::max<qsizetype>(1, bytes.count('\n'));
            return;
        }
        if (!note.isEmpty())
            Queue(note, Kind::Line);
        droppedLines_ = 0;
        Queue(std::move(bytes), kind);
        if (!std::exchange(started_, true))
            std::thread([this] { Run(); }).detach();
    }
    wake_.notify_one();
}

void LineOutlet::Run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return !queue_.empty(); });
        const Piece next = std::move(queue_.front());
        queue_.pop_front();
        // The piece has left the queue but is not written yet; without this flag Flush would
        // report success too early.
        busy_ = true;
        lock.unlock();
        // A stream that fails (closed, full) takes nothing more: the bytes are let go.
        static_cast<void>(WriteAll(fd_, next.bytes.constData(), std::size_t(next.bytes.size())));
        lock.lock();
        busy_ = false;
        // Subtracted only after the write: while a piece of 60 KiB is stuck, just 4 KiB more fit.
        waitingBytes_ -= next.bytes.size();
        written_.notify_all();
    }
}

bool LineOutlet::Flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (droppedLines_ > 0) {
        const QByteArray note = dropped_(droppedLines_);
        // Full since lines were dropped: a stream that took nothing meanwhile is not waited for.
        if (!Fits(note.size()))
            return false;
        Queue(note, Kind::Line);
        droppedLines_ = 0;
        wake_.notify_one();
    }
    return written_.wait_for(lock, bound, [this] { return queue_.empty() && !busy_; });
}

qint64 LineOutlet::Dropped() const {
    const std::lock_guard lock(mutex_);
    return droppedLines_;
}

} // namespace orvale
