#include "PseudoTerminal.h"
#include "Recorder.h"
#include "SerialComm.h"
#include "TemporaryPortMap.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>

#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QString OpenFailed = QStringLiteral("Ошибка открытия порта");
const QString NotCharacterDevice = QStringLiteral("Неверный указатель. ");

// Long enough for a delivery (25 ms of quiet) to be cut and queued on a loaded machine.
constexpr unsigned long DeliveryQueuedMs = 500;

QByteArray AllByteValues() {
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}

QByteArray Pattern(qsizetype size) {
    QByteArray bytes;
    for (qsizetype i = 0; i < size; ++i)
        bytes.append(char(i % 251));
    return bytes;
}

int OpenDescriptorCount() {
    return int(QDir("/proc/self/fd").entryList(QDir::Files).size());
}

} // namespace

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
    void deliversQueuedDataAfterClose();
    void dropsHangupOfClosedLine();
    void survivesDestructionWhileOpen();
    void releasesEveryDescriptor();
    void tracesFailuresWhenAsked();

private:
    void OpenSensorPort();

    std::unique_ptr<TemporaryPortMap> map_;
    std::unique_ptr<PseudoTerminal> sensor_; // COM1
    std::unique_ptr<PseudoTerminal> other_;  // COM2
    std::unique_ptr<TSerialComm> comm_;
    Recorder recorder_;
};

void TestSerialComm::initTestCase() {
    map_ = std::make_unique<TemporaryPortMap>();
    QVERIFY(map_->IsValid());
    const QString scratch = map_->ScratchFolder();
    QFile file(scratch + "/file");
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(QDir().mkpath(scratch + "/folder"));
    QCOMPARE(::mkfifo(QFile::encodeName(scratch + "/pipe").constData(), 0600), 0);
}

void TestSerialComm::init() {
    sensor_ = std::make_unique<PseudoTerminal>();
    other_ = std::make_unique<PseudoTerminal>();
    QVERIFY(sensor_->IsValid() && other_->IsValid());
    QVERIFY(map_->Map(1, sensor_->SlavePath()));
    QVERIFY(map_->Map(2, other_->SlavePath()));
    comm_ = std::make_unique<TSerialComm>();
    recorder_ = {};
    recorder_.Attach(*comm_);
}

void TestSerialComm::cleanup() {
    comm_.reset();
    sensor_.reset();
    other_.reset();
}

void TestSerialComm::OpenSensorPort() {
    comm_->CommPort = "COM1";
    QCOMPARE(OpenFailureText(*comm_), "(opened)");
}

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
    QTest::newRow("a line event text is dropped")
        << QList{event + ": framing error", reply} << 100 << QList{reply};
    QTest::newRow("exactly the ten characters are dropped")
        << QList{event, reply} << 100 << QList{reply};
    QTest::newRow("nine of the ten characters are delivered")
        << QList{event.left(9)} << 0 << QList{event.left(9)};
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
    QVERIFY(sensor_->SendWithPauses(pieces, std::chrono::milliseconds(pauseMs)));
    QTRY_COMPARE_WITH_TIMEOUT(recorder_.deliveries.size(), expected.size(), 5000);
    QTest::qWait(200);
    QCOMPARE(recorder_.deliveries, expected);
}

void TestSerialComm::writesFramesWholeAndInOrder_data() {
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray first = QByteArray::fromHex("B5030025");
    const QByteArray second = QByteArray::fromHex("B501032F01030A0B");
    const QByteArray third = QByteArray::fromHex("B5FE0022");

    QTest::newRow("frames go out in the order of the calls")
        << QList{first, second, third} << first + second + third;
    QTest::newRow("all 256 byte values, LF not turned into CR LF")
        << QList{AllByteValues()} << AllByteValues();
    QTest::newRow("an empty frame sends nothing") << QList{QByteArray(), first} << first;
    QTest::newRow("the largest frame") << QList{Pattern(65535)} << Pattern(65535);
}

void TestSerialComm::writesFramesWholeAndInOrder() {
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QByteArray, expected);

    OpenSensorPort();
    for (QByteArray frame : frames) {
        QVERIFY(comm_->WriteData(frame.constData(), std::uint16_t(frame.size())));
        frame.fill('\xEE'); // the component keeps its own copy
    }
    QCOMPARE(sensor_->Receive(expected.size()), expected);
    QThread::msleep(100);
    QCOMPARE(sensor_->ReceiveAvailable(), QByteArray());
}

void TestSerialComm::refusesWritesWhenNothingSends() {
    const QByteArray frame = QByteArray::fromHex("B5030025");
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
    QTest::newRow("always one stop bit") << 19200u << 2u << uint(B19200);
}

void TestSerialComm::programsTheLine() {
    QFETCH(quint32, baudRate);
    QFETCH(quint32, stopBits);
    QFETCH(uint, speed);

    // A port left with flow control and two stop bits by an earlier program.
    termios line{};
    QCOMPARE(::tcgetattr(sensor_->SlaveDescriptor(), &line), 0);
    line.c_iflag |= IXOFF | IXANY;
    line.c_cflag |= CRTSCTS | CSTOPB;
    QCOMPARE(::tcsetattr(sensor_->SlaveDescriptor(), TCSANOW, &line), 0);

    comm_->BaudRate = baudRate;
    comm_->StopBits = stopBits;
    OpenSensorPort();

    QCOMPARE(::tcgetattr(sensor_->SlaveDescriptor(), &line), 0);
    QCOMPARE(uint(cfgetispeed(&line)), speed);
    QCOMPARE(uint(cfgetospeed(&line)), speed);
    QCOMPARE(line.c_cflag & (CSTOPB | PARENB | CRTSCTS), tcflag_t(0));
    QCOMPARE(line.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    QCOMPARE(line.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), tcflag_t(0));
    QCOMPARE(line.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
}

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
    QCOMPARE(OpenFailureText(*comm_), "(opened)");
}

void TestSerialComm::raisesHangupWhenLineGoesAway() {
    OpenSensorPort();
    sensor_->Unplug();
    QTRY_COMPARE_WITH_TIMEOUT(recorder_.hangups, 1, 5000);

    // A write into the lost line fails as well, but the notice comes once.
    comm_->WriteData("x", 1);
    QTest::qWait(300);
    QCOMPARE(recorder_.hangups, 1);
    QVERIFY(recorder_.deliveries.isEmpty());
    comm_->ClosePort();
}

void TestSerialComm::raisesHangupWhenWriteStalls() {
    // Nobody reads the sensor's side, so the line fills up and a write cannot finish.
    OpenSensorPort();
    const QByteArray block = Pattern(65535);
    for (int i = 0; i < 4; ++i)
        QVERIFY(comm_->WriteData(block.constData(), std::uint16_t(block.size())));
    QTRY_COMPARE_WITH_TIMEOUT(recorder_.hangups, 1, 5000);

    QVERIFY(!comm_->WriteData(block.constData(), 1));
    QTest::qWait(200);
    QCOMPARE(recorder_.hangups, 1);
}

void TestSerialComm::closesDuringStalledWrite() {
    OpenSensorPort();
    const QByteArray block = Pattern(65535);
    for (int i = 0; i < 4; ++i)
        QVERIFY(comm_->WriteData(block.constData(), std::uint16_t(block.size())));
    comm_->ClosePort();
    QVERIFY(!comm_->IsOpen());
    QTest::qWait(300);
    QCOMPARE(recorder_.hangups, 0);
}

void TestSerialComm::deliversQueuedDataAfterClose() {
    OpenSensorPort();
    QVERIFY(sensor_->Send("before close"));
    QThread::msleep(DeliveryQueuedMs); // cut and queued, not yet handled

    comm_->ClosePort();
    QVERIFY(recorder_.deliveries.isEmpty());
    comm_->CommPort = "COM2";
    QCOMPARE(OpenFailureText(*comm_), "(opened)");
    QVERIFY(recorder_.deliveries.isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(recorder_.deliveries, QList<QByteArray>{"before close"}, 5000);
}

void TestSerialComm::dropsHangupOfClosedLine() {
    OpenSensorPort();
    sensor_->Unplug();
    QThread::msleep(DeliveryQueuedMs); // the notice is queued, not yet handled

    comm_->ClosePort();
    comm_->CommPort = "COM2";
    QCOMPARE(OpenFailureText(*comm_), "(opened)");
    QTest::qWait(300);
    QCOMPARE(recorder_.hangups, 0);
    QVERIFY(comm_->IsOpen());
}

void TestSerialComm::survivesDestructionWhileOpen() {
    OpenSensorPort();
    QVERIFY(sensor_->Send("queued"));
    QThread::msleep(DeliveryQueuedMs);
    QVERIFY(comm_->WriteData("unsent", 6));
    comm_.reset();
    QTest::qWait(100);
    QVERIFY(recorder_.deliveries.isEmpty());
}

void TestSerialComm::releasesEveryDescriptor() {
    const int before = OpenDescriptorCount();
    TSerialComm holder;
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
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].contains("COM3"));
    QVERIFY(lines[1].contains("COM1"));
}

QTEST_GUILESS_MAIN(TestSerialComm)
#include "tst_serialcomm.moc"
