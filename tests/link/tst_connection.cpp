/*
 * Checks ProbePorts and ReopenPort on pseudo-terminals that stand in for serial ports. A Bench
 * creates the terminals and maps COM names to them, and a TSerialComm is then probed or moved
 * across those names. Whether a port was really released is judged from outside, by opening it
 * with a second component. The lock folder has to be set before a port is opened, which
 * initTestCase does.
 */
#include "link/Connection.h"
#include "link/PortNames.h"
#include "testing/SensorTerminal.h"
#include "testing/TemporaryPortMap.h"
#include "tests/link/Recorder.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>

#include <termios.h>

using namespace orvale;

namespace {

QString ComName(int number) {
    return "COM" + QString::number(number);
}

// Sensors on the given COM numbers; every other COM name points nowhere.
struct Bench {
    // The terminals come first because the map needs their slave paths.
    explicit Bench(const QList<int>& numbers) {
        QMap<int, QString> targets;
        for (const int number : numbers) {
            sensors[number] = std::make_unique<SensorTerminal>();
            targets[number] = sensors[number]->SlavePath();
        }
        map = std::make_unique<TemporaryPortMap>(targets);
    }

    bool IsValid() const {
        for (const auto& [number, sensor] : sensors) {
            if (!sensor->IsValid())
                return false;
        }
        return map->IsValid();
    }

    // Declared before the map and so destroyed after it: the names go before the terminals they
    // point to.
    std::map<int, std::unique_ptr<SensorTerminal>> sensors;
    std::unique_ptr<TemporaryPortMap> map;
};

// A port held by another component does not open, so true also means that nobody holds it. A false
// return and an error both count as failure.
bool OpensElsewhere(const QString& portName) {
    TSerialComm comm;
    comm.CommPort = portName;
    return OpenFailureText(comm) == "(opened)";
}

} // namespace

class TestConnection : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void probeListsPortsThatOpen_data();
    void probeListsPortsThatOpen();
    void reopenMovesToTheNamedPort();
    void reopenFailureLeavesPortClosed();

private:
    QTemporaryDir lockFolder_;
};

void TestConnection::initTestCase() {
    // Lock files of the pseudo-terminals go into a scratch folder, not the host's.
    QVERIFY(lockFolder_.isValid());
    qputenv("ORVALE_LOCK_DIR", QFile::encodeName(lockFolder_.path()));
}

void TestConnection::probeListsPortsThatOpen_data() {
    QTest::addColumn<QList<int>>("mapped");
    QTest::addColumn<QList<int>>("held");
    QTest::addColumn<QStringList>("expected");

    // Mapped as 5, 2 but expected in ascending order.
    QTest::newRow("only COM2 and COM5 exist")
        << QList{5, 2} << QList<int>{} << QStringList{"COM2", "COM5"};
    QTest::newRow("no port exists") << QList<int>{} << QList<int>{} << QStringList{};
    QTest::newRow("a port held by another is not listed")
        << QList{2, 5} << QList{2} << QStringList{"COM5"};
    QStringList allNames;
    QList<int> allNumbers;
    // Expected in order of number, so COM2 comes before COM10, unlike in a sort by text.
    for (int number = 1; number <= 14; ++number) {
        allNumbers.append(number);
        allNames.append(ComName(number));
    }
    QTest::newRow("all fourteen exist") << allNumbers << QList<int>{} << allNames;
}

void TestConnection::probeListsPortsThatOpen() {
    QFETCH(QList<int>, mapped);
    QFETCH(QList<int>, held);
    QFETCH(QStringList, expected);

    Bench bench(mapped);
    QVERIFY(bench.IsValid());
    // Lives to the end of the test, so the port stays held during the probe.
    TSerialComm holder;
    for (const int number : held) {
        holder.CommPort = ComName(number);
        QCOMPARE(OpenFailureText(holder), "(opened)");
    }

    TSerialComm comm;
    SetLineSettings(comm);
    // Created after the held port is opened, so that the count covers the probe's own lines.
    StandardErrorCapture standardError;
    QCOMPARE(ProbePorts(comm), expected);
    // Names that lead nowhere are the probe's daily bread; a held port is worth a line.
    QCOMPARE(standardError.Text().count('\n'), held.size());
    // The flag must be on once the probe returns, even though missing names wrote nothing during
    // it.
    QVERIFY(comm.ReportMissingPorts);

    QVERIFY(!comm.IsOpen());
    for (const QString& name : expected)
        QVERIFY2(OpensElsewhere(name), qPrintable(name + " was left open"));
}

void TestConnection::reopenMovesToTheNamedPort() {
    Bench bench({2, 5});
    QVERIFY(bench.IsValid());
    TSerialComm comm;
    Recorder recorder;
    recorder.Attach(comm);

    QVERIFY(ReopenPort(comm, "COM2"));
    // These values differ on purpose from what the reopen must set: COM5 is expected at 19200 baud
    // with one stop bit, which shows that ReopenPort applies its own line settings.
    comm.BaudRate = 9600;
    comm.Bits = 7;
    comm.StopBits = 2;
    QVERIFY(ReopenPort(comm, "com5"));

    // The lower-case name finds COM5 and is kept as it was given.
    QCOMPARE(comm.CommPort, "com5");
    QVERIFY(OpensElsewhere("COM2"));
    termios line{};
    QCOMPARE(::tcgetattr(bench.sensors[5]->SlaveDescriptor(), &line), 0);
    QCOMPARE(cfgetispeed(&line), speed_t(B19200));
    QCOMPARE(line.c_cflag & CSTOPB, tcflag_t(0));

    // The handlers were attached before the first open, so this also shows that they survive the
    // move.
    QVERIFY(bench.sensors[5]->Send("from COM5"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.deliveries, QList<QByteArray>{"from COM5"}, 5000);
}

void TestConnection::reopenFailureLeavesPortClosed() {
    Bench bench({2});
    QVERIFY(bench.IsValid());
    TSerialComm comm;
    QVERIFY(ReopenPort(comm, "COM2"));

    // If ReopenPort merely returned false, this text would remain and the compare below would
    // fail: an error has to be raised.
    QString message = "(no error)";
    try {
        QVERIFY(!ReopenPort(comm, "COM3"));
    } catch (const ESerialError& error) {
        message = error.Message();
    }
    QCOMPARE(message, "Ошибка открытия порта");
    QVERIFY(!comm.IsOpen());
    // The old port must be free even though the move failed.
    QVERIFY(OpensElsewhere("COM2"));
}

QTEST_GUILESS_MAIN(TestConnection)
#include "tst_connection.moc"
