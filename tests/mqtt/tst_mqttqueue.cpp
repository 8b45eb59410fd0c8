// The MQTT queue on disk without a broker: its compaction with a small threshold, a kill between
// the steps of its upkeep (the test's probe throws where a kill may fall, leaving the files as
// a kill would), and its bound.

#include "mqtt/MqttQueue.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace orvale;

namespace {

const QByteArray Prefix = "orvale/lab/";
const QByteArray Topic = "orvale/lab/COM3/7";
constexpr int Lines = 100;
// Some 30 bytes a line: the file's front is cut once 75 of the 100 lines are confirmed.
constexpr qint64 SmallThreshold = 1000;

struct Killed {};

using Step = QueueUpkeep::Step;

QByteArray Payload(int index) {
    return "record " + QByteArray::number(index).rightJustified(4, '0');
}

QList<QByteArray> Payloads(int from, int to) {
    QList<QByteArray> payloads;
    for (int index = from; index < to; ++index)
        payloads << Payload(index);
    return payloads;
}

QByteArray QueueLine(const QByteArray& payload) {
    return Topic + '\t' + payload + '\n';
}

QByteArray HeadText(qint64 offset) {
    return QByteArray::number(offset).rightJustified(20, ' ') + '\n';
}

QueueUpkeep KillAt(std::optional<Step> step) {
    QueueUpkeep upkeep;
    upkeep.compactionThreshold = SmallThreshold;
    if (step)
        upkeep.betweenSteps = [at = *step](Step reached) {
            if (reached == at)
                throw Killed{};
        };
    return upkeep;
}

// Takes and confirms one message at a time, each confirmation saved; the index of the one whose
// saving was killed, or nothing.
std::optional<int> Deliver(MqttQueue& queue, int count) {
    for (int index = 0; index < count; ++index) {
        MqttQueue::Message message;
        if (!queue.Take(message))
            return std::nullopt;
        queue.Confirm(message.sequence);
        try {
            queue.Checkpoint();
        } catch (const Killed&) {
            return index;
        }
    }
    return std::nullopt;
}

QList<QByteArray> TakeAll(MqttQueue& queue) {
    QList<QByteArray> payloads;
    MqttQueue::Message message;
    while (queue.Take(message)) {
        if (message.topic != Topic)
            return {"wrong topic " + message.topic};
        payloads << message.payload;
    }
    return payloads;
}

QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

} // namespace

class TestMqttQueue : public QObject {
    Q_OBJECT

private slots:
    void init();

    void compactionKeepsWhatIsQueued();
    void killDuringUpkeepSendsOnlyWhatWasQueued_data();
    void killDuringUpkeepSendsOnlyWhatWasQueued();
    void boundDropsOnlyWhenTrimmed();

private:
    [[nodiscard]] QString PathOf(const QString& name) const { return folder_->filePath(name); }
    [[nodiscard]] QStringList Leftovers() const {
        return QDir(folder_->path()).entryList({"*.new"}, QDir::Files | QDir::System);
    }

    std::unique_ptr<QTemporaryDir> folder_;
};

void TestMqttQueue::init() {
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
}

// The file's confirmed front is cut off while the queue goes on, and what is queued stays in
// order, across a restart too.
void TestMqttQueue::compactionKeepsWhatIsQueued() {
    {
        MqttQueue queue(folder_->path(), Lines * 2, Prefix, KillAt(std::nullopt));
        for (const QByteArray& payload : Payloads(0, Lines))
            QVERIFY(queue.Append(Topic, payload));
        QCOMPARE(Deliver(queue, 80), std::nullopt);
        QCOMPARE(FileBytes(PathOf("records")).size(), 25 * QueueLine(Payload(0)).size());
        for (const QByteArray& payload : Payloads(Lines, Lines + 5))
            QVERIFY(queue.Append(Topic, payload));
        QCOMPARE(Deliver(queue, 10), std::nullopt);
        QCOMPARE(queue.Size(), 15);
    }
    MqttQueue reopened(folder_->path(), Lines * 2, Prefix);
    QCOMPARE(TakeAll(reopened), Payloads(90, Lines + 5));
    QCOMPARE(Leftovers(), QStringList());
}

// A kill at each step of cutting the front (confirming one record too many) and of moving a
// line aside at the start (of a queue whose head is past a delivered front).
void TestMqttQueue::killDuringUpkeepSendsOnlyWhatWasQueued_data() {
    QTest::addColumn<bool>("compaction");
    QTest::addColumn<Step>("step");
    for (const auto& [name, step] : {std::pair("new files written", Step::NewFilesWritten),
                                     std::pair("records replaced", Step::RecordsReplaced),
                                     std::pair("rejected replaced", Step::RejectedReplaced),
                                     std::pair("head reset", Step::HeadReset)}) {
        if (step != Step::RejectedReplaced)
            QTest::addRow("compaction, kill after %s", name) << true << step;
        QTest::addRow("setting aside, kill after %s", name) << false << step;
    }
}

void TestMqttQueue::killDuringUpkeepSendsOnlyWhatWasQueued() {
    QFETCH(bool, compaction);
    QFETCH(Step, step);
    const QByteArray bad = "orvale/elsewhere/COM3/7\tanother bench's line\n";
    QList<QByteArray> queued;
    if (compaction) {
        MqttQueue queue(folder_->path(), Lines, Prefix, KillAt(step));
        for (const QByteArray& payload : Payloads(0, Lines))
            QVERIFY(queue.Append(Topic, payload));
        const std::optional<int> killed = Deliver(queue, Lines);
        QVERIFY(killed);
        queued = Payloads(*killed + 1, Lines);
    } else {
        QByteArray records;
        for (const QByteArray& payload : Payloads(0, 50))
            records += QueueLine(payload);
        const qint64 head = records.size();
        for (const QByteArray& payload : Payloads(50, 55))
            records += QueueLine(payload);
        records += bad;
        for (const QByteArray& payload : Payloads(55, 60))
            records += QueueLine(payload);
        QVERIFY(WriteFile(PathOf("records"), records));
        QVERIFY(WriteFile(PathOf("head"), HeadText(head)));
        QVERIFY_THROWS_EXCEPTION(Killed, MqttQueue(folder_->path(), Lines, Prefix, KillAt(step)));
        queued = Payloads(50, 60);
    }
    MqttQueue reopened(folder_->path(), Lines, Prefix);
    QCOMPARE(TakeAll(reopened), queued);
    QCOMPARE(Leftovers(), QStringList());
    QCOMPARE(FileBytes(PathOf("rejected")), compaction ? QByteArray() : bad);
}

// A backlog larger than the bound is kept at the start; trimmed, the oldest go, counted.
void TestMqttQueue::boundDropsOnlyWhenTrimmed() {
    {
        MqttQueue queue(folder_->path(), Lines, Prefix);
        for (const QByteArray& payload : Payloads(0, Lines + 20))
            QVERIFY(queue.Append(Topic, payload));
        QCOMPARE(queue.Size(), Lines + 20);
    }
    MqttQueue queue(folder_->path(), Lines, Prefix);
    QCOMPARE(queue.Size(), Lines + 20);
    QCOMPARE(queue.Dropped(), 0);
    queue.Trim();
    QCOMPARE(queue.Dropped(), 20);
    QCOMPARE(TakeAll(queue), Payloads(20, Lines + 20));
}

QTEST_GUILESS_MAIN(TestMqttQueue)
#include "tst_mqttqueue.moc"
