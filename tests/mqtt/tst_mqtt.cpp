// poll --mqtt against a real broker: Debian's mosquitto, started here on 127.0.0.1 with a
// password file and a certificate authority made for the test, and mosquitto_sub as the lab's
// reader. The sensor is the simulated one, in a temporary port map.

#include "mqtt/MqttPublisher.h"
#include "mqtt/MqttQueue.h"
#include "records/RecordOutput.h"
#include "testing/ChildSignals.h"
#include "testing/LoopbackPort.h"
#include "testing/SimulatorProcess.h"
#include "testing/TemporaryPortMap.h"
#include "testing/Waiting.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvale;
using namespace std::chrono_literals;

namespace {

constexpr int SensorAddress = 7;
const QString Bench = QStringLiteral("lab");
const QString RecordTopic = QStringLiteral("orvale/lab/COM3/7");
const QString BenchStatus = QStringLiteral("orvale/lab/status");
// The broker is away this long while poll goes on.
constexpr std::chrono::milliseconds Outage{10s};

bool WriteFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.setPermissions(permissions);
}

QStringList FileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    lines.removeAll(QString());
    return lines;
}

bool Run(const QString& program, const QStringList& arguments, const QString& folder) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    return process.waitForFinished(PatienceMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

struct Received {
    QString topic;
    QString payload;
};

} // namespace

class TestMqtt : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyRecordArrivesOnceInOrder();
    void watchPublishesWhatItRecords();
    void statusIsRetainedForLateSubscribers();
    void brokerAwayLosesNothing();
    void queueOutlivesARestartOfOrvale();
    void brokerRefusalAtStart_data();
    void brokerRefusalAtStart();
    void topicPartsStayOneLevel_data();
    void topicPartsStayOneLevel();
    void unsafeCredentialsAreRefused_data();
    void unsafeCredentialsAreRefused();
    void wrongBrokerAddressesAreRefused_data();
    void wrongBrokerAddressesAreRefused();
    void namesMqttRefusesAreUsageErrors_data();
    void namesMqttRefusesAreUsageErrors();
    void damagedQueueLosesNoRecord_data();
    void damagedQueueLosesNoRecord();
    void unusableQueuePlacesAreRefused_data();
    void unusableQueuePlacesAreRefused();
    void recordThatCannotBeQueuedEndsTheRun();
    void smallQueueSaysNothingOfDropsThatArrived();
    void boundDropsWhatCannotGoOut();
    void backlogIsDrainedNotDropped();
    void silentBrokerHoldsUpNoEnd_data();
    void silentBrokerHoldsUpNoEnd();
    void heldPortIsRefusedBeforeTheQueue_data();
    void heldPortIsRefusedBeforeTheQueue();
    void unsafeTlsFilesAreRefused_data();
    void unsafeTlsFilesAreRefused();

private:
    void StartSensor();
    void StartBroker();
    void StopBroker();
    void StartReader();
    void StartOrvale(QProcess& process, const QStringList& options);
    [[nodiscard]] QStringList PollArguments(const QStringList& options) const;
    [[nodiscard]] QList<Received> ReadSoFar();
    [[nodiscard]] QStringList Payloads(const QString& topic);
    // What one that subscribes now learns at once of the bench's status: the retained message.
    [[nodiscard]] QString RetainedStatus() const;
    // Each record's first arrival, in order: QoS 1 may deliver again what a lost connection
    // left unconfirmed.
    [[nodiscard]] QStringList FirstArrivals(const QString& topic);
    QString Scratch(const QString& name) const { return map_->ScratchFolder() + u'/' + name; }
    QString QueueFolder() const { return Scratch("state/orvale/mqtt/lab@COM3"); }
    [[nodiscard]] QString BrokerUrl() const {
        return QStringLiteral("mqtt://127.0.0.1:%1").arg(plainPort_);
    }

    QTemporaryDir certificates_;
    std::unique_ptr<TemporaryPortMap> map_;
    std::unique_ptr<QProcess> sensor_;
    std::unique_ptr<QProcess> broker_;
    std::unique_ptr<QProcess> reader_;
    QByteArray brokerLog_;
    QByteArray readerOut_;
    int plainPort_ = 0;
    int tlsPort_ = 0;
    bool stateMounted_ = false;
};

// A certificate authority that signed the broker's certificate, and another one that did not.
void TestMqtt::initTestCase() {
    QVERIFY(QFile::exists("/usr/sbin/mosquitto"));
    const QString folder = certificates_.path();
    const QStringList ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    for (const QString& ca : {QStringLiteral("ca"), QStringLiteral("other-ca")})
        QVERIFY(Run("openssl",
                    QStringList{"req", "-x509"} + ecKey +
                        QStringList{"-keyout", ca + ".key", "-out", ca + ".crt", "-days", "2",
                                    "-subj", "/CN=orvale test " + ca},
                    folder));
    QVERIFY(Run(
        "openssl",
        QStringList{"req"} + ecKey +
            QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
        folder));
    QVERIFY(WriteFile(folder + "/san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n",
                      QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(Run("openssl",
                {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "san.ext"},
                folder));
}

void TestMqtt::init() {
    map_ = std::make_unique<TemporaryPortMap>();
    QVERIFY(map_->IsValid());
    QVERIFY(QDir().mkpath(Scratch("lock")));
    QVERIFY(QDir().mkpath(Scratch("broker/db")));
    qputenv("ORVALE_LOCK_DIR", Scratch("lock").toLocal8Bit());
    qputenv("XDG_STATE_HOME", Scratch("state").toLocal8Bit());
    brokerLog_.clear();
    readerOut_.clear();

    const QString folder = Scratch("broker");
    QVERIFY(Run("mosquitto_passwd", {"-c", "-b", folder + "/passwd", "bench", "secret"}, folder));
    QVERIFY(WriteFile(Scratch("auth"), "bench\nsecret\n", QFile::ReadOwner | QFile::WriteOwner));
    plainPort_ = FreeLoopbackPort();
    tlsPort_ = FreeLoopbackPort();
    const QString certs = certificates_.path();
    const QString config =
        QStringLiteral("user %1\n"
                       "allow_anonymous false\n"
                       "password_file %2/passwd\n"
                       "persistence true\n"
                       "persistence_location %2/db/\n"
                       "log_dest stderr\n"
                       "log_type all\n"
                       "listener %3 127.0.0.1\n"
                       "listener %4 127.0.0.1\n"
                       "cafile %5/ca.crt\n"
                       "certfile %5/server.crt\n"
                       "keyfile %5/server.key\n")
            .arg(QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name), folder)
            .arg(plainPort_)
            .arg(tlsPort_)
            .arg(certs);
    QVERIFY(WriteFile(folder + "/mosquitto.conf", config.toUtf8(),
                      QFile::ReadOwner | QFile::WriteOwner));
    StartBroker();
}

void TestMqtt::cleanup() {
    for (auto* process : {&reader_, &sensor_, &broker_}) {
        if (*process && (*process)->state() != QProcess::NotRunning) {
            (*process)->terminate();
            if (!(*process)->waitForFinished(PatienceMs))
                (*process)->kill();
        }
        process->reset();
    }
    if (std::exchange(stateMounted_, false))
        ::umount2(QFile::encodeName(Scratch("state")).constData(), MNT_DETACH);
    map_.reset();
}

void TestMqtt::StartBroker() {
    broker_ = std::make_unique<QProcess>();
    broker_->setProcessChannelMode(QProcess::MergedChannels);
    broker_->start("/usr/sbin/mosquitto", {"-c", Scratch("broker/mosquitto.conf")});
    QVERIFY(broker_->waitForStarted(PatienceMs));
    QVERIFY2(WaitUntil([&] {
                 brokerLog_ += broker_->readAll();
                 return brokerLog_.contains(" running") || broker_->state() == QProcess::NotRunning;
             }),
             brokerLog_.constData());
    QVERIFY2(broker_->state() == QProcess::Running, brokerLog_.constData());
}

// As an operator stops it: the broker keeps its sessions on disk, so the reader's
// subscription outlives the gap, as in a lab.
void TestMqtt::StopBroker() {
    brokerLog_ += broker_->readAll();
    broker_->terminate();
    QVERIFY(broker_->waitForFinished(PatienceMs));
    brokerLog_.clear();
}

// The lab's reader: a lasting session at QoS 1, so that nothing published while it reconnects
// is lost to it.
void TestMqtt::StartReader() {
    reader_ = std::make_unique<QProcess>();
    reader_->start("mosquitto_sub", {"-h", "127.0.0.1", "-p", QString::number(plainPort_), "-u",
                                     "bench", "-P", "secret", "-q", "1", "-c", "-i", "tst-reader",
                                     "-t", "orvale/#", "-F", "%t\\t%p"});
    QVERIFY(reader_->waitForStarted(PatienceMs));
    QVERIFY2(WaitUntil([&] {
                 brokerLog_ += broker_->readAll();
                 return brokerLog_.contains("Sending SUBACK to tst-reader");
             }),
             brokerLog_.constData());
}

void TestMqtt::StartSensor() {
    QVERIFY(map_->Map(3, QString())); // a missing target: the simulator may replace the link
    QFile::remove(map_->Folder() + QStringLiteral("/com3"));
    sensor_ = std::make_unique<QProcess>();
    ResetSignalsInChild(*sensor_);
    QByteArray said;
    const QString device = StartSimulator(
        *sensor_, {"--as", "COM3", "--seed", "1", "--address", QString::number(SensorAddress)},
        said);
    QVERIFY2(!device.isEmpty(), sensor_->readAllStandardError().constData());
}

QStringList TestMqtt::PollArguments(const QStringList& options) const {
    return QStringList{
               "poll",     "COM3",  "--address", QString::number(SensorAddress), "--timeout", "1s",
               "--format", "jsonl", "--out",     Scratch("records.jsonl")} +
           options;
}

void TestMqtt::StartOrvale(QProcess& process, const QStringList& options) {
    ResetSignalsInChild(process);
    process.start(ORVALE_PATH, PollArguments(options));
    QVERIFY(process.waitForStarted(PatienceMs));
}

QList<Received> TestMqtt::ReadSoFar() {
    readerOut_ += reader_->readAllStandardOutput();
    QList<Received> received;
    for (const QString& line : QString::fromUtf8(readerOut_).split(u'\n')) {
        const qsizetype tab = line.indexOf(u'\t');
        if (tab > 0)
            received.append({line.left(tab), line.mid(tab + 1)});
    }
    return received;
}

QStringList TestMqtt::Payloads(const QString& topic) {
    QStringList payloads;
    for (const Received& each : ReadSoFar()) {
        if (each.topic == topic)
            payloads << each.payload;
    }
    return payloads;
}

QStringList TestMqtt::FirstArrivals(const QString& topic) {
    QStringList first;
    for (const QString& payload : Payloads(topic)) {
        if (!first.contains(payload))
            first << payload;
    }
    return first;
}

namespace {

QStringList Plain(const QString& auth) {
    return {"--bench", Bench, "--mqtt-auth", auth};
}

// The queue's head as it is saved: the offset right-aligned in 20 characters, and a line's end.
QByteArray HeadText(qint64 offset) {
    return QByteArray::number(offset).rightJustified(20, ' ') + '\n';
}

QByteArray QueueLine(const QByteArray& payload) {
    return RecordTopic.toUtf8() + '\t' + payload + '\n';
}

QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Short lines of bytes where TABs, slashes and wildcards are frequent, so that many would pass
// as "topic<TAB>payload" on topics outside the bench's.
QByteArray RandomLines() {
    static const QByteArray alphabet("ab/\t\n+#\xff\0 ", 11);
    QRandomGenerator random(36);
    QByteArray lines;
    for (int i = 0; i < 64 * 1024; ++i)
        lines += alphabet[random.bounded(int(alphabet.size()))];
    return lines + '\n';
}

// A broker's address that takes connections and never says a word: the kernel completes each
// handshake, nobody reads. With `full`, the queue of connections is full, so that a new one is
// never even answered.
UniqueFd SilentListener(int& port, bool full, std::vector<UniqueFd>& callers) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener.get(), full ? 0 : 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return UniqueFd();
    port = ntohs(address.sin_port);
    for (int i = 0; full && i < 2; ++i) {
        callers.push_back(
            UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
        (void)::connect(callers.back().get(), reinterpret_cast<sockaddr*>(&address), size);
    }
    return listener;
}

} // namespace

void TestMqtt::everyRecordArrivesOnceInOrder() {
    StartSensor();
    StartReader();
    QProcess poll;
    StartOrvale(poll, QStringList{"--every", "100ms", "--count", "10", "--mqtt",
                                  QStringLiteral("mqtt://127.0.0.1:%1").arg(plainPort_)} +
                          Plain(Scratch("auth")));
    QVERIFY(poll.waitForFinished(PatienceMs));
    QVERIFY2(poll.exitCode() == 0, poll.readAllStandardError().constData());
    const QStringList written = FileLines(Scratch("records.jsonl"));
    QCOMPARE(written.size(), 10);
    QVERIFY(WaitUntil([&] { return Payloads(RecordTopic).size() >= written.size(); }));
    QCOMPARE(Payloads(RecordTopic), written);
    // The bench said it was there, and at its end that it is gone.
    QVERIFY(WaitUntil([&] { return Payloads(BenchStatus).size() >= 2; }));
    QCOMPARE(Payloads(BenchStatus), (QStringList{"online", "offline"}));
}

// The live view publishes through the same door as poll, and says goodbye when it is closed.
void TestMqtt::watchPublishesWhatItRecords() {
    StartSensor();
    StartReader();
    QProcess watch;
    ResetSignalsInChild(watch);
    watch.start(ORVALE_PATH,
                QStringList{"watch", "COM3", "--address", QString::number(SensorAddress), "--every",
                            "200ms", "--timeout", "1s", "--out", Scratch("watch.jsonl"), "--mqtt",
                            QStringLiteral("mqtt://127.0.0.1:%1").arg(plainPort_)} +
                    Plain(Scratch("auth")));
    QVERIFY(watch.waitForStarted(PatienceMs));
    QVERIFY2(WaitUntil([&] {
                 return Payloads(RecordTopic).size() >= 3 || watch.state() == QProcess::NotRunning;
             }),
             watch.readAllStandardError().constData());
    ::kill(pid_t(watch.processId()), SIGTERM);
    QVERIFY(watch.waitForFinished(PatienceMs));
    QVERIFY2(watch.exitStatus() == QProcess::NormalExit && watch.exitCode() == 0,
             watch.readAllStandardError().constData());
    const QStringList written = FileLines(Scratch("watch.jsonl"));
    QVERIFY(WaitUntil([&] { return FirstArrivals(RecordTopic).size() >= written.size(); }));
    QCOMPARE(FirstArrivals(RecordTopic), written);
    QVERIFY(WaitUntil([&] { return Payloads(BenchStatus).size() >= 2; }));
    QCOMPARE(Payloads(BenchStatus), (QStringList{"online", "offline"}));
}

QString TestMqtt::RetainedStatus() const {
    QProcess subscriber;
    // Bounded: a status that is not retained never comes.
    subscriber.start("mosquitto_sub",
                     {"-h", "127.0.0.1", "-p", QString::number(plainPort_), "-u", "bench", "-P",
                      "secret", "-t", BenchStatus, "--retained-only", "-C", "1", "-W",
                      QString::number(PatienceMs / 1000)});
    if (!subscriber.waitForFinished(PatienceMs + 5000))
        subscriber.kill();
    return QString::fromUtf8(subscriber.readAllStandardOutput()).trimmed();
}

// A dashboard that joins while the bench runs sees it online at once, and one that joins after
// its end sees it offline: both are kept by the broker for those who come later.
void TestMqtt::statusIsRetainedForLateSubscribers() {
    StartSensor();
    StartReader();
    QProcess poll;
    StartOrvale(poll,
                QStringList{"--every", "100ms", "--mqtt", BrokerUrl()} + Plain(Scratch("auth")));
    QVERIFY2(WaitUntil([&] {
                 return Payloads(RecordTopic).size() >= 2 || poll.state() == QProcess::NotRunning;
             }),
             poll.readAllStandardError().constData());
    QCOMPARE(RetainedStatus(), QStringLiteral("online"));
    ::kill(pid_t(poll.processId()), SIGINT);
    QVERIFY(poll.waitForFinished(PatienceMs));
    QCOMPARE(poll.exitCode(), 0);
    QCOMPARE(RetainedStatus(), QStringLiteral("offline"));
}

void TestMqtt::brokerAwayLosesNothing() {
    StartSensor();
    StartReader();
    QProcess poll;
    StartOrvale(poll, QStringList{"--every", "200ms", "--mqtt",
                                  QStringLiteral("mqtt://127.0.0.1:%1").arg(plainPort_)} +
                          Plain(Scratch("auth")));
    QVERIFY(WaitUntil([&] { return Payloads(RecordTopic).size() >= 3; }));
    StopBroker();
    const qsizetype beforeOutage = FileLines(Scratch("records.jsonl")).size();
    RunEventLoop(Outage);
    // The records went on to the file all the while.
    QVERIFY(FileLines(Scratch("records.jsonl")).size() >= beforeOutage + 5);
    StartBroker();
    const qsizetype afterOutage = FileLines(Scratch("records.jsonl")).size();
    QVERIFY(WaitUntil([&] { return FirstArrivals(RecordTopic).size() > afterOutage; }));
    poll.kill(); // whatever poll wrote after this is not looked for
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(err.contains("lost 127.0.0.1"), qPrintable(err));
    const QStringList written = FileLines(Scratch("records.jsonl"));
    const QStringList arrived = FirstArrivals(RecordTopic);
    QCOMPARE(arrived, written.mid(0, arrived.size()));
}

void TestMqtt::queueOutlivesARestartOfOrvale() {
    StartSensor();
    StartReader();
    const QStringList options = QStringList{"--every", "100ms", "--mqtt",
                                            QStringLiteral("mqtt://127.0.0.1:%1").arg(plainPort_)} +
                                Plain(Scratch("auth"));
    QProcess first;
    StartOrvale(first, options);
    QVERIFY(WaitUntil([&] { return Payloads(RecordTopic).size() >= 2; }));
    StopBroker();
    const qsizetype beforeOutage = FileLines(Scratch("records.jsonl")).size();
    QVERIFY(
        WaitUntil([&] { return FileLines(Scratch("records.jsonl")).size() >= beforeOutage + 10; }));
    first.kill();
    QVERIFY(first.waitForFinished(PatienceMs));
    // A killed program leaves its line in exclusive mode: the sensor comes back on a fresh one.
    sensor_->terminate();
    QVERIFY(sensor_->waitForFinished(PatienceMs));
    StartSensor();

    StartBroker();
    QProcess second;
    StartOrvale(second, options + QStringList{"--count", "3"});
    QVERIFY(second.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(second.readAllStandardError());
    QVERIFY2(second.exitCode() == 0, qPrintable(err));
    QVERIFY2(err.contains("of an earlier run wait in the queue"), qPrintable(err));
    const QStringList written = FileLines(Scratch("records.jsonl"));
    QVERIFY(WaitUntil([&] { return FirstArrivals(RecordTopic).size() >= written.size(); }));
    QCOMPARE(FirstArrivals(RecordTopic), written);
}

void TestMqtt::brokerRefusalAtStart_data() {
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");

    QTest::newRow("right password")
        << false << QByteArray("secret") << QString() << QStringList() << 0 << QString();
    QTest::newRow("wrong password")
        << false << QByteArray("wrong") << QString() << QStringList() << 2
        << "refused the connection: Connection Refused: not authorised.";
    QTest::newRow("right CA") << true << QByteArray("secret") << "ca.crt" << QStringList() << 0
                              << QString();
    QTest::newRow("wrong CA") << true << QByteArray("secret") << "other-ca.crt" << QStringList()
                              << 2 << "certificate verify failed";
    QTest::newRow("wrong CA, not checked")
        << true << QByteArray("secret") << "other-ca.crt" << QStringList{"--mqtt-insecure"} << 0
        << "warning: --mqtt-insecure: the certificate of 127.0.0.1";
}

void TestMqtt::brokerRefusalAtStart() {
    QFETCH(bool, tls);
    QFETCH(QByteArray, password);
    QFETCH(QString, ca);
    QFETCH(QStringList, extra);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    StartSensor();
    QVERIFY(WriteFile(Scratch("auth"), "bench\n" + password + '\n',
                      QFile::ReadOwner | QFile::WriteOwner));
    QStringList options{"--count", "1", "--mqtt",
                        tls ? QStringLiteral("mqtts://127.0.0.1:%1").arg(tlsPort_)
                            : QStringLiteral("mqtt://127.0.0.1:%1").arg(plainPort_)};
    if (!ca.isEmpty())
        options << "--mqtt-ca" << certificates_.filePath(ca);
    QProcess poll;
    StartOrvale(poll, options + Plain(Scratch("auth")) + extra);
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(poll.exitCode() == exitCode, qPrintable(err));
    if (said.isEmpty())
        QVERIFY2(!err.contains("mqtt"), qPrintable(err));
    else
        QVERIFY2(err.count(said) == 1, qPrintable(err));
    // A refused run sent no request.
    QCOMPARE(FileLines(Scratch("records.jsonl")).isEmpty(), exitCode != 0);
}

void TestMqtt::topicPartsStayOneLevel_data() {
    QTest::addColumn<QString>("bench");
    QTest::addColumn<QString>("level");
    QTest::newRow("slash") << "bench/2"
                           << "bench%2F2";
    QTest::newRow("wildcards") << "+#"
                               << "%2B%23";
    QTest::newRow("percent") << "50%"
                             << "50%25";
    QTest::newRow("control character") << "a\tb"
                                       << "a%09b";
    QTest::newRow("empty") << ""
                           << "%";
}

void TestMqtt::topicPartsStayOneLevel() {
    QFETCH(QString, bench);
    QFETCH(QString, level);
    StartSensor();
    StartReader();
    QProcess poll;
    StartOrvale(poll,
                {"--count", "1", "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(plainPort_),
                 "--bench", bench, "--mqtt-auth", Scratch("auth")});
    QVERIFY(poll.waitForFinished(PatienceMs));
    QVERIFY2(poll.exitCode() == 0, poll.readAllStandardError().constData());
    const QString topic = "orvale/" + level + "/COM3/7";
    QVERIFY(WaitUntil([&] { return Payloads(topic).size() == 1; }));
    QCOMPARE(Payloads(topic), FileLines(Scratch("records.jsonl")));
    QVERIFY(WaitUntil([&] { return Payloads("orvale/" + level + "/status").size() == 2; }));
}

void TestMqtt::unsafeCredentialsAreRefused_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("authMode");
    QTest::addColumn<QString>("said");
    QTest::newRow("auth file readable by group")
        << "mqtt://127.0.0.1" << 0640 << "can be read by group or others (mode 0640)";
    QTest::newRow("auth file readable by others")
        << "mqtt://127.0.0.1" << 0604 << "can be read by group or others (mode 0604)";
    QTest::newRow("password in the address")
        << "mqtt://bench:secret@127.0.0.1" << 0600
        << "credentials go in --mqtt-auth FILE, never on the command line";
}

void TestMqtt::unsafeCredentialsAreRefused() {
    QFETCH(QString, url);
    QFETCH(int, authMode);
    QFETCH(QString, said);
    QVERIFY(::chmod(QFile::encodeName(Scratch("auth")).constData(), mode_t(authMode)) == 0);
    QProcess poll;
    StartOrvale(poll,
                {"--count", "1", "--mqtt", url, "--bench", Bench, "--mqtt-auth", Scratch("auth")});
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(poll.exitCode() == 1, qPrintable(err));
    QVERIFY2(err.contains(said), qPrintable(err));
    QVERIFY(!QDir(Scratch("state")).exists()); // nothing was queued or made
}

void TestMqtt::wrongBrokerAddressesAreRefused_data() {
    QTest::addColumn<QString>("url");
    QTest::newRow("empty port") << "mqtt://127.0.0.1:";
    QTest::newRow("port 0") << "mqtt://127.0.0.1:0";
    QTest::newRow("port 0 with TLS") << "mqtts://127.0.0.1:0";
}

void TestMqtt::wrongBrokerAddressesAreRefused() {
    QFETCH(QString, url);
    QProcess poll;
    StartOrvale(poll, QStringList{"--count", "1", "--mqtt", url} + Plain(Scratch("auth")));
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(poll.exitCode() == 1, qPrintable(err));
    QVERIFY2(err.contains("(a port from 1 to 65535), not '" + url + "'"), qPrintable(err));
}

// A name the client library refuses must never reach it: it would give no client at all.
void TestMqtt::namesMqttRefusesAreUsageErrors_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("bench");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("said");
    const QString character = "cannot be part of an MQTT topic: it holds a character MQTT does "
                              "not allow";
    const QString tooLong = "cannot be part of an MQTT topic: the topics would be longer than "
                            "the 65535 bytes";
    QTest::newRow("U+0080") << "poll"
                            << "lab\u0080"
                            << "COM3"
                            << "--bench 'lab\\u0080' " + character;
    QTest::newRow("U+009F") << "poll"
                            << "lab\u009F"
                            << "COM3"
                            << "--bench 'lab\\u009f' " + character;
    QTest::newRow("U+FDD0") << "poll"
                            << "lab\uFDD0"
                            << "COM3"
                            << "--bench 'lab\\ufdd0' " + character;
    QTest::newRow("U+FFFF") << "poll" << QString("lab") + QChar(0xFFFF) << "COM3"
                            << "--bench 'lab\\uffff' " + character;
    QTest::newRow("bench of 65535 characters")
        << "poll" << QString(65535, u'b') << "COM3"
        << "--bench '" + QString(60, u'b') + "... (65535 characters)' " + tooLong;
    QTest::newRow("bench and port too long together")
        << "poll" << QString(40000, u'b') << "/tmp/" + QString(30000, u'p')
        << "with the port '/tmp/ppp";
    QTest::newRow("port path with U+0080") << "poll" << Bench << "/tmp/tty\u0080"
                                           << "the port '/tmp/tty\\u0080' " + character;
    QTest::newRow("watch") << "watch"
                           << "lab\u0080"
                           << "COM3"
                           << "--bench 'lab\\u0080' " + character;
}

void TestMqtt::namesMqttRefusesAreUsageErrors() {
    QFETCH(QString, command);
    QFETCH(QString, bench);
    QFETCH(QString, port);
    QFETCH(QString, said);
    QProcess orvale;
    ResetSignalsInChild(orvale);
    orvale.start(ORVALE_PATH, {command, port, "--address", QString::number(SensorAddress), "--mqtt",
                               BrokerUrl(), "--bench", bench, "--mqtt-auth", Scratch("auth")});
    QVERIFY(orvale.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(orvale.readAllStandardError());
    QVERIFY2(orvale.exitStatus() == QProcess::NormalExit && orvale.exitCode() == 1,
             qPrintable(err));
    QVERIFY2(err.contains(said), qPrintable(err));
    QVERIFY(!QDir(Scratch("state")).exists());
}

// Each damaged queue is mended or set aside at the start, and the records it holds reach the
// broker once each, before those of the run.
void TestMqtt::damagedQueueLosesNoRecord_data() {
    QTest::addColumn<QByteArray>("records");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QStringList>("arriving");
    QTest::addColumn<QByteArray>("setAside");
    QTest::addColumn<QString>("said");
    const QByteArray delivered = QueueLine("delivered");
    const QByteArray first = QueueLine("first");
    const QByteArray second = QueueLine("second");
    const QStringList both{"first", "second"};
    const QString kept = "that are no record (no TAB, a topic MQTT refuses, or one not under "
                         "orvale/lab/), moved to";
    for (const QByteArray& bad :
         {QByteArray("garbage without a tab\n"), QByteArray("orvale/lab/\xff\xfe/7\tnot UTF-8\n"),
          QByteArray("orvale/lab/\xc2\x80/7\tC1 control\n"), QByteArray("orvale/lab/#\twildcard\n"),
          QByteArray("orvale/+/COM3/7\twildcard\n"), QByteArray("\tempty topic\n"),
          QByteArray("orvale/lab\0/7\tNUL in the topic\n", 31),
          QByteArray("orvale/elsewhere/COM3/7\tanother bench\n"),
          QByteArray("lab/COM3/7\toutside orvale/\n")})
        QTest::addRow("bad line: %s",
                      bad.left(bad.indexOf('\n')).toPercentEncoding(" /\t").constData())
            << first + bad + second << HeadText(0) << both << bad << kept;
    QTest::newRow("random lines with TABs")
        << first + RandomLines() + second << HeadText(0) << both << RandomLines() << kept;
    QTest::newRow("bad lines before and after")
        << "junk\n" + first + "\tno topic\n" + second + "more junk\n"
        << QByteArray() << both << QByteArray("junk\n\tno topic\nmore junk\n") << "3 lines " + kept;
    QTest::newRow("head past the end")
        << delivered + first + second << HeadText(1'000'000)
        << QStringList{"delivered", "first", "second"} << QByteArray()
        << "points past the end of its records (byte 1000000 of " +
               QString::number(delivered.size() + first.size() + second.size()) + ")";
    QTest::newRow("head in the middle of a line")
        << delivered + first + second << HeadText(delivered.size() + 5) << both << QByteArray()
        << "points into the middle of a line (byte " + QString::number(delivered.size() + 5) +
               "); the queue goes on from that line's start (byte " +
               QString::number(delivered.size()) + ")";
    QTest::newRow("head unreadable")
        << delivered + first + second << QByteArray("not a head at all\n")
        << QStringList{"delivered", "first", "second"} << QByteArray() << "cannot be read";
    QTest::newRow("head with old bytes after it")
        << delivered + first + second << HeadText(delivered.size()) + "      1234567890\n"
        << QStringList{"delivered", "first", "second"} << QByteArray() << "cannot be read";
    QTest::newRow("first line longer than any record")
        << QByteArray(LongestQueueLine + 1, 'x') + '\n' + first + second << HeadText(0) << both
        << QByteArray()
        << "1 lines longer than any record (" + QString::number(LongestQueueLine) +
               " bytes), dropped unread";
}

void TestMqtt::damagedQueueLosesNoRecord() {
    QFETCH(QByteArray, records);
    QFETCH(QByteArray, head);
    QFETCH(QStringList, arriving);
    QFETCH(QByteArray, setAside);
    QFETCH(QString, said);
    QVERIFY(QDir().mkpath(QueueFolder()));
    QVERIFY(QFile::setPermissions(QueueFolder(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(WriteFile(QueueFolder() + "/records", records, QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(WriteFile(QueueFolder() + "/head", head, QFile::ReadOwner | QFile::WriteOwner));
    StartSensor();
    StartReader();
    QProcess poll;
    StartOrvale(poll, QStringList{"--count", "2", "--every", "200ms", "--mqtt", BrokerUrl()} +
                          Plain(Scratch("auth")));
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(poll.exitStatus() == QProcess::NormalExit && poll.exitCode() == 0, qPrintable(err));
    const QStringList expected = arriving + FileLines(Scratch("records.jsonl"));
    QVERIFY2(WaitUntil([&] { return Payloads(RecordTopic).size() >= expected.size(); }),
             qPrintable(err));
    QCOMPARE(Payloads(RecordTopic), expected);
    for (const Received& each : ReadSoFar())
        QVERIFY2(each.topic == RecordTopic || each.topic == BenchStatus, qPrintable(each.topic));
    QVERIFY2(err.count(said) == 1, qPrintable(err));
    QCOMPARE(FileBytes(QueueFolder() + "/rejected"), setAside);
    // The queue is whole again, and emptied once the broker had all of it.
    QCOMPARE(FileBytes(QueueFolder() + "/records"), QByteArray());
    QCOMPARE(FileBytes(QueueFolder() + "/head"), HeadText(0));
}

// %1 stands for the queue's folder.
void TestMqtt::unusableQueuePlacesAreRefused_data() {
    QTest::addColumn<QString>("fifo");
    QTest::addColumn<bool>("othersFolder");
    QTest::addColumn<QString>("said");
    QTest::newRow("records file is a FIFO")
        << "records" << false << "queue file %1/records cannot be used: it is no regular file";
    QTest::newRow("head file is a FIFO")
        << "head" << false << "queue file %1/head cannot be used: it is no regular file";
    QTest::newRow("folder of another user")
        << QString() << true << "queue folder %1 belongs to another user";
}

void TestMqtt::unusableQueuePlacesAreRefused() {
    QFETCH(QString, fifo);
    QFETCH(bool, othersFolder);
    QFETCH(QString, said);
    QVERIFY(QDir().mkpath(QueueFolder()));
    QVERIFY(::chmod(QFile::encodeName(QueueFolder()).constData(), 0700) == 0);
    if (!fifo.isEmpty())
        QVERIFY(::mkfifo(QFile::encodeName(QueueFolder() + '/' + fifo).constData(), 0600) == 0);
    if (othersFolder) {
        if (::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QVERIFY(::chown(QFile::encodeName(QueueFolder()).constData(), 65534, 65534) == 0);
    }
    StartSensor();
    QProcess poll;
    StartOrvale(poll, QStringList{"--count", "1", "--mqtt", BrokerUrl()} + Plain(Scratch("auth")));
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(poll.exitStatus() == QProcess::NormalExit && poll.exitCode() == 1, qPrintable(err));
    QVERIFY2(err.contains(said.arg(QueueFolder())), qPrintable(err));
    QVERIFY2(!err.contains("chmod"), qPrintable(err));
}

// The state folder on a full file system (a small one mounted for the test where it may, else
// a file size limit): the record that cannot be queued is still shown, the reason said once,
// and the run ends with the output's exit code.
void TestMqtt::recordThatCannotBeQueuedEndsTheRun() {
    const QString state = Scratch("state");
    QVERIFY(QDir().mkpath(QueueFolder()));
    stateMounted_ = ::mount("tmpfs", QFile::encodeName(state).constData(), "tmpfs", 0,
                            "size=64k,mode=0700") == 0;
    QVERIFY(QDir().mkpath(QueueFolder()));
    QVERIFY(::chmod(QFile::encodeName(QueueFolder()).constData(), 0700) == 0);
    if (stateMounted_) {
        QFile filler(state + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    StartSensor();
    QProcess poll;
    // Records go to standard output, away from the full state folder and its limit.
    ResetSignalsInChild(poll, [mounted = stateMounted_] {
        if (mounted)
            return;
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256, 256}; // a lock file fits, a record does not
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    poll.start(ORVALE_PATH, QStringList{"poll", "COM3", "--address", QString::number(SensorAddress),
                                        "--timeout", "1s", "--format", "jsonl", "--every", "100ms",
                                        "--count", "5", "--mqtt", BrokerUrl()} +
                                Plain(Scratch("auth")));
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(poll.exitStatus() == QProcess::NormalExit && poll.exitCode() == 5, qPrintable(err));
    QVERIFY2(err.count("mqtt: a record cannot be queued in " + QueueFolder()) == 1,
             qPrintable(err));
    if (stateMounted_)
        QVERIFY2(err.contains("No space left on device"), qPrintable(err));
    const QStringList shown =
        QString::fromUtf8(poll.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown[0].contains("\"address\":7"));
    QCOMPARE(FileBytes(QueueFolder() + "/records"), QByteArray()); // cut back, nothing torn
}

// A queue of one record while the broker is up: each record is with the client when the next
// comes, yet none of them is lost.
void TestMqtt::smallQueueSaysNothingOfDropsThatArrived() {
    StartSensor();
    StartReader();
    QProcess poll;
    StartOrvale(poll, QStringList{"--count", "5", "--every", "200ms", "--mqtt-queue", "1", "--mqtt",
                                  BrokerUrl()} +
                          Plain(Scratch("auth")));
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(poll.exitCode() == 0, qPrintable(err));
    const QStringList written = FileLines(Scratch("records.jsonl"));
    QCOMPARE(written.size(), 5);
    QVERIFY(WaitUntil([&] { return Payloads(RecordTopic).size() >= written.size(); }));
    QCOMPARE(Payloads(RecordTopic), written);
    QVERIFY2(!err.contains("dropped"), qPrintable(err));
}

// With the broker away the bound holds: the oldest records go, the run says how many and ends
// with exit status 5.
void TestMqtt::boundDropsWhatCannotGoOut() {
    const QString away = QStringLiteral("mqtt://127.0.0.1:%1").arg(FreeLoopbackPort());
    StartSensor();
    QProcess poll;
    StartOrvale(poll, QStringList{"--count", "30", "--every", "50ms", "--mqtt-queue", "10",
                                  "--mqtt", away} +
                          Plain(Scratch("auth")));
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(poll.exitStatus() == QProcess::NormalExit && poll.exitCode() == 5, qPrintable(err));
    QCOMPARE(FileLines(Scratch("records.jsonl")).size(), 30);
    QVERIFY2(err.contains("mqtt: 20 of the oldest records were dropped"), qPrintable(err));
    QVERIFY2(err.contains("mqtt: 10 records wait in " + QueueFolder()), qPrintable(err));
    const qint64 head = FileBytes(QueueFolder() + "/head").trimmed().toLongLong();
    const QStringList queued = QString::fromUtf8(FileBytes(QueueFolder() + "/records").mid(head))
                                   .split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(queued.size(), 10);
    QCOMPARE(queued.last(), RecordTopic + '\t' + FileLines(Scratch("records.jsonl")).last());
}

// A backlog of an earlier run far beyond the bound goes whole to a broker that takes it, before
// the run's own records.
void TestMqtt::backlogIsDrainedNotDropped() {
    constexpr int Backlog = 2000;
    QVERIFY(QDir().mkpath(QueueFolder()));
    QVERIFY(QFile::setPermissions(QueueFolder(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QByteArray records;
    QStringList backlog;
    for (int i = 0; i < Backlog; ++i) {
        backlog << QStringLiteral("backlog %1").arg(i);
        records += QueueLine(backlog.last().toUtf8());
    }
    QVERIFY(WriteFile(QueueFolder() + "/records", records, QFile::ReadOwner | QFile::WriteOwner));
    StartSensor();
    StartReader();
    QProcess poll;
    StartOrvale(poll,
                QStringList{"--every", "200ms", "--mqtt-queue", "100", "--mqtt", BrokerUrl()} +
                    Plain(Scratch("auth")));
    QVERIFY2(WaitUntil([&] {
                 return FirstArrivals(RecordTopic).size() > Backlog ||
                        poll.state() == QProcess::NotRunning;
             }),
             poll.readAllStandardError().constData());
    ::kill(pid_t(poll.processId()), SIGINT);
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(poll.exitStatus() == QProcess::NormalExit && poll.exitCode() == 0, qPrintable(err));
    QVERIFY2(!err.contains("dropped"), qPrintable(err));
    const QStringList expected = backlog + FileLines(Scratch("records.jsonl"));
    QVERIFY(WaitUntil([&] { return FirstArrivals(RecordTopic).size() >= expected.size(); }));
    QCOMPARE(FirstArrivals(RecordTopic), expected);
}

// Whatever the broker does, SIGTERM ends the run within the publisher's own bound (and the
// outputs' grace, and a busy machine's slack), and what it did not confirm waits for the next
// run.
void TestMqtt::silentBrokerHoldsUpNoEnd_data() {
    QTest::addColumn<QString>("broker");
    QTest::addColumn<bool>("early"); // SIGTERM while the start waits for the broker
    QTest::newRow("takes the connection, never answers") << "accepts" << false;
    QTest::newRow("never takes the connection") << "full" << false;
    QTest::newRow("stops answering once connected") << "stops" << false;
    QTest::newRow("never answers, SIGTERM at the start") << "accepts" << true;
}

void TestMqtt::silentBrokerHoldsUpNoEnd() {
    QFETCH(QString, broker);
    QFETCH(bool, early);
    constexpr auto Slack = 2s;
    int port = plainPort_;
    std::vector<UniqueFd> callers;
    UniqueFd listener;
    if (broker != "stops") {
        listener = SilentListener(port, broker == "full", callers);
        QVERIFY(listener.get() >= 0);
    }
    StartSensor();
    QProcess poll;
    StartOrvale(poll, QStringList{"--every", "100ms", "--mqtt",
                                  QStringLiteral("mqtt://127.0.0.1:%1").arg(port)} +
                          Plain(Scratch("auth")));
    const qsizetype records = broker == "stops" ? 3 : 1;
    QVERIFY(WaitUntil([&] {
        if (early)
            return QDir(QueueFolder()).exists();
        return FileLines(Scratch("records.jsonl")).size() >= records ||
               poll.state() == QProcess::NotRunning;
    }));
    if (broker == "stops") {
        QVERIFY(::kill(pid_t(broker_->processId()), SIGSTOP) == 0);
        const qsizetype stopped = FileLines(Scratch("records.jsonl")).size();
        QVERIFY(
            WaitUntil([&] { return FileLines(Scratch("records.jsonl")).size() >= stopped + 3; }));
    }
    QElapsedTimer ending;
    ending.start();
    ::kill(pid_t(poll.processId()), SIGTERM);
    const bool ended = poll.waitForFinished(PatienceMs);
    const auto took = std::chrono::milliseconds(ending.elapsed());
    if (broker == "stops")
        ::kill(pid_t(broker_->processId()), SIGCONT);
    QVERIFY(ended);
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(poll.exitStatus() == QProcess::NormalExit && poll.exitCode() == 0, qPrintable(err));
    QVERIFY2(took < MqttEndWait + FinishGrace + Slack, qPrintable(QString::number(took.count())));
    static const QRegularExpression waiting("mqtt: [1-9]\\d* records wait in ");
    QVERIFY2(err.count(waiting) == (early ? 0 : 1), qPrintable(err));
}

// A second run on a port in use is refused for the port (exit status 2), before it reaches the
// queue that the first run holds too.
void TestMqtt::heldPortIsRefusedBeforeTheQueue_data() {
    QTest::addColumn<QStringList>("command");
    QTest::newRow("poll") << QStringList{"poll", "COM3", "--count", "1"};
    QTest::newRow("watch") << QStringList{"watch", "COM3"};
    QTest::newRow("test") << QStringList{"test", "plan.toml", "COM3", "--yes"};
}

void TestMqtt::heldPortIsRefusedBeforeTheQueue() {
    QFETCH(QStringList, command);
    command.replaceInStrings(QRegularExpression("^plan.toml$"), Scratch("plan.toml"));
    QVERIFY(WriteFile(Scratch("plan.toml"),
                      "name = \"held\"\n[[step]]\ncommand = \"filling\"\ncount = 1\n"
                      "[step.each_answer]\nresult = \"ok\"\n",
                      QFile::ReadOwner | QFile::WriteOwner));
    StartSensor();
    QProcess first;
    StartOrvale(first,
                QStringList{"--every", "100ms", "--mqtt", BrokerUrl()} + Plain(Scratch("auth")));
    QVERIFY(WaitUntil([&] {
        return !FileLines(Scratch("records.jsonl")).isEmpty() ||
               first.state() == QProcess::NotRunning;
    }));
    QProcess second;
    ResetSignalsInChild(second);
    second.start(ORVALE_PATH, command +
                                  QStringList{"--address", QString::number(SensorAddress), "--mqtt",
                                              BrokerUrl()} +
                                  Plain(Scratch("auth")));
    QVERIFY(second.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(second.readAllStandardError());
    QVERIFY2(second.exitStatus() == QProcess::NormalExit && second.exitCode() == 2,
             qPrintable(err));
    QVERIFY2(!err.contains("mqtt"), qPrintable(err));
    ::kill(pid_t(first.processId()), SIGINT);
    QVERIFY(first.waitForFinished(PatienceMs));
    QCOMPARE(first.exitCode(), 0);
}

void TestMqtt::unsafeTlsFilesAreRefused_data() {
    QTest::addColumn<QString>("fifo"); // the option that names a FIFO, if any
    QTest::addColumn<int>("keyMode");
    QTest::addColumn<QString>("said");
    QTest::newRow("CA a FIFO") << "mqtt-ca" << 0600 << "--mqtt-ca %1 is no regular file";
    QTest::newRow("certificate a FIFO")
        << "mqtt-cert" << 0600 << "--mqtt-cert %1 is no regular file";
    QTest::newRow("key a FIFO") << "mqtt-key" << 0600 << "--mqtt-key %1 is no regular file";
    QTest::newRow("key readable by all")
        << "" << 0644 << "--mqtt-key %1 can be read by group or others (mode 0644)";
    QTest::newRow("key readable by others")
        << "" << 0604 << "--mqtt-key %1 can be read by group or others (mode 0604)";
}

// The TLS library opens these files itself, and would wait for ever on a FIFO's writer.
void TestMqtt::unsafeTlsFilesAreRefused() {
    QFETCH(QString, fifo);
    QFETCH(int, keyMode);
    QFETCH(QString, said);
    const QString certs = certificates_.path();
    QMap<QString, QString> files{{"mqtt-ca", certs + "/ca.crt"},
                                 {"mqtt-cert", certs + "/server.crt"},
                                 {"mqtt-key", Scratch("client.key")}};
    QVERIFY(QFile::copy(certs + "/server.key", files["mqtt-key"]));
    QVERIFY(::chmod(QFile::encodeName(files["mqtt-key"]).constData(), mode_t(keyMode)) == 0);
    if (!fifo.isEmpty()) {
        files[fifo] = Scratch("fifo");
        QVERIFY(::mkfifo(QFile::encodeName(files[fifo]).constData(), 0600) == 0);
    }
    QStringList options{
        "--count", "1",   "--mqtt",      QStringLiteral("mqtts://127.0.0.1:%1").arg(tlsPort_),
        "--bench", Bench, "--mqtt-auth", Scratch("auth")};
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        options << "--" + file.key() << file.value();
    QProcess poll;
    StartOrvale(poll, options);
    QVERIFY(poll.waitForFinished(PatienceMs));
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(poll.exitCode() == 1, qPrintable(err));
    const QString named = fifo.isEmpty() ? files["mqtt-key"] : files[fifo];
    QVERIFY2(err.contains(said.arg(named)), qPrintable(err));
}

QTEST_GUILESS_MAIN(TestMqtt)
#include "tst_mqtt.moc"
