#pragma once

#include "posix/UniqueFd.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <vector>

namespace orvale {

// Far beyond any record (a topic holds at most 64 KiB, a record's JSON a few): a longer line in
// the queue is damage, skipped without being read whole.
inline constexpr qint64 LongestQueueLine = 1024 * 1024;

// Messages waiting for the broker, in order, on disk: an append-only file of
// "topic<TAB>payload<LF>" lines and the offset of the first line not yet taken by the broker.
// A run killed at any point leaves at most its last line torn, and the next run cuts it off.
// A line that is no record is moved to the file "rejected" beside them, and a head that the
// lines do not bear out is mended, so that damage neither stops the queue nor loses a record.
class MqttQueue {
public:
    struct Message {
        qint64 sequence = 0;
        QByteArray topic;
        QByteArray payload;
    };

    // Opens (or creates) the queue in `folder`, locked against a second user. Throws UsageError
    // with the reason when it cannot be opened, read or locked, or a file of it is no regular
    // file.
    MqttQueue(const QString& folder, qint64 bound);
    ~MqttQueue();
    MqttQueue(const MqttQueue&) = delete;
    MqttQueue& operator=(const MqttQueue&) = delete;

    // Adds a message at the end; beyond the bound the oldest one goes. False when the disk
    // refused it (the reason is in Error()).
    [[nodiscard]] bool Append(const QByteArray& topic, const QByteArray& payload);
    // The oldest message not yet handed out, marked as handed; false when there is none.
    [[nodiscard]] bool Take(Message& message);
    // The broker has the message: it leaves the queue once all before it have, and leaves the
    // file at the next Checkpoint(). A run killed before that sends it again: twice, never lost.
    void Confirm(qint64 sequence);
    void Checkpoint();
    // Every handed-out message not confirmed is to be handed out again; one dropped meanwhile
    // is lost.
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
    void Load();
    [[nodiscard]] std::optional<qint64> ReadHead() const;
    [[nodiscard]] qint64 MendHead(std::optional<qint64> saved) const;
    [[nodiscard]] qint64 LineStart(qint64 offset) const;
    void Scan(std::vector<Span>& rejected, qint64& overlong);
    void SetAside(const std::vector<Span>& rejected, qint64 overlong);
    [[nodiscard]] bool KeepAside(const std::vector<Span>& rejected, QString& reason) const;
    void DropFront();
    void SaveHead();
    [[nodiscard]] bool Rewrite(QString& reason);
    [[nodiscard]] qint64 FrontSequence() const { return nextSequence_ - Size(); }

    QString folder_;
    qint64 bound_;
    UniqueFd records_; // the file of lines
    UniqueFd head_;    // the offset of the first line still queued
    qint64 headOffset_ = 0;
    qint64 endOffset_ = 0;
    std::deque<Entry> entries_;
    std::size_t handed_ = 0; // entries from the front handed out
    qint64 nextSequence_ = 0;
    qint64 dropped_ = 0;
    // Dropped while with the client: lost only if the broker does not confirm them.
    std::set<qint64> droppedInFlight_;
    bool headDue_ = false;
    bool headFailureSaid_ = false;
    QByteArray readAhead_; // the file's bytes from readAheadOffset_ on
    qint64 readAheadOffset_ = 0;
    QString error_;
};

} // namespace orvale
