// The serial component against bytes that come the way a real line carries them: one at a time at
// 19200 baud, with the line dropping right after a reply, and with signals landing on its threads.

#include "link/SerialComm.h"
#include "testing/LinePacedSender.h"
#include "testing/SensorTerminal.h"
#include "testing/Waiting.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <numeric>
#include <thread>

#include <unistd.h>

using namespace orvale;

using namespace std::chrono_literals;
using orvale::LinePiece;

namespace {

using Clock = std::chrono::steady_clock;

// A sender woken later than this could have left a gap near the 25 ms of quiet that end a
// delivery; its run says nothing about the component and is tried again.
constexpr auto SenderDelayLimit = 10ms;
constexpr int Attempts = 5;
constexpr std::chrono::milliseconds QuietGap{TSerialComm::DefaultReadInterval};
// Fewer signals landing on the component's threads while they work would prove nothing.
constexpr int SignalsWanted = 20;

QByteArray Pattern(qsizetype size, int seed = 0) {
    QByteArray bytes;
    for (qsizetype i = 0; i < size; ++i)
        bytes.append(char((i + seed) % 251));
    return bytes;
}

QList<LinePiece> Pieces(const QList<int>& sizes, int pauseMs) {
    QList<LinePiece> pieces;
    for (const int size : sizes)
        pieces.append({pieces.isEmpty() ? 0ms : std::chrono::milliseconds(pauseMs),
                       Pattern(size, int(pieces.size()))});
    return pieces;
}

QByteArray Joined(const QList<LinePiece>& pieces) {
    QByteArray bytes;
    for (const LinePiece& piece : pieces)
        bytes += piece.bytes;
    return bytes;
}

// What the component handed to this thread, in the order it came.
struct LineEvents {
    QList<QByteArray> deliveries;
    QStringList order; // "bytes" and "hang-up"

    void Attach(TSerialComm& comm) {
        comm.OnReceiveData = [this](TSerialComm*, const std::uint8_t* buffer,
                                    std::uint16_t length) {
            deliveries.append(QByteArray(reinterpret_cast<const char*>(buffer), length));
            order.append(QStringLiteral("bytes"));
        };
        comm.OnRequestHangup = [this](TSerialComm*) {
            order.append(QStringLiteral("hang-up"));
        };
    }

    QByteArray Received() const {
        return std::accumulate(deliveries.begin(), deliveries.end(), QByteArray());
    }
    QList<int> Sizes() const {
        QList<int> sizes;
        for (const QByteArray& delivery : deliveries)
            sizes.append(int(delivery.size()));
        return sizes;
    }
    qsizetype Hangups() const { return order.count(QStringLiteral("hang-up")); }
};

// What the given threads have read so far, from any descriptor.
qint64 BytesReadBy(const QSet<pid_t>& threads) {
    qint64 total = 0;
    for (const pid_t thread : threads) {
        QFile io(QStringLiteral("/proc/self/task/%1/io").arg(thread));
        if (!io.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray text = io.readAll();
        const qsizetype start = text.indexOf("rchar: ") + 7;
        total += text.mid(start, text.indexOf('\n', start) - start).toLongLong();
    }
    return total;
}

// How long the thread has run on a CPU, in all; -1 where the host does not tell.
std::chrono::microseconds RunTime(pid_t thread) {
    QFile stats(QStringLiteral("/proc/self/task/%1/schedstat").arg(thread));
    if (!stats.open(QIODevice::ReadOnly))
        return std::chrono::microseconds(-1);
    bool read = false;
    const qint64 nanoseconds = stats.readAll().split(' ').value(0).toLongLong(&read);
    return std::chrono::microseconds(read ? nanoseconds / 1000 : -1);
}

// Whether the thread sleeps, as in a wait that a signal or an event ends, rather than running,
// waiting for a CPU or held in the kernel.
bool Sleeps(pid_t thread) {
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(thread));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) == "S";
}

QString ThreadName(pid_t thread) {
    QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(thread));
    return name.open(QIODevice::ReadOnly) ? QString::fromUtf8(name.readAll().trimmed()) : QString();
}

std::atomic<int> signalsHandled{0};

void CountSignal(int) {
    ++signalsHandled;
}

// Sends SIGUSR2 to each of the given threads every 200 µs while it lives.
class Signaller {
public:
    explicit Signaller(const QSet<pid_t>& threads)
        : thread_([this, threads] {
            while (!stop_) {
                for (const pid_t thread : threads)
                    ::tgkill(::getpid(), thread, SIGUSR2);
                std::this_thread::sleep_for(200us);
            }
        }) {}
    ~Signaller() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

class TestLineTiming : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void deliveriesFollowTheLine_data();
    void deliveriesFollowTheLine();
    void bytesBeforeHangupArriveFirst_data();
    void bytesBeforeHangupArriveFirst();
    void signalsWhileReceivingLoseNothing();
    void signalsWhileSendingLoseNothing();

private:
    void OpenLine();
    enum class Paced { Sent, Lost, TooBusy };
    // Sends the pieces at line pace until the machine let the sender keep its pace and the
    // receiving thread keep up with the line in every pause, and waits for every byte.
    Paced SendPaced(const QList<LinePiece>& pieces);
    // Why the receiving thread could not have seen the quiet of some pause, if it could not.
    QString KeptFromThePauses(const QList<LinePiece>& pieces, qint64 readBefore) const;
    // The line still carries both ways.
    void CheckLineWorks();

    std::unique_ptr<SensorTerminal> sensor_;
    std::unique_ptr<TSerialComm> comm_;
    std::unique_ptr<LineEvents> events_;
    QSet<pid_t> componentThreads_;
    pid_t receivingThread_ = 0;
    // The receiving thread in each pause, the quiet gap before the next piece and at its start.
    struct PauseLook {
        qint64 bytesRead = -1;
        std::chrono::microseconds ranBefore{-1};
        std::chrono::microseconds ranAtEnd{-1};
        bool sleepsAtEnd = true;
    };
    QMap<qsizetype, PauseLook> pauseLooks_;
};

void TestLineTiming::initTestCase() {
    // Without SA_RESTART, as many programs install their handlers: an interrupted call fails
    // with EINTR instead of going on.
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    QCOMPARE(::sigaction(SIGUSR2, &action, nullptr), 0);
}

void TestLineTiming::init() {
    OpenLine();
}

void TestLineTiming::cleanup() {
    comm_.reset();
    sensor_.reset();
    events_.reset();
}

void TestLineTiming::OpenLine() {
    cleanup();
    sensor_ = std::make_unique<SensorTerminal>();
    QVERIFY(sensor_->IsValid());
    comm_ = std::make_unique<TSerialComm>();
    events_ = std::make_unique<LineEvents>();
    events_->Attach(*comm_);
    comm_->CommPort = sensor_->SlavePath();
    const QSet<pid_t> before = ThreadsOfThisProcess();
    QVERIFY(comm_->OpenPort());
    componentThreads_ = ThreadsOfThisProcess() - before;
    QCOMPARE(componentThreads_.size(), 2); // receiving and sending
    // Named by the thread itself once it runs.
    receivingThread_ = 0;
    QVERIFY(orvale::WaitUntil([&] {
        for (const pid_t thread : componentThreads_) {
            if (ThreadName(thread) == QStringLiteral("orvale-receive"))
                receivingThread_ = thread;
        }
        return receivingThread_ != 0;
    }));
}

TestLineTiming::Paced TestLineTiming::SendPaced(const QList<LinePiece>& pieces) {
    orvale::LinePacedSender sender(*sensor_);
    sender.LookInPauses({QuietGap, 0ms}, [this](qsizetype piece, std::chrono::milliseconds lead) {
        PauseLook& look = pauseLooks_[piece];
        if (lead > 0ms) {
            look.bytesRead = BytesReadBy({receivingThread_});
            look.ranBefore = RunTime(receivingThread_);
        } else {
            look.ranAtEnd = RunTime(receivingThread_);
            look.sleepsAtEnd = Sleeps(receivingThread_);
        }
    });
    const QByteArray all = Joined(pieces);
    for (int attempt = 1; attempt <= Attempts; ++attempt) {
        events_->deliveries.clear();
        events_->order.clear();
        pauseLooks_.clear();
        const qint64 readBefore = BytesReadBy({receivingThread_});
        if (!sender.Send(pieces))
            return Paced::Lost;
        const bool ended = orvale::WaitUntil(
            [&] { return events_->Received().size() >= all.size() || events_->Hangups() > 0; });
        if (!ended || events_->Hangups() > 0)
            return Paced::Lost;
        if (sender.LargestDelay() >= SenderDelayLimit) {
            qInfo() << "attempt" << attempt << ": the sender was" << sender.LargestDelay().count()
                    << "µs late";
            continue;
        }
        const QString kept = KeptFromThePauses(pieces, readBefore);
        if (kept.isEmpty())
            return Paced::Sent;
        qInfo() << "attempt" << attempt << ":" << kept;
    }
    return Paced::TooBusy;
}

// A delivery ends once the receiving thread has read the last byte before a pause and runs again
// after the quiet gap. It could not have ended when that byte was still unread with less than the
// gap left, nor when the thread, awake, did not run at all in the last gap of the pause.
QString TestLineTiming::KeptFromThePauses(const QList<LinePiece>& pieces, qint64 readBefore) const {
    qint64 sentBefore = 0;
    for (qsizetype piece = 0; piece < pieces.size(); ++piece) {
        const auto look = pauseLooks_.constFind(piece);
        if (look != pauseLooks_.cend()) {
            if (look->bytesRead >= 0 && look->bytesRead - readBefore < sentBefore)
                return QStringLiteral("the receiving thread had read %1 of the %2 bytes before "
                                      "pause %3 with less than the quiet gap left")
                    .arg(look->bytesRead - readBefore)
                    .arg(sentBefore)
                    .arg(piece);
            if (look->ranBefore.count() >= 0 && look->ranAtEnd == look->ranBefore &&
                !look->sleepsAtEnd)
                return QStringLiteral("the receiving thread, awake, did not run in the last "
                                      "quiet gap of pause %1")
                    .arg(piece);
        }
        sentBefore += pieces[piece].bytes.size();
    }
    return {};
}

void TestLineTiming::CheckLineWorks() {
    const QByteArray request = QByteArray::fromHex("B5030025");
    QVERIFY(comm_->WriteData(request.constData(), std::uint16_t(request.size())));
    QCOMPARE(sensor_->Receive(request.size()), request);
    events_->deliveries.clear();
    const QByteArray answer = QByteArray::fromHex("B501038501020307");
    QVERIFY(sensor_->Send(answer));
    QVERIFY(orvale::WaitUntil([&] { return !events_->deliveries.isEmpty(); }));
    QCOMPARE(events_->deliveries, QList{answer});
    QCOMPARE(events_->Hangups(), 0);
}

void TestLineTiming::deliveriesFollowTheLine_data() {
    QTest::addColumn<QList<int>>("pieceSizes");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QList<int>>("deliverySizes");

    // At line pace 60 bytes take 31 ms and 200 take 104 ms: longer than the quiet gap.
    QTest::newRow("8 bytes, one delivery") << QList{8} << 0 << QList{8};
    QTest::newRow("30 bytes, one delivery") << QList{30} << 0 << QList{30};
    QTest::newRow("60 bytes, one delivery") << QList{60} << 0 << QList{60};
    QTest::newRow("200 bytes, one delivery") << QList{200} << 0 << QList{200};
    QTest::newRow("pieces 10 ms apart, one delivery") << QList{20, 20, 20} << 10 << QList{60};
    QTest::newRow("a 100 ms pause splits") << QList{8, 8} << 100 << QList{8, 8};
    QTest::newRow("a 100 ms pause splits long replies") << QList{60, 200} << 100 << QList{60, 200};
}

void TestLineTiming::deliveriesFollowTheLine() {
    QFETCH(QList<int>, pieceSizes);
    QFETCH(int, pauseMs);
    QFETCH(QList<int>, deliverySizes);

    const QList<LinePiece> pieces = Pieces(pieceSizes, pauseMs);
    const Paced paced = SendPaced(pieces);
    if (paced == Paced::TooBusy)
        QSKIP("the machine kept the sender or the receiving thread from the line's pace at every "
              "attempt");
    QVERIFY2(paced == Paced::Sent, qPrintable(QStringLiteral("bytes lost: %1 of %2 arrived")
                                                  .arg(events_->Received().size())
                                                  .arg(Joined(pieces).size())));
    QCOMPARE(events_->Sizes(), deliverySizes);
    QCOMPARE(events_->Received(), Joined(pieces));
    QCOMPARE(events_->Hangups(), 0);
}

void TestLineTiming::bytesBeforeHangupArriveFirst_data() {
    QTest::addColumn<int>("size");

    QTest::newRow("8 bytes") << 8;
    QTest::newRow("60 bytes") << 60;
    QTest::newRow("200 bytes") << 200;
}

void TestLineTiming::bytesBeforeHangupArriveFirst() {
    QFETCH(int, size);

    // A pseudo-terminal's hang-up discards what nobody has read yet, so the line drops once the
    // component's threads have read the last byte, and well within the 25 ms of quiet after it.
    const QByteArray reply = Pattern(size);
    bool droppedInTime = false;
    for (int attempt = 1; attempt <= Attempts && !droppedInTime; ++attempt) {
        OpenLine();
        if (QTest::currentTestFailed())
            return;
        const qint64 readBefore = BytesReadBy(componentThreads_);
        orvale::LinePacedSender sender(*sensor_);
        QVERIFY(sender.Send(reply));
        const auto lastByte = Clock::now();
        bool allRead = false;
        while (!allRead && Clock::now() - lastByte < SenderDelayLimit)
            allRead = BytesReadBy(componentThreads_) - readBefore == reply.size();
        sensor_->Unplug();
        droppedInTime = allRead && Clock::now() - lastByte < QuietGap - 5ms;
        if (!droppedInTime)
            qInfo() << "attempt" << attempt << ": the line dropped too late to count";
    }
    if (!droppedInTime)
        QSKIP("the machine was too busy to drop the line within the quiet gap at every attempt");
    QVERIFY(orvale::WaitUntil([&] { return events_->Hangups() > 0; }));
    QCOMPARE(events_->Received(), reply);
    QCOMPARE(events_->order.last(), QStringLiteral("hang-up"));
    QCOMPARE(events_->Hangups(), 1);
}

void TestLineTiming::signalsWhileReceivingLoseNothing() {
    const int signalsBefore = signalsHandled;
    const QList<LinePiece> pieces = Pieces({60, 60, 8}, 100);
    Paced paced = Paced::Lost;
    {
        Signaller signaller(componentThreads_);
        paced = SendPaced(pieces);
    }
    if (paced == Paced::TooBusy)
        QSKIP("the machine kept the sender or the receiving thread from the line's pace at every "
              "attempt");
    QVERIFY2(paced == Paced::Sent, qPrintable(QStringLiteral("bytes lost: %1 of %2 arrived, %3")
                                                  .arg(events_->Received().size())
                                                  .arg(Joined(pieces).size())
                                                  .arg(events_->order.join(", "))));
    QCOMPARE(events_->Sizes(), QList({60, 60, 8}));
    QCOMPARE(events_->Received(), Joined(pieces));
    CheckLineWorks();
    if (signalsHandled - signalsBefore < SignalsWanted)
        QSKIP(qPrintable(QStringLiteral("the machine let only %1 signals land while receiving")
                             .arg(signalsHandled - signalsBefore)));
}

void TestLineTiming::signalsWhileSendingLoseNothing() {
    // Far more than the pseudo-terminal holds, read in small sips: the sending thread spends
    // most of its time waiting for room on the line. On a busy machine the signalling thread runs
    // less often, so more frames follow until enough signals have landed meanwhile.
    constexpr int FramesAtOnce = 128;
    constexpr int MostFrames = 8 * FramesAtOnce;
    const int signalsBefore = signalsHandled;
    const auto enoughSignals = [&] {
        return signalsHandled - signalsBefore >= SignalsWanted;
    };
    QByteArray expected;
    QByteArray received;
    int framesQueued = 0;
    Clock::duration longestUndrained{}; // between two drains of the line
    {
        Signaller signaller(componentThreads_);
        const auto deadline = Clock::now() + orvale::Patience;
        auto lastDrain = Clock::now();
        const auto wantMore = [&] {
            return framesQueued < MostFrames && (framesQueued < FramesAtOnce || !enoughSignals());
        };
        while (events_->Hangups() == 0 && Clock::now() < deadline &&
               (wantMore() || received.size() < expected.size())) {
            while (wantMore() && expected.size() - received.size() <
                                     FramesAtOnce * qsizetype(TSerialComm::DeliveryCapacity)) {
                const QByteArray frame =
                    Pattern(qsizetype(TSerialComm::DeliveryCapacity), framesQueued++);
                QVERIFY(comm_->WriteData(frame.constData(), std::uint16_t(frame.size())));
                expected += frame;
            }
            std::this_thread::sleep_for(2ms);
            received += sensor_->ReceiveAvailable();
            longestUndrained = std::max(longestUndrained, Clock::now() - lastDrain);
            lastDrain = Clock::now();
            QCoreApplication::processEvents();
        }
    }
    // The sending thread rightly gives up a write that finds no room for 100 ms.
    if (events_->Hangups() > 0 && longestUndrained >= 50ms)
        QSKIP(qPrintable(
            QStringLiteral("the machine kept this test from draining the line for %1 ms")
                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(longestUndrained)
                         .count())));
    QVERIFY2(events_->order.isEmpty(), qPrintable(events_->order.join(", ")));
    QCOMPARE(received.size(), expected.size());
    QVERIFY(received == expected);
    CheckLineWorks();
    if (!enoughSignals())
        QSKIP(qPrintable(QStringLiteral("the machine let only %1 signals land in %2 frames")
                             .arg(signalsHandled - signalsBefore)
                             .arg(framesQueued)));
}

QTEST_MAIN(TestLineTiming)
#include "tst_linetiming.moc"
