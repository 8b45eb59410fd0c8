#include "mqtt/MqttQueue.h"

#include "diagnostics/Diagnostics.h"
#include "diagnostics/SystemReason.h"
#include "options/ExitCodes.h"
#include "options/OptionValues.h"

#include <QFile>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace {

constexpr int HeadDigits = 20;
constexpr qint64 HeadSize = HeadDigits + 1;
// Lines are read this much at a time: one system call per message would slow a drain.
constexpr qint64 ReadAhead = 256 * 1024;

// Never through a link, never blocking on a FIFO: only a regular file will do.
UniqueFd OpenQueueFile(const QString& path, int flags, QString& reason) {
    UniqueFd fd(::open(QFile::encodeName(path).constData(),
                       O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags, 0600));
    struct stat status {};
    if (fd.get() < 0)
        reason = errno == ELOOP ? QStringLiteral("it is a symbolic link") : SystemReason();
    else if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = QStringLiteral("it is no regular file");
        fd.reset();
    }
    return fd;
}

QByteArray HeadText(qint64 offset) {
    return QByteArray::number(offset).rightJustified(HeadDigits, ' ') + '\n';
}

bool WriteWhole(int fd, const char* bytes, qint64 size, qint64 offset) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, bytes, std::size_t(size), offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= written;
        offset += written;
    }
    return true;
}

QByteArray ReadAt(int fd, qint64 offset, qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(fd, bytes.data() + done, std::size_t(size - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    bytes.truncate(done);
    return bytes;
}

// Bytes [from, to) of one file to `at` of another, a block at a time.
bool CopyRange(int source, qint64 from, qint64 to, int target, qint64 at) {
    for (qint64 offset = from; offset < to; offset += ReadAhead) {
        const QByteArray block = ReadAt(source, offset, std::min(ReadAhead, to - offset));
        if (block.size() != std::min(ReadAhead, to - offset) ||
            !WriteWhole(target, block.constData(), block.size(), at + offset - from))
            return false;
    }
    return true;
}

qint64 FileSize(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_size : -1;
}

bool Rename(const QString& from, const QString& to) {
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Also a link, which is never followed.
bool Exists(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// A file made anew, for this writer alone.
UniqueFd CreateFresh(const QString& path, QString& reason) {
    QFile::remove(path);
    return OpenQueueFile(path, O_EXCL, reason);
}

} // namespace

MqttQueue::MqttQueue(const QString& folder, qint64 bound, QByteArray topicPrefix,
                     QueueUpkeep upkeep)
    : folder_(folder)
    , bound_(bound)
    , topicPrefix_(std::move(topicPrefix))
    , upkeep_(std::move(upkeep)) {
    records_ = OpenOrRefuse(QStringLiteral("records"));
    if (::flock(records_.get(), LOCK_EX | LOCK_NB) != 0)
        throw StartFailure(ExitUsage,
                           QStringLiteral("the MQTT queue in %1 is in use by another orvale "
                                          "(the same --bench and port)")
                               .arg(folder));
    FinishReplacing();
    head_ = OpenOrRefuse(QStringLiteral("head"));
    Load();
}

// New records not yet renamed: the old files stand, the new ones go. Renamed: the new head and
// rejected lines that belong to them take their place.
void MqttQueue::FinishReplacing() const {
    const QString records = PathOf(QStringLiteral("records.new"));
    const QString head = PathOf(QStringLiteral("head.new"));
    const QString rejected = PathOf(QStringLiteral("rejected.new"));
    if (Exists(records)) {
        for (const QString& fresh : {records, head, rejected})
            QFile::remove(fresh);
        return;
    }
    for (const QString& fresh : {head, rejected}) {
        QString kept = fresh;
        kept.chop(4); // ".new"
        if (Exists(fresh) && !Rename(fresh, kept))
            throw StartFailure(ExitUsage,
                               QStringLiteral("the MQTT queue file %1 cannot take the place of "
                                              "%2: %3")
                                   .arg(fresh, kept, SystemReason()));
    }
}

MqttQueue::~MqttQueue() = default;

UniqueFd MqttQueue::OpenOrRefuse(const QString& name) const {
    QString reason;
    UniqueFd fd = OpenQueueFile(PathOf(name), 0, reason);
    if (fd.get() < 0)
        throw StartFailure(ExitUsage, QStringLiteral("the MQTT queue file %1/%2 cannot be used: %3")
                                          .arg(folder_, name, reason));
    return fd;
}

// Lines from the head on, the head mended first where the lines do not bear it out.
void MqttQueue::Load() {
    endOffset_ = FileSize(records_.get());
    if (endOffset_ < 0)
        throw StartFailure(
            ExitUsage,
            QStringLiteral("the MQTT queue in %1 cannot be read: %2").arg(folder_, SystemReason()));
    const std::optional<qint64> saved = ReadHead();
    headOffset_ = MendHead(saved);
    std::vector<Span> rejected;
    qint64 overlong = 0;
    Scan(rejected, overlong);
    if (!rejected.empty() || overlong > 0)
        SetAside(rejected, overlong);
    const qint64 front = entries_.empty() ? endOffset_ : entries_.front().offset;
    if (saved != front) {
        headOffset_ = front;
        SaveHead();
        if (!saved && ::ftruncate(head_.get(), HeadSize) != 0)
            ReportDiagnostic(QStringLiteral("mqtt: the queue's head in %1 cannot be mended: %2")
                                 .arg(folder_, SystemReason()));
    }
    nextSequence_ = Size();
}

// The saved head, or nothing when it cannot be read or is no head; an empty file (a new
// queue) is the start.
std::optional<qint64> MqttQueue::ReadHead() const {
    const qint64 size = FileSize(head_.get());
    if (size == 0)
        return 0;
    if (size != HeadSize)
        return std::nullopt;
    const QByteArray saved = ReadAt(head_.get(), 0, HeadSize);
    bool number = false;
    const qint64 offset = saved.trimmed().toLongLong(&number);
    if (saved.size() != HeadSize || !saved.endsWith('\n') || !number || offset < 0)
        return std::nullopt;
    return offset;
}

// A head the lines do not bear out goes where no record is lost: an unreadable one, or one past
// the end, to the start; one in the middle of a line to that line's start.
qint64 MqttQueue::MendHead(std::optional<qint64> saved) const {
    const QString head = PathOf(QStringLiteral("head"));
    if (!saved) {
        ReportDiagnostic(
            QStringLiteral("mqtt: the queue's head %1 cannot be read; all its records go "
                           "again, some perhaps a second time")
                .arg(head));
        return 0;
    }
    // A run killed while it emptied its delivered file leaves a head past an empty one.
    if (*saved > endOffset_ && endOffset_ > 0)
        ReportDiagnostic(
            QStringLiteral("mqtt: the queue's head %1 points past the end of its records "
                           "(byte %2 of %3); they all go again, some perhaps a second time")
                .arg(head, QString::number(*saved), QString::number(endOffset_)));
    if (*saved > endOffset_)
        return 0;
    const qint64 start = LineStart(*saved);
    if (start != *saved)
        ReportDiagnostic(
            QStringLiteral("mqtt: the queue's head %1 points into the middle of a line "
                           "(byte %2); the queue goes on from that line's start (byte %3)")
                .arg(head, QString::number(*saved), QString::number(start)));
    return start;
}

// The start of the line that holds `offset`. Within a line longer than any record it is a point
// more than LongestQueueLine before `offset`, from which the scan skips that line.
qint64 MqttQueue::LineStart(qint64 offset) const {
    if (offset == 0 || ReadAt(records_.get(), offset - 1, 1) == "\n")
        return offset;
    const qint64 from = std::max<qint64>(0, offset - LongestQueueLine - 1);
    const qsizetype newline = ReadAt(records_.get(), from, offset - from).lastIndexOf('\n');
    return newline < 0 ? from : from + newline + 1;
}

// Entries for the lines from the head on, read a block at a time. A line that is no record is
// noted to be set aside; one longer than any record is counted and never held whole; a torn
// last line (a run killed while writing it) is cut off.
void MqttQueue::Scan(std::vector<Span>& rejected, qint64& overlong) {
    QByteArray carried; // the start of a line that runs on into the next block
    bool tooLong = false;
    qint64 lineStart = headOffset_;
    for (qint64 offset = headOffset_; offset < endOffset_;) {
        const QByteArray block =
            ReadAt(records_.get(), offset, std::min(ReadAhead, endOffset_ - offset));
        if (block.isEmpty())
            throw StartFailure(ExitUsage, QStringLiteral("the MQTT queue in %1 cannot be read: %2")
                                              .arg(folder_, SystemReason()));
        qsizetype from = 0;
        for (qsizetype newline; (newline = block.indexOf('\n', from)) >= 0; from = newline + 1) {
            const qint64 length = offset + newline - lineStart;
            if (tooLong || length > LongestQueueLine) {
                ++overlong;
            } else {
                const QByteArrayView rest(block.constData() + from, newline - from);
                if (!carried.isEmpty())
                    carried += rest;
                if (IsRecord(carried.isEmpty() ? rest : QByteArrayView(carried)))
                    entries_.push_back({lineStart, qint32(length)});
                else
                    rejected.push_back({lineStart, length});
            }
            carried.clear();
            tooLong = false;
            lineStart = offset + newline + 1;
        }
        if (!tooLong) {
            carried.append(block.constData() + from, block.size() - from);
            tooLong = carried.size() > LongestQueueLine;
            if (tooLong)
                carried = QByteArray();
        }
        offset += block.size();
    }
    if (lineStart < endOffset_) {
        endOffset_ = lineStart;
        if (::ftruncate(records_.get(), endOffset_) != 0)
            ReportDiagnostic(
                QStringLiteral("mqtt: the torn last line of the queue in %1 cannot be cut "
                               "off: %2")
                    .arg(folder_, SystemReason()));
    }
}

// What the client would publish on one of the queue's own topics: "topic<TAB>payload" with a
// topic under the prefix that the client takes (UTF-8 as MQTT allows it, no wildcard, at most
// 65 535 bytes). The whole length is checked, so a NUL cannot cut the topic short.
bool MqttQueue::IsRecord(QByteArrayView line) const {
    const qsizetype tab = line.indexOf('\t');
    return tab > topicPrefix_.size() && line.startsWith(topicPrefix_) &&
           mosquitto_validate_utf8(line.data(), int(tab)) == MOSQ_ERR_SUCCESS &&
           mosquitto_pub_topic_check2(line.data(), std::size_t(tab)) == MOSQ_ERR_SUCCESS;
}

// Lines that are no record go to the file "rejected" beside the queue, and the queue is written
// anew without them; where that fails they are only skipped in this run.
void MqttQueue::SetAside(const std::vector<Span>& rejected, qint64 overlong) {
    const QString aside = PathOf(QStringLiteral("rejected"));
    QString reason;
    const bool kept = Rewrite(rejected, reason);
    QStringList what;
    if (!rejected.empty())
        what << QStringLiteral("%1 lines that are no record (no TAB, a topic MQTT refuses, or "
                               "one not under %2), %3")
                    .arg(QString::number(rejected.size()), QString::fromUtf8(topicPrefix_),
                         kept ? QStringLiteral("moved to ") + aside
                              : QStringLiteral("skipped, as they cannot be moved to %1: %2")
                                    .arg(aside, reason));
    if (overlong > 0)
        what << QStringLiteral("%1 lines longer than any record (%2 bytes), dropped unread")
                    .arg(overlong)
                    .arg(LongestQueueLine);
    ReportDiagnostic(QStringLiteral("mqtt: the queue in %1 held %2; the rest go on")
                         .arg(folder_, what.join(QStringLiteral(", and "))));
}

bool MqttQueue::Append(const QByteArray& topic, const QByteArray& payload) {
    const QByteArray line = topic + '\t' + payload + '\n';
    if (line.size() > LongestQueueLine) {
        error_ = QStringLiteral("the record is longer than %1 bytes").arg(LongestQueueLine);
        return false;
    }
    if (!WriteWhole(records_.get(), line.constData(), line.size(), endOffset_)) {
        error_ = SystemReason();
        if (::ftruncate(records_.get(), endOffset_) != 0)
            error_ += QStringLiteral(", and the queue cannot be cut back: ") + SystemReason();
        return false;
    }
    // A line just written usually goes out next: it is kept rather than read back.
    if (readAheadOffset_ + readAhead_.size() == endOffset_ && readAhead_.size() < ReadAhead)
        readAhead_ += line;
    entries_.push_back({endOffset_, qint32(line.size() - 1)});
    endOffset_ += line.size();
    ++nextSequence_;
    return true;
}

void MqttQueue::Trim() {
    if (handed_ > 0 || Size() <= bound_)
        return;
    const qint64 excess = Size() - bound_;
    entries_.erase(entries_.begin(), entries_.begin() + excess);
    dropped_ += excess;
    headOffset_ = entries_.front().offset;
    SaveHead();
}

bool MqttQueue::Take(Message& message) {
    if (handed_ >= entries_.size())
        return false;
    const Entry& entry = entries_[handed_];
    if (entry.offset < readAheadOffset_ ||
        entry.offset + entry.length > readAheadOffset_ + readAhead_.size()) {
        readAhead_ =
            ReadAt(records_.get(), entry.offset, std::max<qint64>(entry.length, ReadAhead));
        readAheadOffset_ = entry.offset;
    }
    const QByteArray line = readAhead_.mid(entry.offset - readAheadOffset_, entry.length);
    const qsizetype tab = line.indexOf('\t');
    message.sequence = FrontSequence() + qint64(handed_);
    message.topic = line.left(tab);
    message.payload = tab < 0 ? QByteArray() : line.mid(tab + 1);
    ++handed_;
    return true;
}

void MqttQueue::Confirm(qint64 sequence) {
    const qint64 index = sequence - FrontSequence();
    if (index < 0 || index >= qint64(handed_))
        return;
    entries_[std::size_t(index)].confirmed = true;
    if (index != 0)
        return;
    while (!entries_.empty() && entries_.front().confirmed) {
        entries_.pop_front();
        --handed_;
    }
    headOffset_ = entries_.empty() ? endOffset_ : entries_.front().offset;
    headDue_ = true;
}

void MqttQueue::Checkpoint() {
    if (std::exchange(headDue_, false))
        SaveHead();
}

void MqttQueue::Rewind() {
    handed_ = 0;
}

void MqttQueue::SaveHead() {
    if (entries_.empty() && endOffset_ > 0) {
        // Everything delivered: the file starts afresh. It is cut before the head is saved, so a
        // kill between the two leaves a head past the end of an empty file, which loses nothing.
        if (::ftruncate(records_.get(), 0) == 0)
            headOffset_ = endOffset_ = 0;
        readAhead_.clear();
        readAheadOffset_ = 0;
    } else if (headOffset_ >= upkeep_.compactionThreshold && headOffset_ * 4 >= endOffset_ * 3) {
        // Rarely while a queue drains (it is emptied at its end anyway), so the copy does not
        // slow the drain, yet a queue that stays full drops its dead front. The head is saved
        // first: a kill before the new file's rename then sends again only what is queued.
        WriteHead();
        QString ignored; // the file is only longer than it needs to be
        (void)Rewrite({}, ignored);
    }
    WriteHead();
}

// One write of the fixed size at the start: a kill leaves the old head or the new one.
void MqttQueue::WriteHead() {
    const QByteArray text = HeadText(headOffset_);
    if (!WriteWhole(head_.get(), text.constData(), text.size(), 0) &&
        !std::exchange(headFailureSaid_, true))
        ReportDiagnostic(
            QStringLiteral("mqtt: the queue's head in %1 cannot be saved: %2; records the "
                           "broker has may go again in the next run")
                .arg(folder_, SystemReason()));
}

// The queued lines into new files that replace the old ones: the records, a head at their
// start, and, with lines to set aside, the file "rejected" with them at its end. The records'
// rename is the step that counts (see FinishReplacing), so a kill at any point sends again at
// most the lines still queued, and sets none aside twice.
bool MqttQueue::Rewrite(const std::vector<Span>& rejected, QString& reason) {
    UniqueFd records;
    UniqueFd head;
    const bool written = WriteNewFiles(rejected, records, head, reason);
    if (written)
        Reached(QueueUpkeep::Step::NewFilesWritten);
    if (!written ||
        !Rename(PathOf(QStringLiteral("records.new")), PathOf(QStringLiteral("records")))) {
        if (reason.isEmpty())
            reason = SystemReason();
        QFile::remove(PathOf(QStringLiteral("records.new")));
        QFile::remove(PathOf(QStringLiteral("head.new")));
        if (!rejected.empty())
            QFile::remove(PathOf(QStringLiteral("rejected.new")));
        return false;
    }
    records_ = std::move(records);
    Reached(QueueUpkeep::Step::RecordsReplaced);
    // Past the records' rename these can only fail with the folder itself; the next start
    // puts whatever is left in place.
    if (!rejected.empty() &&
        Rename(PathOf(QStringLiteral("rejected.new")), PathOf(QStringLiteral("rejected"))))
        Reached(QueueUpkeep::Step::RejectedReplaced);
    if (Rename(PathOf(QStringLiteral("head.new")), PathOf(QStringLiteral("head"))))
        head_ = std::move(head);
    Reached(QueueUpkeep::Step::HeadReset);
    readAhead_.clear();
    readAheadOffset_ = 0;
    qint64 offset = 0;
    for (Entry& entry : entries_) {
        entry.offset = offset;
        offset += entry.length + 1;
    }
    headOffset_ = 0;
    endOffset_ = offset;
    return true;
}

bool MqttQueue::WriteNewFiles(const std::vector<Span>& rejected, UniqueFd& records, UniqueFd& head,
                              QString& reason) const {
    records = CreateFresh(PathOf(QStringLiteral("records.new")), reason);
    if (records.get() < 0 || ::flock(records.get(), LOCK_EX | LOCK_NB) != 0 ||
        !CopyEntries(records.get()))
        return false;
    head = CreateFresh(PathOf(QStringLiteral("head.new")), reason);
    const QByteArray zero = HeadText(0);
    return head.get() >= 0 && WriteWhole(head.get(), zero.constData(), zero.size(), 0) &&
           (rejected.empty() || WriteRejected(rejected));
}

// Lines that lie one after the other are copied as one.
bool MqttQueue::CopyEntries(int target) const {
    qint64 written = 0;
    for (std::size_t next = 0; next < entries_.size();) {
        const qint64 from = entries_[next].offset;
        qint64 to = from;
        for (; next < entries_.size() && entries_[next].offset == to; ++next)
            to += entries_[next].length + 1;
        if (!CopyRange(records_.get(), from, to, target, written))
            return false;
        written += to - from;
    }
    return true;
}

// The lines set aside so far, then these.
bool MqttQueue::WriteRejected(const std::vector<Span>& rejected) const {
    QString reason;
    const UniqueFd old = OpenQueueFile(PathOf(QStringLiteral("rejected")), 0, reason);
    const UniqueFd fresh = CreateFresh(PathOf(QStringLiteral("rejected.new")), reason);
    qint64 at = old.get() < 0 ? -1 : FileSize(old.get());
    if (at < 0 || fresh.get() < 0 || !CopyRange(old.get(), 0, at, fresh.get(), 0))
        return false;
    for (const Span& line : rejected) {
        if (!CopyRange(records_.get(), line.offset, line.offset + line.length + 1, fresh.get(), at))
            return false;
        at += line.length + 1;
    }
    return true;
}

void MqttQueue::Reached(QueueUpkeep::Step step) const {
    if (upkeep_.betweenSteps)
        upkeep_.betweenSteps(step);
}

} // namespace orvale
