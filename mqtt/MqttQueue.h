#pragma once

#include "posix/UniqueFd.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace orvale {

// Far beyond any record (a topic holds at most 64 KiB, a record's JSON a few): a longer line in
// the queue is damage, skipped without being read whole.
inline constexpr qint64 LongestQueueLine = 1024 * 1024;

// How the queue keeps its file short: dropped and confirmed lines are cut off the file's front
// once they are `compactionThreshold` bytes and three quarters of it, and a line that is no
// record is moved aside. Both write new files that replace the old ones; `betweenSteps`, when
// set, is called at each point where a kill may fall (for tests).
struct QueueUpkeep {
    enum class Step { NewFilesWritten, RecordsReplaced, RejectedReplaced, HeadReset };
    qint64 compactionThreshold = 64 * 1024 * 1024;
    std::function<void(Step)> betweenSteps;
};

// Messages waiting for the broker, in order, on disk: an append-only file of
// "topic<TAB>payload<LF>" lines and the offset of the first line not yet taken by the broker.
// A run killed at any point leaves at most its last line torn, and the next run cuts it off.
// Only lines on the queue's own topics (those starting with its topic prefix) are records; any
// other line is moved to the file "rejected" beside them, and a head that the lines do not bear
// out is mended, so that damage neither stops the queue nor loses a record.
// Files are replaced as new ones written beside ("records.new", "head.new", "rejected.new") and
// renamed, the records first: a run killed before that rename leaves the old files, one killed
// after it the new records, whose head and rejected lines the next start puts in place.
class MqttQueue {
public:
    struct Message {
        qint64 sequence = 0;
        QByteArray topic;
        QByteArray payload;
    };

    // Opens (or creates) the queue in `folder`, locked against a second user, and finishes or
    // undoes what a killed run left of replacing its files. Throws UsageError with the reason
    // when it cannot be opened, read or locked, or a file of it is no regular file.
    MqttQueue(const QString& folder, qint64 bound, QByteArray topicPrefix, QueueUpkeep upkeep = {});
    ~MqttQueue();
    MqttQueue(const MqttQueue&) = delete;
    MqttQueue& operator=(const MqttQueue&) = delete;

    // Adds a message at the end. False when the disk refused it (the reason is in Error()).
    [[nodiscard]] bool Append(const QByteArray& topic, const QByteArray& payload);
    // Drops the oldest messages beyond the bound, counted in Dropped(). The bound holds only
    // while the messages cannot go out: called while none is handed out, with no broker.
    void Trim();
    // The oldest message not yet handed out, marked as handed; false when there is none.
    [[nodiscard]] bool Take(Message& message);
    // The broker has the message: it leaves the queue once all before it have, and leaves the
    // file at the next Checkpoint(). A run killed before that sends it again: twice, never lost.
    void Confirm(qint64 sequence);
    void Checkpoint();
    // Every handed-out message not confirmed is to be handed out again.
    void Rewind();

    [[nodiscard]] qint64 Size() const { return qint64(entries_.size()); }
    [[nodiscard]] bool AllHandedOut() const { return handed_ == entries_.size(); }
    [[nodiscard]] qint64 Dropped() const { return dropped_; }
    [[nodiscard]] QString Error() const { return error_; }

private:
    struct Entry {
        qint64 offset;
        qint32 length; // without the line's end
        bool confirmed = false;
    };
    struct Span {
        qint64 offset;
        qint64 length; // without the line's end
    };

    [[nodiscard]] UniqueFd OpenOrRefuse(const QString& name) const;
    [[nodiscard]] QString PathOf(const QString& name) const { return folder_ + u'/' + name; }
    void FinishReplacing() const;
    void Load();
    [[nodiscard]] std::optional<qint64> ReadHead() const;
    [[nodiscard]] qint64 MendHead(std::optional<qint64> saved) const;
    [[nodiscard]] qint64 LineStart(qint64 offset) const;
    void Scan(std::vector<Span>& rejected, qint64& overlong);
    [[nodiscard]] bool IsRecord(QByteArrayView line) const;
    void SetAside(const std::vector<Span>& rejected, qint64 overlong);
    void SaveHead();
    void WriteHead();
    [[nodiscard]] bool Rewrite(const std::vector<Span>& rejected, QString& reason);
    [[nodiscard]] bool WriteNewFiles(const std::vector<Span>& rejected, UniqueFd& records,
                                     UniqueFd& head, QString& reason) const;
    [[nodiscard]] bool CopyEntries(int target) const;
    [[nodiscard]] bool WriteRejected(const std::vector<Span>& rejected) const;
    void Reached(QueueUpkeep::Step step) const;
    [[nodiscard]] qint64 FrontSequence() const { return nextSequence_ - Size(); }

    QString folder_;
    qint64 bound_;
    QByteArray topicPrefix_;
    QueueUpkeep upkeep_;
    UniqueFd records_; // the file of lines
    UniqueFd head_;    // the offset of the first line still queued
    qint64 headOffset_ = 0;
    qint64 endOffset_ = 0;
    std::deque<Entry> entries_;
    std::size_t handed_ = 0; // entries from the front handed out
    qint64 nextSequence_ = 0;
    qint64 dropped_ = 0;
    bool headDue_ = false;
    bool headFailureSaid_ = false;
    QByteArray readAhead_; // the file's bytes from readAheadOffset_ on
    qint64 readAheadOffset_ = 0;
    QString error_;
};

} // namespace orvale
