/*
 * Drives TSerialComm against pseudo-terminals that play the sensor. Each test gets two new
 * terminals, mapped to COM1 and COM2, and a new component whose events go to a recorder. An open
 * starts two threads, which post deliveries and hangups to the test's thread; tests either let
 * events run and wait, or hold them back to look at what is queued. Other tests plant lock files,
 * locks and terminal flags of other programs and compare what CheckPort, the open and the reported
 * lines say. Changes to the environment or to process limits are undone for the tests that follow.
 */
#include "diagnostics/Diagnostics.h"
#include "link/Connection.h"
#include "link/PortCheck.h"
#include "link/PortLock.h"
#include "link/SerialComm.h"
#include "testing/AsNobody.h"
#include "testing/FileHelpers.h"
#include "testing/FloodingWriter.h"
#include "testing/SensorTerminal.h"
#include "testing/TemporaryPortMap.h"
#include "testing/TerminalSettings.h"
#include "testing/Waiting.h"
#include "tests/link/Recorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace orvale;

using namespace std::chrono_literals;

namespace {

const QString OpenFailed = QStringLiteral("Ошибка открытия порта");
const QString NotCharacterDevice = QStringLiteral("Неверный указатель. ");

using orvale::PortState;

// A window may take a hundred milliseconds and more to show a full delivery: more than eight of
// them at once hold its one-second tick up.
constexpr std::size_t MostBytesInOnePass = 8 * TSerialComm::DeliveryCapacity;

// Sent last, after quiet far longer than the 25 ms that end a delivery: a delivery of its own,
// and once it has come, nothing sent before it is still on its way.
const QByteArray Marker = "marker";
constexpr auto MarkerPause = 200ms;

// A pause this much longer than asked could cross the quiet that ends a delivery: such a run
// says nothing about the component and is tried again.
constexpr auto SenderLateLimit = 10ms;
constexpr int PausedAttempts = 5;

// Contains the bytes a terminal may treat as special, such as 0x00, 0x0A, 0x0D, 0x11 and 0x13, so
// a line that is not fully raw shows up as a changed or missing byte.
QByteArray AllByteValues() {
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}

// The period 251 is prime and does not line up with blocks of 2048 or 4096 bytes: the byte at
// position 2048 is 40 and not 0 again. A lost, doubled or swapped block therefore changes the
// result.
QByteArray Pattern(qsizetype size) {
    QByteArray bytes;
    for (qsizetype i = 0; i < size; ++i)
        bytes.append(char(i % 251));
    return bytes;
}

int OpenDescriptorCount() {
    return int(QDir("/proc/self/fd").entryList(QDir::Files).size());
}

// The pid is padded with blanks to ten characters and followed by a line break: 4321 becomes six
// blanks, 4321 and LF, 11 bytes in all.
QByteArray MinicomLockText(qint64 pid) {
    return QByteArray::number(pid).rightJustified(10, ' ') + '\n';
}

// A file that cannot be opened gives the text (no file), which tells it apart from an empty one;
// tests compare with that text to see that a lock file is gone.
QByteArray FileContents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(no file)");
}

// The pid of a process that has ended.
qint64 PidOfEndedProcess() {
    QProcess process;
    process.start("true", QStringList());
    if (!process.waitForStarted())
        return -1;
    // The pid is read before the wait, as QProcess reports 0 once the process has ended. The wait
    // also reaps the child, so not even a zombie keeps the pid. The kernel may hand the number out
    // again later, so it should be used soon.
    const qint64 pid = process.processId();
    process.waitForFinished();
    return pid;
}

constexpr uid_t Nobody = 65534;

// A process that waits until it is ended: as the test's own user under a name longer than the
// kernel's 15 characters, or as nobody.
class LiveProcess {
public:
    enum class Owner { Me, Nobody };
    // The modifier must be set before start, since it runs in the child between fork and exec.
    // _exit ends that child without running the exit handlers it inherited from the test. After
    // waitForStarted the pid is valid; it is 0 if the start failed, which callers check.
    explicit LiveProcess(Owner owner, const QString& program = "sleep") {
        if (owner == Owner::Nobody)
            process_.setChildProcessModifier([] {
                if (!orvale::DropToNobody())
                    ::_exit(126);
            });
        process_.start(program, {"600"});
        process_.waitForStarted();
    }
    // Waiting after the kill reaps the child; as a zombie it would still occupy its pid.
    ~LiveProcess() {
        process_.kill();
        process_.waitForFinished();
    }
    qint64 Pid() const { return process_.processId(); }

private:
    QProcess process_;
};

// Keeps the lines the serial link reports while it lives; the default handler is back after.
class DiagnosticRecorder {
public:
    DiagnosticRecorder() {
        // The handler keeps this object's address, so the object must stay in place and take the
        // handler away before it ends. The mutex lets a report from another thread append while
        // Lines() copies the list.
        SetDiagnosticHandler([this](const QString& line) {
            const std::lock_guard lock(mutex_);
            lines_.append(line);
        });
    }
    ~DiagnosticRecorder() { SetDiagnosticHandler({}); }
    DiagnosticRecorder(const DiagnosticRecorder&) = delete;
    DiagnosticRecorder& operator=(const DiagnosticRecorder&) = delete;

    QStringList Lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

// A copy of sleep whose name the kernel's short process name cuts.
const QString LongProgramName = QStringLiteral("orvale-port-holder-with-a-long-name");

// Gives -1 if the count cannot be read, so a failure does not pass for an empty queue. In
// canonical mode input counts only once its line is complete.
int InputWaiting(int fd) {
    int count = -1;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

bool IsExclusive(int fd) {
    int exclusive = 0;
    return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// CheckPort as an unprivileged user (nobody), in a child process; "state|reason".
QString CheckPortAsNobody(const QString& portName) {
    return QString::fromUtf8(orvale::RunAsNobody([&] {
        const orvale::PortCheck check = orvale::CheckPort(portName);
        return QByteArray::number(int(check.state)) + '|' + check.reason.toUtf8();
    }));
}

} // namespace

// Qt Test calls init and cleanup around each data row as well as around each plain test, so two
// rows share neither terminals nor component. The order of the declarations is the order of the
// runs, and one test relies on it.
class TestSerialComm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cutsDeliveries_data();
    void cutsDeliveries();
    void writesFramesWholeAndInOrder_data();
    void writesFramesWholeAndInOrder();
    void stampsFirstBytesAndSentFrames();
    void refusesWritesWhenNothingSends();
    void programsTheLine_data();
    void programsTheLine();
    void reportsOpenFailures_data();
    void reportsOpenFailures();
    void refusesSecondOpen();
    void keepsPortExclusive_data();
    void keepsPortExclusive();
    void raisesHangupWhenLineGoesAway();
    void raisesHangupWhenWriteStalls();
    void closesDuringStalledWrite();
    void dropsDeliveriesOfClosedOpen();
    void discardsInputThatCameWhileClosed();
    void dropsHangupOfClosedLine();
    void survivesDestructionWhileOpen();
    void releasesEveryDescriptor();
    void tracesFailuresWhenAsked();
    void leavesOtherProgramsTerminalAsItWas_data();
    void leavesOtherProgramsTerminalAsItWas();
    void namesLockFilesAfterTheDevice();
    void honoursLockFiles_data();
    void honoursLockFiles();
    void refusesLocksThatCannotBeRead_data();
    void refusesLocksThatCannotBeRead();
    void opensNothingButTerminals_data();
    void opensNothingButTerminals();
    void keepsOwnLockWhileOpen_data();
    void keepsOwnLockWhileOpen();
    void opensWithoutLockFolder();
    void reportsThroughTheProgramsHandler_data();
    void reportsThroughTheProgramsHandler();
    void failsOneWayWithoutResources();
    void explainsFailedOpens_data();
    void explainsFailedOpens();
    void explainsPermissionDenied();
    void boundsDeliveriesUnderFlood();

private:
    void OpenSensorPort();
    [[nodiscard]] bool ComponentThreadsEnd(qsizetype stillRunning = 0) const;
    QString SensorLockFile() const;

    QString lockFolder_;
    QString longNamedProgram_;

    std::unique_ptr<TemporaryPortMap> map_;
    std::unique_ptr<SensorTerminal> sensor_; // COM1
    std::unique_ptr<SensorTerminal> other_;  // COM2
    std::unique_ptr<TSerialComm> comm_;
    QSet<pid_t> componentThreads_; // receiving and sending, of the latest OpenSensorPort
    Recorder recorder_;
};

// Makes what the tests share: a file, a folder and a named pipe as wrong targets, the copy of
// sleep, and a lock folder of their own. ORVALE_LOCK_DIR points to that folder, which keeps the
// tests' lock files apart from the host's.
void TestSerialComm::initTestCase() {
    map_ = std::make_unique<TemporaryPortMap>();
    QVERIFY(map_->IsValid());
    const QString scratch = map_->ScratchFolder();
    QFile file(scratch + "/file");
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(QDir().mkpath(scratch + "/folder"));
    QCOMPARE(::mkfifo(QFile::encodeName(scratch + "/pipe").constData(), 0600), 0);
    longNamedProgram_ = scratch + "/" + LongProgramName;
    // QFile::copy carries the permissions over, so the copy can be executed like the original.
    QVERIFY(QFile::copy("/bin/sleep", longNamedProgram_));
    lockFolder_ = scratch + "/locks";
    QVERIFY(QDir().mkpath(lockFolder_));
    qputenv("ORVALE_LOCK_DIR", QFile::encodeName(lockFolder_));
}

void TestSerialComm::init() {
    sensor_ = std::make_unique<SensorTerminal>();
    other_ = std::make_unique<SensorTerminal>();
    QVERIFY(sensor_->IsValid() && other_->IsValid());
    QVERIFY(map_->Map(1, sensor_->SlavePath()));
    QVERIFY(map_->Map(2, other_->SlavePath()));
    comm_ = std::make_unique<TSerialComm>();
    recorder_ = {};
    recorder_.Attach(*comm_);
}

void TestSerialComm::cleanup() {
    // The component goes first and closes its port while the terminals still exist. In the other
    // order a component that is still open would see its line go away.
    comm_.reset();
    sensor_.reset();
    other_.reset();
}

// Opens COM1 and finds the component's threads by comparing the thread ids of the process before
// and after. Exactly two must be new, so no other thread may start in between. ComponentThreadsEnd
// later watches this set.
void TestSerialComm::OpenSensorPort() {
    comm_->CommPort = "COM1";
    const QSet<pid_t> before = ThreadsOfThisProcess();
    QCOMPARE(OpenFailureText(*comm_), "(opened)");
    componentThreads_ = ThreadsOfThisProcess() - before;
    QCOMPARE(componentThreads_.size(), 2);
}

// Waits until no more than stillRunning of the component's threads run; then everything the
// others were to post is queued for this thread.
bool TestSerialComm::ComponentThreadsEnd(qsizetype stillRunning) const {
    return WaitUntil(
        [&] { return (ThreadsOfThisProcess() & componentThreads_).size() <= stillRunning; });
}

// Worked out on each call because it follows the current sensor_, whose device path can differ
// from one test to the next.
QString TestSerialComm::SensorLockFile() const {
    return lockFolder_ + "/" + orvale::LockFileName(sensor_->SlavePath());
}

// Quiet of 25 ms ends a delivery: pauses of 5 and 10 ms keep the pieces together, 60 and 100 ms
// part them. A delivery also ends when it is full, so 3000 bytes sent at once come as 2048 and
// 952.
void TestSerialComm::cutsDeliveries_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QList<QByteArray>>("expected");

    const QByteArray reply = QByteArray::fromHex("B501038501020307");
    const QByteArray second = QByteArray::fromHex("B5020081");
    const QByteArray big = Pattern(3000);
    const QByteArray event = "Comm Event";

    QTest::newRow("one reply") << QList{reply} << 0 << QList{reply};
    QTest::newRow("a 10 ms pause inside a reply does not split it")
        << QList{reply.left(3), reply.mid(3)} << 10 << QList{reply};
    QTest::newRow("a 60 ms pause splits a reply")
        << QList{reply.left(3), reply.mid(3)} << 60 << QList{reply.left(3), reply.mid(3)};
    QTest::newRow("two replies 5 ms apart merge")
        << QList{reply, second} << 5 << QList{reply + second};
    QTest::newRow("3000 bytes arrive as 2048 and 952")
        << QList{big} << 0 << QList{big.left(2048), big.mid(2048)};
    QTest::newRow("all 256 byte values arrive unchanged")
        << QList{AllByteValues()} << 0 << QList{AllByteValues()};
    // A delivery that begins with the ten characters is dropped whole, including the text after
    // them. The 100 ms pause gives the reply a delivery of its own; merged with the event text it
    // would be dropped as well.
    QTest::newRow("a line event text is dropped")
        << QList{event + ": framing error", reply} << 100 << QList{reply};
    QTest::newRow("exactly the ten characters are dropped")
        << QList{event, reply} << 100 << QList{reply};
    QTest::newRow("nine of the ten characters are delivered")
        << QList{event.left(9)} << 0 << QList{event.left(9)};
    // The match has to start at the first byte. A zero in front moves the text on by one, so the
    // delivery is kept, zero included.
    QTest::newRow("a zero byte first is delivered")
        << QList{'\0' + event} << 0 << QList{'\0' + event};
    QTest::newRow("the text later in a delivery is delivered")
        << QList{reply + event} << 0 << QList{reply + event};
}

void TestSerialComm::cutsDeliveries() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, pauseMs);
    QFETCH(QList<QByteArray>, expected);

    OpenSensorPort();
    const std::chrono::milliseconds pause(pauseMs);
    // A busy host can stretch a pause: 10 ms asked may become 30 ms, and the reply is then rightly
    // split. Such an attempt is repeated, five attempts at most, and the deliveries of the last
    // one are compared.
    for (int attempt = 1; attempt <= PausedAttempts; ++attempt) {
        // Cleared for each attempt, since the marker left by the one before would end the wait at
        // once.
        recorder_.deliveries.clear();
        const auto longestPause = sensor_->SendWithPauses(pieces, pause);
        QVERIFY(longestPause.has_value());
        std::this_thread::sleep_for(MarkerPause);
        QVERIFY(sensor_->Send(Marker));
        // Waits for the marker and not for a number of deliveries, so a wrong split shows in the
        // comparison below and not as a timeout.
        QTRY_VERIFY_WITH_TIMEOUT(
            !recorder_.deliveries.isEmpty() && recorder_.deliveries.last().endsWith(Marker), 5000);
        if (*longestPause < pause + SenderLateLimit)
            break;
        qInfo() << "attempt" << attempt << ": a pause of" << pauseMs << "ms took"
                << std::chrono::duration_cast<std::chrono::milliseconds>(*longestPause).count()
                << "ms";
    }
    QCOMPARE(recorder_.deliveries, expected + QList{Marker});
}

void TestSerialComm::writesFramesWholeAndInOrder_data() {
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray first = QByteArray::fromHex("B5030025");
    const QByteArray second = QByteArray::fromHex("B501032F01030A0B");
    const QByteArray third = QByteArray::fromHex("B5FE0022");

    QTest::newRow("frames go out in the order of the calls")
        << QList{first, second, third} << first + second + third;
    // With output processing on, the terminal would turn the byte 0x0A into 0x0D 0x0A, and 257
    // bytes would arrive instead of 256.
    QTest::newRow("all 256 byte values, LF not turned into CR LF")
        << QList{AllByteValues()} << AllByteValues();
    QTest::newRow("an empty frame sends nothing") << QList{QByteArray(), first} << first;
    // 65535 is the greatest length that fits the 16-bit size passed to WriteData.
    QTest::newRow("the largest frame") << QList{Pattern(65535)} << Pattern(65535);
}

void TestSerialComm::writesFramesWholeAndInOrder() {
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QByteArray, expected);

    OpenSensorPort();
    for (QByteArray frame : frames) {
        // Success means that the frame was accepted; the sending thread writes it later. An empty
        // frame is accepted too and must add nothing to what the sensor receives.
        QVERIFY(comm_->WriteData(frame.constData(), std::uint16_t(frame.size())));
        frame.fill('\xEE'); // the component keeps its own copy
    }
    // Frames go out in the order of the calls: once the marker is in, all before it is.
    QVERIFY(comm_->WriteData(Marker.constData(), std::uint16_t(Marker.size())));
    QCOMPARE(sensor_->Receive(expected.size() + Marker.size()), expected + Marker);
    // Nothing may follow the marker, for example a frame that was sent twice.
    QCOMPARE(sensor_->ReceiveAvailable(), QByteArray());
}

// The two times an answer's latency lies between: a frame once the sending thread has written
// it, and a delivery's first byte as it came in, not once the quiet that ends it had passed.
void TestSerialComm::stampsFirstBytesAndSentFrames() {
    using Clock = std::chrono::steady_clock;
    OpenSensorPort();
    QVERIFY(!comm_->LastFrameSentTime());
    const QByteArray request = QByteArray::fromHex("B5030025");
    const auto handedOver = Clock::now();
    QVERIFY(comm_->WriteData(request.constData(), std::uint16_t(request.size())));
    QCOMPARE(sensor_->Receive(request.size()), request);
    // The bytes can reach the sensor's side before the sending thread has stored the time, so the
    // value is waited for.
    QTRY_VERIFY(comm_->LastFrameSentTime().has_value());
    QVERIFY(*comm_->LastFrameSentTime() >= handedOver);
    QVERIFY(*comm_->LastFrameSentTime() <= Clock::now());

    struct Stamps {
        Clock::time_point firstByte;
        Clock::time_point handled;
    };
    QList<Stamps> stamps;
    // The first-byte time is read inside the handler, while the component is handing over the
    // delivery it belongs to. The second clock reading records when the handler ran.
    comm_->OnReceiveData = [&](TSerialComm* sender, const std::uint8_t*, std::uint16_t) {
        stamps.append({sender->DeliveryFirstByteTime(), Clock::now()});
    };
    QList<Clock::time_point> sent;
    for (const QByteArray& delivery : {QByteArray::fromHex("B501038501020307"), Marker}) {
        // Taken before the send, so a correct first-byte stamp cannot be earlier. Waiting for one
        // delivery before sending the next keeps the two from merging.
        sent << Clock::now();
        QVERIFY(sensor_->Send(delivery));
        QTRY_COMPARE(stamps.size(), sent.size());
    }
    const std::chrono::milliseconds quiet(TSerialComm::DefaultReadInterval);
    for (qsizetype i = 0; i < sent.size(); ++i) {
        QVERIFY(stamps[i].firstByte >= sent[i]);
        // A stamp taken when the delivery was cut would lie close to the handling. Being older by
        // at least the quiet interval shows that it belongs to the first byte.
        QVERIFY(stamps[i].handled - stamps[i].firstByte >= quiet);
    }
}

void TestSerialComm::refusesWritesWhenNothingSends() {
    const QByteArray frame = QByteArray::fromHex("B5030025");
    // Tried before the first open and again after a close: in neither state is there a thread to
    // send the frame, so accepting it would lose it without notice.
    QVERIFY(!comm_->WriteData(frame.constData(), 4));
    OpenSensorPort();
    comm_->ClosePort();
    QVERIFY(!comm_->WriteData(frame.constData(), 4));
    comm_->ClosePort(); // closing what is closed does nothing
    QVERIFY(!comm_->IsOpen());
}

void TestSerialComm::programsTheLine_data() {
    // A pseudo-terminal always runs 8 data bits, so Bits cannot be read back here.
    QTest::addColumn<quint32>("baudRate");
    QTest::addColumn<quint32>("stopBits");
    QTest::addColumn<uint>("speed");

    QTest::newRow("the monitor's line") << 19200u << 1u << uint(B19200);
    QTest::newRow("speed follows BaudRate") << 9600u << 1u << uint(B9600);
    // StopBits asks for 2 here, yet the line has to come up with one, which the test sees from
    // CSTOPB being clear.
    QTest::newRow("always one stop bit") << 19200u << 2u << uint(B19200);
}

void TestSerialComm::programsTheLine() {
    QFETCH(quint32, baudRate);
    QFETCH(quint32, stopBits);
    QFETCH(uint, speed);

    // A port left with flow control and two stop bits by an earlier program.
    termios line{};
    QCOMPARE(::tcgetattr(sensor_->SlaveDescriptor(), &line), 0);
    // Starts from flags that the open has to clear. On a new terminal they might be off already,
    // and an open that left them alone would pass unnoticed.
    line.c_iflag |= IXOFF | IXANY;
    line.c_cflag |= CRTSCTS | CSTOPB;
    QCOMPARE(::tcsetattr(sensor_->SlaveDescriptor(), TCSANOW, &line), 0);

    comm_->BaudRate = baudRate;
    comm_->StopBits = stopBits;
    OpenSensorPort();

    // Settings belong to the terminal and not to a descriptor, so the test's own descriptor shows
    // what the component has set.
    QCOMPARE(::tcgetattr(sensor_->SlaveDescriptor(), &line), 0);
    QCOMPARE(uint(cfgetispeed(&line)), speed);
    QCOMPARE(uint(cfgetospeed(&line)), speed);
    QCOMPARE(line.c_cflag & (CSTOPB | PARENB | CRTSCTS), tcflag_t(0));
    QCOMPARE(line.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    // Left on, such flags change binary data: CR could become LF, the eighth bit could be cut off,
    // and 0x13 could stop the output instead of arriving.
    QCOMPARE(line.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), tcflag_t(0));
    QCOMPARE(line.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
}

// Two texts divide the failures. An ordinary file and a named pipe are reported as not being a
// character device, while a folder gets the general open failure, as a missing path and /dev/null
// do.
void TestSerialComm::reportsOpenFailures_data() {
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("expected");

    const QString scratch = map_->ScratchFolder();
    QTest::newRow("empty name") << "" << OpenFailed;
    QTest::newRow("COM name whose link points nowhere") << "COM3" << OpenFailed;
    QTest::newRow("missing path") << scratch + "/no-such-port" << OpenFailed;
    QTest::newRow("missing name under /dev") << "orvale-no-such-port" << OpenFailed;
    QTest::newRow("directory") << scratch + "/folder" << OpenFailed;
    QTest::newRow("character device that is no terminal") << "/dev/null" << OpenFailed;
    QTest::newRow("ordinary file") << scratch + "/file" << NotCharacterDevice;
    QTest::newRow("named pipe") << scratch + "/pipe" << NotCharacterDevice;
}

void TestSerialComm::reportsOpenFailures() {
    QFETCH(QString, portName);
    QFETCH(QString, expected);

    comm_->CommPort = portName;
    QCOMPARE(OpenFailureText(*comm_), expected);
    QVERIFY(!comm_->IsOpen());
    QVERIFY(!comm_->WriteData("x", 1));
}

void TestSerialComm::refusesSecondOpen() {
    OpenSensorPort();
    // Changing CommPort while the port is open must not touch the running line: what the sensor
    // sends on COM1 below still arrives.
    comm_->CommPort = "COM2";
    QCOMPARE(OpenFailureText(*comm_), "Порт уже открыт");

    // The first open carries on.
    QVERIFY(sensor_->Send("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder_.deliveries, QList<QByteArray>{"ok"}, 5000);
}

void TestSerialComm::keepsPortExclusive_data() {
    QTest::addColumn<QString>("holder");

    QTest::newRow("another component, same name") << "COM1";
    QTest::newRow("another component, device path") << "device path";
    QTest::newRow("another program's lock") << "lock";
}

void TestSerialComm::keepsPortExclusive() {
    QFETCH(QString, holder);

    TSerialComm first;
    int lockedDevice = -1;
    if (holder == "lock") {
        // O_NOCTTY keeps the terminal from becoming the test's controlling one. A flock belongs to
        // the open file and not to the process, so it also blocks the component's own open in this
        // same process.
        lockedDevice = ::open(QFile::encodeName(sensor_->SlavePath()).constData(),
                              O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(lockedDevice >= 0);
        QCOMPARE(::flock(lockedDevice, LOCK_EX | LOCK_NB), 0);
    } else {
        first.CommPort = holder == "COM1" ? "COM1" : sensor_->SlavePath();
        QCOMPARE(OpenFailureText(first), "(opened)");
    }

    comm_->CommPort = "COM1";
    QCOMPARE(OpenFailureText(*comm_), OpenFailed);

    first.ClosePort();
    if (lockedDevice >= 0)
        ::close(lockedDevice);
    // The component that was refused gets the port as soon as the holder lets go, so the refusal
    // has left nothing behind.
    QCOMPARE(OpenFailureText(*comm_), "(opened)");
}

void TestSerialComm::raisesHangupWhenLineGoesAway() {
    OpenSensorPort();
    sensor_->Unplug();
    QTRY_COMPARE_WITH_TIMEOUT(recorder_.hangups, 1, 5000);

    // A write into the lost line fails as well and ends the sending thread, but the notice comes
    // once.
    QVERIFY(comm_->WriteData("x", 1));
    // The order matters: once the threads have ended, a second notice would already be queued, and
    // sendPostedEvents would deliver it before the count is checked.
    QVERIFY(ComponentThreadsEnd());
    QCoreApplication::sendPostedEvents();
    QCOMPARE(recorder_.hangups, 1);
    QVERIFY(recorder_.deliveries.isEmpty());
    comm_->ClosePort();
}

void TestSerialComm::raisesHangupWhenWriteStalls() {
    // Nobody reads the sensor's side, so the line fills up and a write cannot finish.
    OpenSensorPort();
    // Four blocks make 262,140 bytes, more than the terminal takes without a reader. The calls
    // still succeed because they only hand the frames over; it is the sending thread that gets
    // stuck.
    const QByteArray block = Pattern(65535);
    for (int i = 0; i < 4; ++i)
        QVERIFY(comm_->WriteData(block.constData(), std::uint16_t(block.size())));
    QTRY_COMPARE_WITH_TIMEOUT(recorder_.hangups, 1, 5000);

    // After the stall even a single byte is refused instead of being queued for a thread that has
    // given up.
    QVERIFY(!comm_->WriteData(block.constData(), 1));
    // The sending thread ends when it gives up; the receiving one carries on.
    QVERIFY(ComponentThreadsEnd(1));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(recorder_.hangups, 1);
}

void TestSerialComm::closesDuringStalledWrite() {
    OpenSensorPort();
    const QByteArray block = Pattern(65535);
    for (int i = 0; i < 4; ++i)
        QVERIFY(comm_->WriteData(block.constData(), std::uint16_t(block.size())));
    // The close has to break off a write that is waiting for the line, and ending it on request
    // must not be reported as a hangup.
    comm_->ClosePort();
    QVERIFY(!comm_->IsOpen());
    // The close has joined both threads: whatever they posted is queued already.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(recorder_.hangups, 0);
}

void TestSerialComm::dropsDeliveriesOfClosedOpen() {
    OpenSensorPort();
    QVERIFY(sensor_->Send("before close"));
    // Cut and queued for this thread, not yet handled.
    QVERIFY(WaitWithoutEvents([&] { return comm_->QueuedDeliveryBytes() > 0; }));

    // The delivery is already posted when the port closes, and its event is still handled during
    // the wait below. It must be recognised as part of the earlier open and dropped, although the
    // component is open again.
    comm_->ClosePort();
    comm_->CommPort = "COM2";
    QCOMPARE(OpenFailureText(*comm_), "(opened)");
    QVERIFY(other_->Send("after reopen"));

    QTRY_COMPARE_WITH_TIMEOUT(recorder_.deliveries, QList<QByteArray>{"after reopen"}, 5000);
    // Dropped deliveries must leave this count too, or the room under the queue limit would shrink
    // with each such close.
    QCOMPARE(comm_->QueuedDeliveryBytes(), std::size_t(0));
}

void TestSerialComm::discardsInputThatCameWhileClosed() {
    OpenSensorPort();
    comm_->ClosePort();
    QVERIFY(
        sensor_->Send("came while closed\n")); // a whole line: the port is back in canonical mode
    // Waits until the terminal holds the line; otherwise it could arrive after the next open and
    // count as new input.
    QVERIFY(WaitWithoutEvents([&] { return InputWaiting(sensor_->SlaveDescriptor()) > 0; }));

    OpenSensorPort();
    QVERIFY(sensor_->Send("answer"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder_.deliveries, QList<QByteArray>{"answer"}, 5000);
}

void TestSerialComm::dropsHangupOfClosedLine() {
    OpenSensorPort();
    sensor_->Unplug();
    QVERIFY(WaitWithoutEvents([&] { return comm_->IsLineLost(); })); // queued, not handled

    // IsLineLost turned true before any event ran, so the notice waits in the queue while COM1
    // closes and COM2 opens. Handled afterwards, it must not be taken for a loss of the new line.
    comm_->ClosePort();
    comm_->CommPort = "COM2";
    QCOMPARE(OpenFailureText(*comm_), "(opened)");
    // The close has joined the lost line's threads: its notice is queued already.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(recorder_.hangups, 0);
    QVERIFY(comm_->IsOpen());
}

// Destroys the component with a delivery still queued and a frame just handed over. The queued
// event must not reach the handler once the object is gone.
void TestSerialComm::survivesDestructionWhileOpen() {
    OpenSensorPort();
    QVERIFY(sensor_->Send("queued"));
    QVERIFY(WaitWithoutEvents([&] { return comm_->QueuedDeliveryBytes() > 0; }));
    QVERIFY(comm_->WriteData("unsent", 6));
    comm_.reset();
    // The destructor has joined both threads: whatever they posted is queued already.
    QCoreApplication::sendPostedEvents();
    QVERIFY(recorder_.deliveries.isEmpty());
}

void TestSerialComm::releasesEveryDescriptor() {
    const int before = OpenDescriptorCount();
    TSerialComm holder;
    // A round takes the different ways through an open: success, refusal while already open,
    // refusal of a file and of a device that is no terminal, and refusal of a held port. A
    // descriptor lost on one of them would add at least twenty to the count.
    for (int round = 0; round < 20; ++round) {
        OpenSensorPort();
        QVERIFY(comm_->WriteData("abc", 3));
        QCOMPARE(OpenFailureText(*comm_), "Порт уже открыт");
        comm_->ClosePort();

        for (const QString& name : {map_->ScratchFolder() + "/file", QString("/dev/null")}) {
            comm_->CommPort = name;
            QVERIFY(OpenFailureText(*comm_) != "(opened)");
        }
        holder.CommPort = "COM1";
        QCOMPARE(OpenFailureText(holder), "(opened)");
        comm_->CommPort = "COM1";
        QCOMPARE(OpenFailureText(*comm_), OpenFailed);
        holder.ClosePort();
    }
    QCOMPARE(OpenDescriptorCount(), before);
}

void TestSerialComm::tracesFailuresWhenAsked() {
    const QString traceFile = map_->ScratchFolder() + "/trace.log";
    QFile::remove(traceFile);
    comm_->TraceLogFileName = traceFile;

    comm_->CommPort = "COM3";
    QCOMPARE(OpenFailureText(*comm_), OpenFailed);
    OpenSensorPort();
    sensor_->Unplug();
    QTRY_COMPARE_WITH_TIMEOUT(recorder_.hangups, 1, 5000);
    comm_->ClosePort();

    QFile trace(traceFile);
    QVERIFY(trace.open(QIODevice::ReadOnly | QIODevice::Text));
    const QList<QByteArray> lines = trace.readAll().trimmed().split('\n');
    // Exactly two lines: the failed open of COM3 and the lost line of COM1. The successful open
    // and the close add none.
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].contains("COM3"));
    QVERIFY(lines[1].contains("COM1"));
}

void TestSerialComm::leavesOtherProgramsTerminalAsItWas_data() {
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<bool>("probe");

    QTest::newRow("exclusive, probed") << true << true;
    QTest::newRow("exclusive, opened") << true << false;
    QTest::newRow("shared, probed") << false << true;
    QTest::newRow("shared, opened and closed") << false << false;
}

void TestSerialComm::leavesOtherProgramsTerminalAsItWas() {
    QFETCH(bool, exclusive);
    QFETCH(bool, probe);

    // Another program's terminal: a line discipline with echo and XON/XOFF at 9600 baud, input
    // its user typed and has not read yet, and maybe its exclusive flag.
    const int slave = sensor_->SlaveDescriptor();
    termios before{};
    QCOMPARE(::tcgetattr(slave, &before), 0);
    cfsetspeed(&before, B9600);
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= IXON;
    QCOMPARE(::tcsetattr(slave, TCSANOW, &before), 0);
    // Read back because tcsetattr succeeds even when only part of a request was applied; the
    // comparison at the end needs the settings really in force.
    QCOMPARE(::tcgetattr(slave, &before), 0);
    if (exclusive)
        QCOMPARE(::ioctl(slave, TIOCEXCL), 0);
    QVERIFY(sensor_->Send("typed\n"));
    QVERIFY(WaitWithoutEvents([&] { return InputWaiting(slave) == 6; }));

    if (probe) {
        SetLineSettings(*comm_);
        // The exclusive flag shuts out other users of the terminal, so the probe may list COM1
        // only in the shared rows. In both cases it has to leave without its line settings staying
        // behind.
        QCOMPARE(ProbePorts(*comm_).contains("COM1"), !exclusive);
    } else {
        comm_->CommPort = "COM1";
        QCOMPARE(OpenFailureText(*comm_), exclusive ? OpenFailed : QString("(opened)"));
        comm_->ClosePort();
    }

    termios after{};
    QCOMPARE(::tcgetattr(slave, &after), 0);
    QVERIFY(SameTerminalSettings(after, before));
    QCOMPARE(IsExclusive(slave), exclusive);
    // Asked of the exclusive rows alone: a successful open discards waiting input, as
    // discardsInputThatCameWhileClosed expects, so the 6 bytes cannot be required in the shared
    // rows.
    if (exclusive)
        QCOMPARE(InputWaiting(slave), 6);
    ::ioctl(slave, TIOCNXCL);
}

void TestSerialComm::namesLockFilesAfterTheDevice() {
    // The leading /dev/ is dropped and the slashes that remain become underscores, so pts/3 does
    // not point into a subfolder. A path outside /dev loses just its first slash.
    QCOMPARE(orvale::LockFileName("/dev/ttyUSB0"), "LCK..ttyUSB0");
    QCOMPARE(orvale::LockFileName("/dev/pts/3"), "LCK..pts_3");
    QCOMPARE(orvale::LockFileName("/srv/line"), "LCK..srv_line");
}

// A lock holds the port if it names a running process and belongs to that process's user or to
// root. With no pid, pid 0, an ended process, or a process of somebody other than the lock's
// owner, it is stale and gets replaced.
void TestSerialComm::honoursLockFiles_data() {
    QTest::addColumn<QByteArray>("contents"); // (pid): the process's pid
    QTest::addColumn<QString>("lockOwner");   // me, nobody, or root
    QTest::addColumn<QString>("process");     // mine, nobody's, pid 1, or ended
    QTest::addColumn<bool>("held");

    QTest::newRow("live, minicom's format") << QByteArray("(minicom)") << "me"
                                            << "mine" << true;
    QTest::newRow("live, with program and user") << QByteArray("      (pid) minicom root\n") << "me"
                                                 << "mine" << true;
    QTest::newRow("live, without blanks") << QByteArray("(pid)\n") << "me"
                                          << "mine" << true;
    QTest::newRow("stale: its process ended") << QByteArray("(minicom)") << "me"
                                              << "ended" << false;
    QTest::newRow("stale: no pid in it") << QByteArray("garbage\n") << "me"
                                         << "mine" << false;
    QTest::newRow("stale: empty") << QByteArray() << "me"
                                  << "mine" << false;
    QTest::newRow("stale: pid 0") << MinicomLockText(0) << "me"
                                  << "mine" << false;
    // Planted in a folder anyone may write: pid 1 always runs, as root.
    QTest::newRow("stale: names another user's process")
        << QByteArray("(minicom)") << (::geteuid() == 0 ? "nobody" : "me") << "pid 1" << false;
    QTest::newRow("another user's, naming that user's process")
        << QByteArray("(minicom)") << "nobody"
        << "nobody's" << true;
    QTest::newRow("root's, naming another user's process") << QByteArray("(minicom)") << "root"
                                                           << "nobody's" << true;
}

void TestSerialComm::honoursLockFiles() {
    QFETCH(QByteArray, contents);
    QFETCH(QString, lockOwner);
    QFETCH(QString, process);
    QFETCH(bool, held);

    const bool asRoot = ::geteuid() == 0;
    if ((lockOwner != "me" || process == "nobody's") && !asRoot)
        QSKIP("needs root to own files and run processes as others");
    std::unique_ptr<LiveProcess> live;
    // The row for pid 1 keeps this default. When the test runs as root, that row gives the lock to
    // nobody, because a lock of root naming a process of root would count as held.
    qint64 pid = 1;
    if (process == "ended")
        pid = PidOfEndedProcess();
    if (process == "mine" || process == "nobody's") {
        live = std::make_unique<LiveProcess>(process == "mine" ? LiveProcess::Owner::Me
                                                               : LiveProcess::Owner::Nobody);
        pid = live->Pid();
        QVERIFY(pid > 0);
    }
    contents.replace("(minicom)", MinicomLockText(pid)).replace("(pid)", QByteArray::number(pid));
    // Called twice, because CheckPort removes a stale lock and the open after it needs one to
    // replace.
    const auto plant = [&] {
        return WriteFile(SensorLockFile(), contents) &&
               (lockOwner != "nobody" ||
                ::chown(QFile::encodeName(SensorLockFile()).constData(), Nobody, Nobody) == 0);
    };
    QVERIFY(plant());

    StandardErrorCapture standardError;
    const orvale::PortCheck check = orvale::CheckPort("COM1");
    QCOMPARE(check.state, held ? PortState::Held : PortState::Free);
    QCOMPARE(check.holder ? check.holder->pid : qint64(0), held ? pid : qint64(0));
    if (!held)
        QCOMPARE(FileContents(SensorLockFile()), QByteArray("(no file)")); // ours, removed
    QVERIFY(plant());
    comm_->CommPort = "COM1";
    QCOMPARE(OpenFailureText(*comm_), held ? OpenFailed : QString("(opened)"));
    // A held lock must stay byte for byte as it was written, whereas a stale one gives way to the
    // component's own with the pid of this process.
    QCOMPARE(FileContents(SensorLockFile()), held ? contents : MinicomLockText(::getpid()));
    const QString said = standardError.Text();
    // The operator learns that someone's lock was replaced, and whose.
    QCOMPARE(said.contains("replaced the stale lock file " + SensorLockFile()), !held);

    comm_->ClosePort();
    // The close removes the component's own lock and leaves another program's alone, so the file
    // is still there in the held rows only.
    QCOMPARE(QFile::exists(SensorLockFile()), held);
    QFile::remove(SensorLockFile());
}

void TestSerialComm::refusesLocksThatCannotBeRead_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");

    QTest::newRow("named pipe, which would block an open") << "pipe"
                                                           << "is a named pipe";
    QTest::newRow("socket") << "socket"
                            << "is a socket";
    QTest::newRow("folder") << "folder"
                            << "is a folder";
    QTest::newRow("link to a live lock, never followed") << "link"
                                                         << "is a link";
    QTest::newRow("link that leads nowhere") << "dangling link"
                                             << "is a link";
}

void TestSerialComm::refusesLocksThatCannotBeRead() {
    QFETCH(QString, kind);
    QFETCH(QString, said);

    const QString lock = SensorLockFile();
    const QByteArray encoded = QFile::encodeName(lock);
    const QString liveLock = map_->ScratchFolder() + "/live-lock";
    // Names this running process, so a component that followed the link would also call the port
    // held, but for another reason. The reason text checked below tells the two apart.
    QVERIFY(WriteFile(liveLock, MinicomLockText(::getpid())));
    int socketFd = -1;
    if (kind == "pipe")
        QCOMPARE(::mkfifo(encoded.constData(), 0644), 0);
    if (kind == "folder")
        QVERIFY(QDir().mkpath(lock));
    if (kind == "link")
        QVERIFY(QFile::link(liveLock, lock));
    if (kind == "dangling link")
        QVERIFY(QFile::link(liveLock + "-gone", lock));
    if (kind == "socket") {
        socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path has a fixed size, and the copy below needs room for the path and its final
        // zero.
        QVERIFY(std::size_t(encoded.size()) < sizeof address.sun_path);
        std::strcpy(address.sun_path, encoded.constData());
        QCOMPARE(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    const orvale::PortCheck check = orvale::CheckPort("COM1");
    StandardErrorCapture standardError;
    comm_->CommPort = "COM1";
    const QString opened = OpenFailureText(*comm_);
    const QString stderrText = standardError.Text();
    // exists() follows links and gives false for one that leads nowhere, so isSymLink() is asked
    // as well.
    const bool stillThere = QFileInfo(lock).isSymLink() || QFileInfo::exists(lock);
    if (socketFd >= 0)
        ::close(socketFd);
    // Cleared away before the first comparison, as a failing one returns at once and would leave
    // the obstacle in the lock folder. The first call deals with the folder, the second with the
    // other kinds.
    QDir(lock).removeRecursively();
    QFile::remove(lock);

    QCOMPARE(check.state, PortState::Held);
    QVERIFY2(check.reason.contains("the lock file " + lock + " " + said) &&
                 check.reason.contains("refused until it is removed"),
             qPrintable(check.reason));
    QCOMPARE(opened, OpenFailed);
    QVERIFY2(stderrText.contains(check.reason), qPrintable(stderrText));
    QVERIFY(stillThere);
}

void TestSerialComm::opensNothingButTerminals_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("reason");

    QTest::newRow("/dev/null") << "/dev/null" << OpenFailed << "not a terminal";
    QTest::newRow("/dev/zero") << "/dev/zero" << OpenFailed << "not a terminal";
    QTest::newRow("named pipe") << map_->ScratchFolder() + "/pipe" << NotCharacterDevice
                                << "not a character device (a named pipe)";
    QTest::newRow("a pseudo-terminal opens") << "(sensor)"
                                             << "(opened)"
                                             << "";
}

void TestSerialComm::opensNothingButTerminals() {
    QFETCH(QString, target);
    QFETCH(QString, expected);
    QFETCH(QString, reason);

    target.replace("(sensor)", sensor_->SlavePath());
    QVERIFY(map_->Map(5, target));
    // Every open of the target, by anyone, shows up here.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    // The watch starts before the check and the open, so both are covered, whichever of them might
    // touch the target.
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(target).constData(), IN_OPEN) >= 0);

    const orvale::PortCheck check = orvale::CheckPort("COM5");
    comm_->CommPort = "COM5";
    const QString opened = OpenFailureText(*comm_);
    comm_->ClosePort();
    char events[4096];
    // The watch descriptor does not block: with no event waiting, the read fails and wasOpened
    // stays false.
    const bool wasOpened = ::read(watch, events, sizeof events) > 0;
    ::close(watch);

    QCOMPARE(opened, expected);
    QVERIFY2(check.reason.contains(reason), qPrintable(check.reason));
    // A wrong target has to be refused without being opened at all, as an open can already have
    // effects on a device or wait on a pipe. The pseudo-terminal row shows that the watch does
    // notice an open.
    QCOMPARE(wasOpened, expected == "(opened)");
}

void TestSerialComm::keepsOwnLockWhileOpen_data() {
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("end");

    QTest::newRow("closed") << "COM1"
                            << "close";
    QTest::newRow("opened by device path, closed") << "device path"
                                                   << "close";
    QTest::newRow("component destroyed") << "COM1"
                                         << "destroy";
    QTest::newRow("line lost") << "COM1"
                               << "unplug";
}

void TestSerialComm::keepsOwnLockWhileOpen() {
    QFETCH(QString, portName);
    QFETCH(QString, end);

    // Through the COM link or not, the lock names the device, as other programs name it.
    comm_->CommPort = portName == "COM1" ? portName : sensor_->SlavePath();
    QCOMPARE(OpenFailureText(*comm_), "(opened)");
    QCOMPARE(QDir(lockFolder_).entryList(QDir::Files),
             QStringList{QFileInfo(SensorLockFile()).fileName()});
    QCOMPARE(FileContents(SensorLockFile()), MinicomLockText(::getpid()));
    // A second component of this very process finds it held.
    TSerialComm second;
    // Takes the other name for the same device, so the refusal shows that the COM name and the
    // device path lead to one lock.
    second.CommPort = portName == "COM1" ? sensor_->SlavePath() : "COM1";
    QCOMPARE(OpenFailureText(second), OpenFailed);

    if (end == "close")
        comm_->ClosePort();
    else if (end == "destroy")
        comm_.reset();
    else
        sensor_->Unplug();
    // After an unplug nobody calls ClosePort, so the lock has to go with the lost line, some time
    // after the call; hence the wait.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(SensorLockFile()), 5000);
    QVERIFY(QDir(lockFolder_).entryList(QDir::Files).isEmpty());
}

void TestSerialComm::opensWithoutLockFolder() {
    const QString missing = map_->ScratchFolder() + "/no-lock-folder";
    qputenv("ORVALE_LOCK_DIR", QFile::encodeName(missing));
    StandardErrorCapture standardError;
    QStringList reported;
    {
        const DiagnosticRecorder diagnostics;
        // Two opens but one report, and both opens succeed without the folder. As the report comes
        // once per process, no earlier test may have used it up.
        for (int round = 0; round < 2; ++round) {
            OpenSensorPort();
            comm_->ClosePort();
        }
        reported = diagnostics.Lines();
    }
    const QString said = standardError.Text();
    qputenv("ORVALE_LOCK_DIR", QFile::encodeName(lockFolder_));
    QCOMPARE(reported.size(), 1);
    QVERIFY2(reported[0].contains(missing), qPrintable(reported[0]));
    QCOMPARE(said, QString()); // the program's handler decides where it goes
    QVERIFY(!QFile::exists(missing));
}

void TestSerialComm::reportsThroughTheProgramsHandler_data() {
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("lockFile");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("line");

    QTest::newRow("failed open") << "COM3"
                                 << "" << OpenFailed
                                 << "COM3 (" + map_->Folder() + "/com3): cannot open";
    QTest::newRow("no port named") << ""
                                   << "" << OpenFailed << "no port named, nothing to open";
    QTest::newRow("stale lock replaced") << "COM1"
                                         << "ended"
                                         << "(opened)"
                                         << "replaced the stale lock file";
}

void TestSerialComm::reportsThroughTheProgramsHandler() {
    QFETCH(QString, portName);
    QFETCH(QString, lockFile);
    QFETCH(QString, expected);
    QFETCH(QString, line);

    if (lockFile == "ended")
        QVERIFY(WriteFile(SensorLockFile(), MinicomLockText(PidOfEndedProcess())));
    const QString traceFile = map_->ScratchFolder() + "/reported.log";
    QFile::remove(traceFile);
    comm_->TraceLogFileName = traceFile;
    comm_->CommPort = portName;
    StandardErrorCapture standardError;
    QStringList reported;
    {
        const DiagnosticRecorder diagnostics;
        QCOMPARE(OpenFailureText(*comm_), expected);
        reported = diagnostics.Lines();
    }
    const QString said = standardError.Text();
    comm_->ClosePort();

    QCOMPARE(reported.size(), 1);
    QVERIFY2(reported[0].contains(line), qPrintable(reported[0]));
    // With a handler in place the line goes there instead of to standard error, while the trace
    // file receives it in either case shown here.
    QCOMPARE(said, QString());
    QVERIFY2(FileContents(traceFile).contains(reported[0].toUtf8()),
             FileContents(traceFile).constData());
}

// Runs after opensWithoutLockFolder: a starved open finds no room for a lock file either, and
// that is said once per process.
void TestSerialComm::failsOneWayWithoutResources() {
    comm_->CommPort = "COM1";
    const int descriptorsBefore = OpenDescriptorCount();
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Room for the device and nothing more: the stop signal of the line's threads cannot be made.
    const int lowestFree = ::dup(0);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit starved = limit;
    // dup gives the lowest free descriptor. If that is 5, the limit becomes 6 and 5 is the last
    // number allowed: the device takes it, and the eventfd asked for afterwards fails with EMFILE.
    starved.rlim_cur = rlim_t(lowestFree) + 1;
    QString opened;
    QStringList reported;
    {
        const DiagnosticRecorder diagnostics;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &starved), 0);
        // Just the open runs under the low limit, which is lifted right after it so that the
        // test's own work and later tests have descriptors again.
        opened = OpenFailureText(*comm_);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        reported = diagnostics.Lines();
    }

    QCOMPARE(opened, "Unable to create Read thread");
    QVERIFY(!comm_->IsOpen());
    QCOMPARE(OpenDescriptorCount(), descriptorsBefore);
    const QString cause = "COM1 (" + sensor_->SlavePath() + "): cannot open: eventfd: " +
                          QString::fromLocal8Bit(std::strerror(EMFILE));
    QVERIFY2(reported.contains(cause), qPrintable(reported.join('\n')));
    // Nothing of the failed open is left behind: the port opens at once.
    OpenSensorPort();
}

void TestSerialComm::explainsFailedOpens_data() {
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("holder");
    QTest::addColumn<PortState>("state");
    QTest::addColumn<QString>("devicePath");
    QTest::addColumn<QString>("reason");

    const QString map = map_->Folder();
    QTest::newRow("free") << "COM1"
                          << "" << PortState::Free << "(sensor)"
                          << "";
    QTest::newRow("link target gone") << "COM3"
                                      << "" << PortState::Missing << map + "/com3"
                                      << "which is gone";
    QTest::newRow("no such device") << "/dev/orvale-no-such-port"
                                    << "" << PortState::Missing << "/dev/orvale-no-such-port"
                                    << "the device is gone";
    QTest::newRow("no name") << ""
                             << "" << PortState::Missing << ""
                             << "no device";
    // The holder is named in full, beyond the kernel's 15 characters.
    QTest::newRow("held by a lock file") << "COM1"
                                         << "lock file" << PortState::Held << "(sensor)"
                                         << "held by pid (holder) (lock file";
    QTest::newRow("held by a flock") << "COM1"
                                     << "flock" << PortState::Held << "(sensor)"
                                     << "held by pid (this test)";
    QTest::newRow("held in exclusive mode") << "COM1"
                                            << "exclusive" << PortState::Held << "(sensor)"
                                            << "held by another program (exclusive mode)";
    // The exclusive flag does not tell who set it. A lock file beside it names a pid, and the
    // reason can then say who holds the port.
    QTest::newRow("held in exclusive mode, its lock file names the holder")
        << "COM1"
        << "exclusive, lock file" << PortState::Held << "(sensor)"
        << "held by pid (holder) (exclusive mode)";
    QTest::newRow("no terminal") << "/dev/null"
                                 << "" << PortState::NotSerial << "/dev/null"
                                 << "not a terminal";
    QTest::newRow("ordinary file") << map_->ScratchFolder() + "/file"
                                   << "" << PortState::NotSerial << map_->ScratchFolder() + "/file"
                                   << "not a character device";
}

void TestSerialComm::explainsFailedOpens() {
    QFETCH(QString, portName);
    QFETCH(QString, holder);
    QFETCH(PortState, state);
    QFETCH(QString, devicePath);
    QFETCH(QString, reason);

    devicePath.replace("(sensor)", sensor_->SlavePath());
    // In the flock row the test itself holds the lock, so its own pid and program name are
    // expected in the reason.
    reason.replace("(this test)", QString::number(::getpid()) + " (tst_serialcomm)");
    const LiveProcess program(LiveProcess::Owner::Me, longNamedProgram_);
    QVERIFY(program.Pid() > 0);
    reason.replace("(holder)", QString::number(program.Pid()) + " (" + LongProgramName + ")");
    const int slave = sensor_->SlaveDescriptor();
    if (holder.contains("lock file"))
        QVERIFY(WriteFile(SensorLockFile(), MinicomLockText(program.Pid())));
    if (holder == "flock")
        QCOMPARE(::flock(slave, LOCK_EX | LOCK_NB), 0);
    if (holder.startsWith("exclusive"))
        QCOMPARE(::ioctl(slave, TIOCEXCL), 0);

    // Asked before the capture starts, so that the single line counted below comes from the open.
    const orvale::PortCheck check = orvale::CheckPort(portName);
    StandardErrorCapture standardError;
    comm_->CommPort = portName;
    const QString opened = OpenFailureText(*comm_);
    const QString said = standardError.Text();
    comm_->ClosePort();
    QFile::remove(SensorLockFile());
    ::flock(slave, LOCK_UN);
    ::ioctl(slave, TIOCNXCL);

    QCOMPARE(check.state, state);
    QCOMPARE(check.devicePath, devicePath);
    QVERIFY2(check.reason.contains(reason), qPrintable(check.reason));
    if (state == PortState::Free) {
        QCOMPARE(opened, "(opened)");
        QCOMPARE(said, QString());
        return;
    }
    // One line for the operator: the port, the device and the host's reason.
    QCOMPARE(said.count('\n'), 1);
    if (portName.isEmpty())
        QVERIFY2(said.contains("no port named, nothing to open"), qPrintable(said));
    else
        QVERIFY2(said.contains(portName + " (") && said.contains(check.reason), qPrintable(said));
    if (!devicePath.isEmpty())
        QVERIFY2(said.contains(devicePath), qPrintable(said));
}

void TestSerialComm::explainsPermissionDenied() {
    const group* dialout = ::getgrnam("dialout");
    if (::geteuid() != 0 || !dialout)
        QSKIP("needs root to hand the port to the group dialout");
    const QByteArray slave = QFile::encodeName(sensor_->SlavePath());
    QCOMPARE(::chown(slave.constData(), 0, dialout->gr_gid), 0);
    // Mode 0660 with owner root and group dialout shuts out a user who is neither. The answer then
    // has to name the group and the command that adds the user to it.
    QCOMPARE(::chmod(slave.constData(), 0660), 0);
    const QString answer = CheckPortAsNobody(sensor_->SlavePath());
    QCOMPARE(answer.section('|', 0, 0), QString::number(int(PortState::NotPermitted)));
    QVERIFY2(answer.contains("dialout") && answer.contains("sudo usermod -aG dialout $USER"),
             qPrintable(answer));
}

void TestSerialComm::boundsDeliveriesUnderFlood() {
    // A window slower than the line: each delivery takes a millisecond to show.
    int handledAfterClose = 0;
    bool closed = false;
    std::size_t mostQueued = 0;
    // Timers run only between two passes over the owner thread's queue: what one pass hands the
    // window must stay what it can show without holding its tick up.
    std::size_t handledThisPass = 0;
    std::size_t mostInOnePass = 0;
    comm_->OnReceiveData = [&](TSerialComm*, const std::uint8_t*, std::uint16_t length) {
        mostQueued = std::max(mostQueued, comm_->QueuedDeliveryBytes());
        // Adds up the bytes handled since betweenPasses last fired. That timer has an interval of
        // 0 and sets the sum back between two passes, so the largest sum is the most that one pass
        // handed over.
        handledThisPass += length;
        mostInOnePass = std::max(mostInOnePass, handledThisPass);
        handledAfterClose += closed ? 1 : 0;
        // Past the bound the test has failed: go fast, so that it can end and say so.
        if (mostQueued <= TSerialComm::QueuedDeliveryLimit)
            QThread::usleep(1000);
    };
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        mostQueued = std::max(mostQueued, comm_->QueuedDeliveryBytes());
    });
    timer.start(20);
    QTimer betweenPasses;
    QObject::connect(&betweenPasses, &QTimer::timeout, [&] { handledThisPass = 0; });
    betweenPasses.start(0);
    const QString traceFile = map_->ScratchFolder() + "/flood.log";
    QFile::remove(traceFile);
    comm_->TraceLogFileName = traceFile;
    OpenSensorPort();

    FloodingWriter flood(*sensor_, Pattern(4096));
    StandardErrorCapture standardError;
    // Waits until dropping is well under way: more than four times what the queue may hold must be
    // gone.
    QTRY_VERIFY_WITH_TIMEOUT(comm_->DroppedBytes() > 4 * TSerialComm::QueuedDeliveryLimit, 30000);
    const int ticksWhileDropping = ticks;
    // Ten more ticks of the 20 ms timer must come while the flood goes on, which shows that the
    // deliveries leave the owner's thread time for its timers.
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= ticksWhileDropping + 10, 10000);

    comm_->ClosePort();
    // Set once the close has returned: a delivery that reached the handler from here on would be a
    // leftover of the closed port and is counted as a failure.
    closed = true;
    QVERIFY(!comm_->IsOpen());
    flood.Stop();
    const QString said = standardError.Text();

    // What was queued at the close drains through the event loop and is dropped there, so the
    // count goes back to 0 without the handler being called.
    QTRY_COMPARE_WITH_TIMEOUT(comm_->QueuedDeliveryBytes(), std::size_t(0), 10000);
    QCOMPARE(handledAfterClose, 0);
    QVERIFY2(mostQueued <= TSerialComm::QueuedDeliveryLimit,
             qPrintable(QString::number(mostQueued)));
    QVERIFY2(mostInOnePass <= MostBytesInOnePass, qPrintable(QString::number(mostInOnePass)));
    // Reported when dropping began and then now and then, not once a delivery.
    const int reports = int(said.count("bytes dropped"));
    // Limits the number of reports by the bytes lost: with deliveries of 2048 bytes, more than
    // 40,960 bytes (20 times 2048) must have been dropped for each report on average.
    QVERIFY2(reports >= 1 && reports * TSerialComm::DeliveryCapacity * 20 < comm_->DroppedBytes(),
             qPrintable(said));
    QVERIFY(FileContents(traceFile).contains("bytes dropped"));
}

// Supplies a main with a QCoreApplication and no display; the posted events and timers of these
// tests need its event loop.
QTEST_GUILESS_MAIN(TestSerialComm)
#include "tst_serialcomm.moc"
