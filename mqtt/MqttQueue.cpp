#include "mqtt/MqttQueue.h"

#include "options/OptionValues.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orvale {

namespace {

// Dropped and confirmed lines are cut off the file's front once they are this much and three
// quarters of it: rarely while a queue drains (it is emptied at its end anyway), so the copy
// does not slow the drain, yet a queue that stays full drops its dead front.
constexpr qint64 CompactionThreshold = 64 * 1024 * 1024;
constexpr int HeadDigits = 20;
// Lines are read this much at a time: one system call per message would slow a drain.
constexpr qint64 ReadAhead = 256 * 1024;
// A delivered file is emptied once it is this big, not after every line.
constexpr qint64 FreshStartSize = 1024 * 1024;

QString SystemReason() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

int OpenFile(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0600);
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

} // namespace

MqttQueue::MqttQueue(const QString& folder, qint64 bound)
    : folder_(folder)
    , bound_(bound) {
    records_.reset(OpenFile(folder + QStringLiteral("/records")));
    if (records_.get() < 0)
        throw UsageError(QStringLiteral("the MQTT queue in %1 cannot be opened: %2")
                             .arg(folder, SystemReason()));
    if (::flock(records_.get(), LOCK_EX | LOCK_NB) != 0)
        throw UsageError(QStringLiteral("the MQTT queue in %1 is in use by another orvale "
                                        "(the same --bench and port)")
                             .arg(folder));
    head_.reset(OpenFile(folder + QStringLiteral("/head")));
    if (head_.get() < 0)
        throw UsageError(QStringLiteral("the MQTT queue in %1 cannot be opened: %2")
                             .arg(folder, SystemReason()));
    Load();
}

MqttQueue::~MqttQueue() = default;

// Lines from the saved head on; a torn last line (a run killed while writing it) is cut off.
void MqttQueue::Load() {
    const QByteArray saved = ReadAt(head_.get(), 0, HeadDigits);
    endOffset_ = ::lseek(records_.get(), 0, SEEK_END);
    headOffset_ = std::clamp<qint64>(saved.trimmed().toLongLong(), 0, endOffset_);
    const QByteArray bytes = ReadAt(records_.get(), headOffset_, endOffset_ - headOffset_);
    qint64 start = 0;
    for (qint64 end; (end = bytes.indexOf('\n', start)) >= 0; start = end + 1)
        entries_.push_back({headOffset_ + start, qint32(end - start)});
    if (headOffset_ + start < endOffset_) {
        endOffset_ = headOffset_ + start;
        if (::ftruncate(records_.get(), endOffset_) != 0)
            error_ = SystemReason();
    }
    while (Size() > bound_)
        DropFront();
    nextSequence_ = Size();
}

bool MqttQueue::Append(const QByteArray& topic, const QByteArray& payload) {
    const QByteArray line = topic + '\t' + payload + '\n';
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
    if (Size() > bound_)
        DropFront();
    return true;
}

void MqttQueue::DropFront() {
    entries_.pop_front();
    if (handed_ > 0)
        --handed_;
    ++dropped_;
    headOffset_ = entries_.empty() ? endOffset_ : entries_.front().offset;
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
        return; // dropped meanwhile, or confirmed twice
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
    if (entries_.empty() && endOffset_ >= FreshStartSize) {
        // Everything delivered: start the file afresh rather than let it grow.
        if (::ftruncate(records_.get(), 0) == 0)
            headOffset_ = endOffset_ = 0;
        readAhead_.clear();
        readAheadOffset_ = 0;
    } else if (headOffset_ >= CompactionThreshold && headOffset_ * 4 >= endOffset_ * 3) {
        Compact();
    }
    const QByteArray text = QByteArray::number(headOffset_).rightJustified(HeadDigits, ' ') + '\n';
    if (!WriteWhole(head_.get(), text.constData(), text.size(), 0))
        error_ = SystemReason();
}

// The queued lines into a new file that replaces the old one at once: a kill at any moment
// leaves either file whole.
void MqttQueue::Compact() {
    const QString path = folder_ + QStringLiteral("/records");
    const QString fresh = path + QStringLiteral(".new");
    QFile::remove(fresh);
    UniqueFd fd(OpenFile(fresh));
    if (fd.get() < 0)
        return;
    const QByteArray live = ReadAt(records_.get(), headOffset_, endOffset_ - headOffset_);
    if (live.size() != endOffset_ - headOffset_ ||
        !WriteWhole(fd.get(), live.constData(), live.size(), 0) ||
        ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        QFile::remove(fresh);
        return;
    }
    // The head goes to 0 first: a kill between the two steps then replays lines twice, never
    // loses one.
    const QByteArray zero = QByteArray::number(0).rightJustified(HeadDigits, ' ') + '\n';
    if (!WriteWhole(head_.get(), zero.constData(), zero.size(), 0) ||
        ::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(fresh);
        return;
    }
    records_ = std::move(fd);
    readAhead_.clear();
    readAheadOffset_ = 0;
    for (Entry& entry : entries_)
        entry.offset -= headOffset_;
    endOffset_ -= headOffset_;
    headOffset_ = 0;
}

} // namespace orvale
