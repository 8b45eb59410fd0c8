#include "PortMap.h"
#include "PortNames.h"
#include "TemporaryPortMap.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>

class TestPortNames : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void mapsNameToDevice_data();
    void mapsNameToDevice();
    void portMapDefaultsToHomeConfig();

private:
    std::unique_ptr<TemporaryPortMap> map_;
};

void TestPortNames::initTestCase() {
    map_ = std::make_unique<TemporaryPortMap>(QMap<int, QString>{{1, "/dev/pts/999"}});
    QVERIFY(map_->IsValid());
    QVERIFY(QFile::remove(map_->Folder() + "/com3"));
}

void TestPortNames::mapsNameToDevice_data() {
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("expected");

    const QString map = map_->Folder();
    QTest::newRow("empty name: no device") << ""
                                           << "";
    QTest::newRow("name with a zero character: no device") << QString("COM1") + QChar(0) << "";
    QTest::newRow("COM name through its link") << "COM1" << map + "/com1";
    QTest::newRow("any letter case") << "cOm1" << map + "/com1";
    QTest::newRow("a link to a missing target still decides") << "COM2" << map + "/com2";
    QTest::newRow("COM name without link") << "COM3"
                                           << "/dev/ttyS2";
    QTest::newRow("COM name beyond the probe") << "COM15"
                                               << "/dev/ttyS14";
    QTest::newRow("COM0 is an ordinary name") << "COM0"
                                              << "/dev/COM0";
    QTest::newRow("a leading zero makes an ordinary name") << "COM01"
                                                           << "/dev/COM01";
    QTest::newRow("a trailing line break makes an ordinary name") << "COM1\n"
                                                                  << "/dev/COM1\n";
    QTest::newRow("other name under /dev") << "ttyUSB0"
                                           << "/dev/ttyUSB0";
    QTest::newRow("absolute path as typed") << "/dev/ttyACM0"
                                            << "/dev/ttyACM0";
    QTest::newRow("relative path as typed") << "ports/sensor"
                                            << "ports/sensor";
    QTest::newRow("shell text is only a name") << "$(reboot);x"
                                               << "/dev/$(reboot);x";
}

void TestPortNames::mapsNameToDevice() {
    QFETCH(QString, portName);
    QFETCH(QString, expected);
    QCOMPARE(DevicePathForPort(portName).path, expected);
}

void TestPortNames::portMapDefaultsToHomeConfig() {
    const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    const QString folder = QString::fromStdString(PortMapFolder().string());
    qputenv("XDG_CONFIG_HOME", configHome);
    QCOMPARE(folder, QDir::homePath() + "/.config/orvale-monitor/ports");
}

QTEST_GUILESS_MAIN(TestPortNames)
#include "tst_portnames.moc"
