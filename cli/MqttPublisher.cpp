/*
 * Publishes records to an MQTT broker by way of a queue on disk, so that the caller never waits
 * for the network while recording. The options become settings, the constructor opens the queue,
 * Start launches the connection's thread, and Publish only appends and wakes that thread. The
 * thread alone uses the client, whose callbacks run inside its own calls; what it shares with the
 * callers, the queue and the connection's flags, is kept under one mutex. A record leaves the
 * queue's count when the broker confirms it. Finish waits for the rest before the destructor stops
 * the thread.
 */
#include "MqttPublisher.h"

#include "CommandLine.h"
#include "Messages.h"
#include "MqttQueue.h"
#include "Record.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QUrl>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace {

using namespace std::chrono_literals;

constexpr int DefaultPort = 1883;
constexpr int DefaultTlsPort = 8883;
constexpr int KeepAliveSeconds = 30;
constexpr int InFlightWindow = 32; // enough to keep a local broker busy while draining
// While an answer of the broker is awaited, the connection's thread looks at the clock this
// often (the connection's time limit, the keep-alive).
constexpr std::chrono::milliseconds AwaitPause{1000};
// Otherwise it sleeps until a record comes, at most this long: the keep-alive is then still kept.
constexpr std::chrono::milliseconds IdlePause{KeepAliveSeconds * 1000 / 2};
constexpr std::chrono::milliseconds StartWait{10s};
constexpr std::chrono::milliseconds ConnectTimeout{10s};
constexpr std::chrono::milliseconds FirstRetry{500};
constexpr std::chrono::milliseconds LongestRetry{5s};
constexpr std::chrono::milliseconds FinishWait{10s};
constexpr std::chrono::milliseconds GoodbyeWait{2s};
constexpr int LongestQueue = 10'000'000;
// Percent-encoding can make three characters of one byte, and common Linux file systems take names
// of 255 bytes at most.
constexpr qsizetype LongestFolderName = 200;
constexpr const char* SystemCertificates = "/etc/ssl/certs";

QString Quoted(const QString& text) {
    return u'\'' + text + u'\'';
}

// Reads errno as it stands, so it must be called before anything else can change it.
QString SystemReason() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Only [A-Za-z0-9._-] stay as they are, so a name cannot leave the queue's folder.
QByteArray FileNamePart(const QString& name) {
    return name.toUtf8().toPercentEncoding({}, "~");
}

QString StateHome() {
    const QString set = qEnvironmentVariable("XDG_STATE_HOME");
    // An unset variable gives an empty string, which is not absolute either, so unset and relative
    // values both fall back to the default below.
    if (QDir::isAbsolutePath(set))
        return set;
    return QDir::homePath() + QStringLiteral("/.local/state");
}

QString QueueFolder(const QString& bench, const QString& port) {
    // An '@' within either name becomes %40, so the one in the middle parts them without doubt:
    // bench "lab 1" and port "COM3" give "lab%201@COM3".
    QString name = QString::fromLatin1(FileNamePart(bench) + '@' + FileNamePart(port));
    // Too long a name gives way to its hash, always 64 hex digits. The same bench and port still
    // lead to the same folder, which is how a later run finds the records left waiting.
    if (name.size() > LongestFolderName)
        name = QString::fromLatin1(
            QCryptographicHash::hash((bench + u'@' + port).toUtf8(), QCryptographicHash::Sha256)
                .toHex());
    return StateHome() + QStringLiteral("/orvale/mqtt/") + name;
}

// Each missing folder on the way is made for the user alone; the queue's own folder must be
// the user's and closed to others, as it holds the records until the broker has them.
void MakePrivateFolder(const QString& path) {
    QString done;
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        done += u'/' + part;
        // Whatever already has the name passes here, even a file: on the way it makes the next
        // mkdir fail, and at the end the check below catches it.
        if (::mkdir(QFile::encodeName(done).constData(), 0700) != 0 && errno != EEXIST)
            throw UsageError(QStringLiteral("the MQTT queue folder %1 cannot be made: %2")
                                 .arg(done, SystemReason()));
    }
    // lstat does not follow a link, so a link in the folder's place is refused even when it leads
    // to a folder.
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw UsageError(QStringLiteral("the MQTT queue folder %1 is no folder").arg(path));
    // The mask 077 covers all rights of group and others: mode 0750 leaves 050 and is refused,
    // 0700 leaves nothing.
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        throw UsageError(QStringLiteral("the MQTT queue folder %1 is open to other users; "
                                        "it must be yours alone (chmod 700)")
                             .arg(path));
}

// The password may be empty, the user name not: ReadCredentials refuses an empty first line.
struct Credentials {
    QString user;
    QString password;
};

// The first line is the user name, the second the password. Readable by the user alone, as
// ssh asks of its keys.
Credentials ReadCredentials(const QString& path) {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the pipe is then
    // refused below as no regular file. The checks go by the open descriptor, not the path, so the
    // file checked is the file read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw UsageError(
            QStringLiteral("--mqtt-auth %1 cannot be read: %2").arg(path, SystemReason()));
    QFile file;
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    // The descriptor passes to `file` only when this open succeeds; until then it has to be closed
    // by hand.
    if (!regular || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw UsageError(QStringLiteral("--mqtt-auth %1 is no regular file").arg(path));
    }
    // Mode 0640 leaves the group's read bit and is refused; 0600 passes.
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0)
        throw UsageError(QStringLiteral("--mqtt-auth %1 can be read by group or others (mode "
                                        "%2), so the password is not secret; refused. Run: "
                                        "chmod 600 %1")
                             .arg(path)
                             .arg(status.st_mode & 0777, 4, 8, QChar(u'0')));
    // The text "user" alone is one line and is refused below, while "user" with a line end splits
    // into two, the second an empty password. Lines after the second are ignored.
    QStringList lines = QString::fromUtf8(file.read(64 * 1024)).split(u'\n');
    for (QString& line : lines) {
        // Files with CRLF line ends would otherwise carry the carriage return into the name and
        // password.
        if (line.endsWith(u'\r'))
            line.chop(1);
    }
    if (lines.size() < 2 || lines[0].isEmpty())
        throw UsageError(QStringLiteral("--mqtt-auth %1 wants the user name on its first line "
                                        "and the password on its second")
                             .arg(path));
    return {lines[0], lines[1]};
}

// Opens the file only to find out whether that works, so that a wrong path is a usage error at
// once and not a failed connection later; what is returned is the path.
QString ReadableFile(const CommandParser& parser, const QString& name) {
    const QString path = parser.Value(name);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError(
            QStringLiteral("--%1 %2 cannot be read: %3").arg(name, path, file.errorString()));
    return path;
}

// mqtt://host[:port] or mqtts://host[:port], nothing more: a user or password in it would
// show in the process list.
void ReadUrl(const QString& text, MqttSettings& settings) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    // The user's text is joined on after arg(), so a %1 within it is not taken for a place marker.
    const auto wrong = [&](const QString& why) {
        return UsageError(QStringLiteral("--mqtt wants mqtt://host[:1883] or "
                                         "mqtts://host[:8883]%1, not ")
                              .arg(why) +
                          Quoted(text));
    };
    if (!url.isValid() || (scheme != u"mqtt" && scheme != u"mqtts") || url.host().isEmpty())
        throw wrong({});
    if (!url.userInfo().isEmpty())
        throw wrong(QStringLiteral(" (credentials go in --mqtt-auth FILE, never on the command "
                                   "line)"));
    // A lone slash after the host is let through, as it adds nothing.
    if ((!url.path().isEmpty() && url.path() != u"/") || url.hasQuery() || url.hasFragment())
        throw wrong({});
    settings.tls = scheme == u"mqtts";
    settings.host = url.host();
    settings.port = url.port(settings.tls ? DefaultTlsPort : DefaultPort);
}

QString ConnectionReason(int code) {
    // For this code the library leaves the real cause in errno.
    if (code == MOSQ_ERR_ERRNO)
        return SystemReason();
    return QString::fromUtf8(mosquitto_strerror(code));
}

} // namespace

// Makes one topic level of any name. A slash would start a new level, and '+' and '#' are MQTT's
// wildcards, so these, control bytes and '%' itself become %XX: "a/b" gives "a%2Fb". Other bytes,
// UTF-8 ones included, stay.
QByteArray TopicLevel(const QString& name) {
    // An empty name still gets a level of its own, and no other name can give a bare "%", since
    // '%' is written as %25.
    if (name.isEmpty())
        return "%";
    QByteArray level;
    for (const char byte : name.toUtf8()) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x20 || code == 0x7F || byte == '%' || byte == '/' || byte == '+' || byte == '#')
            level += '%' + QByteArray::number(code, 16).rightJustified(2, '0').toUpper();
        else
            level += byte;
    }
    return level;
}

void AddMqttOptions(CommandParser& parser) {
    parser.AddOption(QStringLiteral("mqtt"), QStringLiteral("url"),
                     QStringLiteral("Also publish every record to this MQTT broker, "
                                    "mqtt://host[:1883] or mqtts://host[:8883] (TLS), QoS 1, on "
                                    "orvale/<bench>/<port>/<address>; records wait on disk while "
                                    "it is away."));
    parser.AddOption(QStringLiteral("bench"), QStringLiteral("name"),
                     QStringLiteral("This bench's name in the topics (default: the host name)."));
    parser.AddOption(QStringLiteral("mqtt-auth"), QStringLiteral("file"),
                     QStringLiteral("User name (first line) and password (second line) for the "
                                    "broker; the file must be readable by its owner alone."));
    parser.AddOption(QStringLiteral("mqtt-ca"), QStringLiteral("file"),
                     QStringLiteral("Certificate authority that signed the broker's certificate "
                                    "(default: the system's)."));
    parser.AddOption(QStringLiteral("mqtt-cert"), QStringLiteral("file"),
                     QStringLiteral("Client certificate for the broker, with --mqtt-key."));
    parser.AddOption(QStringLiteral("mqtt-key"), QStringLiteral("file"),
                     QStringLiteral("Private key of --mqtt-cert."));
    parser.AddFlag(QStringLiteral("mqtt-insecure"),
                   QStringLiteral("Do not check the broker's certificate (unsafe: anyone on the "
                                  "way can read and change the records)."));
    parser.AddOption(QStringLiteral("mqtt-queue"), QStringLiteral("n"),
                     QStringLiteral("Records kept on disk while the broker is away; beyond "
                                    "them the oldest are dropped (default %1).")
                         .arg(DefaultMqttQueue));
}

std::optional<MqttSettings> ReadMqttOptions(const CommandParser& parser, const QString& port) {
    // An option that makes sense with --mqtt only has to be listed here, or it would be ignored in
    // silence without it.
    const QStringList dependent{QStringLiteral("bench"),     QStringLiteral("mqtt-auth"),
                                QStringLiteral("mqtt-ca"),   QStringLiteral("mqtt-cert"),
                                QStringLiteral("mqtt-key"),  QStringLiteral("mqtt-insecure"),
                                QStringLiteral("mqtt-queue")};
    if (!parser.IsSet(QStringLiteral("mqtt"))) {
        for (const QString& name : dependent) {
            if (parser.IsSet(name))
                throw UsageError(QStringLiteral("--%1 goes with --mqtt only").arg(name));
        }
        return std::nullopt;
    }
    MqttSettings settings;
    // Comes before the certificate options, whose check needs the tls flag it sets.
    ReadUrl(parser.Value(QStringLiteral("mqtt")), settings);
    settings.bench = parser.IsSet(QStringLiteral("bench")) ? parser.Value(QStringLiteral("bench"))
                                                           : QSysInfo::machineHostName();
    for (const QString& name : {QStringLiteral("mqtt-ca"), QStringLiteral("mqtt-cert"),
                                QStringLiteral("mqtt-key"), QStringLiteral("mqtt-insecure")}) {
        // Refused rather than ignored: the user would believe in a protection that a plain
        // connection does not have.
        if (parser.IsSet(name) && !settings.tls)
            throw UsageError(QStringLiteral("--%1 goes with an mqtts:// broker only").arg(name));
    }
    // Unequal when just one of the two is given.
    if (parser.IsSet(QStringLiteral("mqtt-cert")) != parser.IsSet(QStringLiteral("mqtt-key")))
        throw UsageError(QStringLiteral("--mqtt-cert and --mqtt-key go together"));
    if (parser.IsSet(QStringLiteral("mqtt-ca")))
        settings.caFile = ReadableFile(parser, QStringLiteral("mqtt-ca"));
    if (parser.IsSet(QStringLiteral("mqtt-cert"))) {
        settings.certFile = ReadableFile(parser, QStringLiteral("mqtt-cert"));
        settings.keyFile = ReadableFile(parser, QStringLiteral("mqtt-key"));
    }
    settings.insecure = parser.IsSet(QStringLiteral("mqtt-insecure"));
    if (parser.IsSet(QStringLiteral("mqtt-auth"))) {
        const Credentials credentials = ReadCredentials(parser.Value(QStringLiteral("mqtt-auth")));
        settings.user = credentials.user;
        settings.password = credentials.password;
    }
    if (parser.IsSet(QStringLiteral("mqtt-queue")))
        settings.queueBound =
            ParseNumber(QStringLiteral("--mqtt-queue"), parser.Value(QStringLiteral("mqtt-queue")),
                        1, LongestQueue);
    settings.portName = port;
    settings.queueFolder = QueueFolder(settings.bench, port);
    return settings;
}

// The topics are built from settings_, as the parameter has been moved from; settings_ must
// therefore stay declared before them in the class. Bench "lab", port "COM3" and address 17 give
// "orvale/lab/COM3/17", with the status on "orvale/lab/status".
MqttPublisher::MqttPublisher(MqttSettings settings)
    : settings_(std::move(settings))
    , statusTopic_("orvale/" + TopicLevel(settings_.bench) + "/status")
    , topicPrefix_("orvale/" + TopicLevel(settings_.bench) + '/' + TopicLevel(settings_.portName) +
                   '/') {
    MakePrivateFolder(settings_.queueFolder);
    queue_ = std::make_unique<MqttQueue>(settings_.queueFolder, settings_.queueBound);
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0)
        throw UsageError(QStringLiteral("mqtt: eventfd: %1").arg(SystemReason()));
    // Comes last: when a step above throws, the destructor does not run, and its cleanup call
    // would be missing.
    mosquitto_lib_init();
}

MqttPublisher::~MqttPublisher() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The thread may sleep in two places: this ends the pause between attempts, Wake the poll on
    // the connection.
    changed_.notify_all();
    Wake();
    // Not joinable when Start was never called.
    if (thread_.joinable())
        thread_.join();
    mosquitto_lib_cleanup();
}

// Returns the reason when the broker refuses the first attempt, and nothing when the run may go
// on, even with the broker away. The thread runs on in either case, until the destructor.
std::optional<QString> MqttPublisher::Start() {
    if (settings_.insecure)
        Complain(QStringLiteral("warning: --mqtt-insecure: the certificate of %1 is not checked; "
                                "anyone on the way can read and change the records")
                     .arg(Broker()));
    // The queue is read without the lock here, which is sound only because the thread does not run
    // yet.
    if (queue_->Size() > 0)
        Complain(QStringLiteral("mqtt: %1 records of an earlier run wait in the queue")
                     .arg(queue_->Size()));
    retryDelay_ = FirstRetry;
    thread_ = std::thread(&MqttPublisher::Run, this);
    std::unique_lock lock(mutex_);
    // A failed attempt sets everAnswered_ too, so an unreachable broker ends this wait as soon as
    // the failure is known.
    changed_.wait_for(lock, StartWait, [&] { return everAnswered_; });
    if (refusal_)
        return refusal_;
    // With lostSaid_ set, further failures stay silent and NoteConnected says when the broker is
    // back.
    if (!connected_) {
        Complain(QStringLiteral("mqtt: %1 does not answer (%2); the records wait in the queue "
                                "until it does")
                     .arg(Broker(), everAnswered_ ? lastError_ : QStringLiteral("no answer yet")));
        lostSaid_ = true;
    }
    return std::nullopt;
}

void MqttPublisher::Publish(const Exchange& exchange) {
    QByteArray payload = JsonLine(RecordFields(exchange));
    payload.chop(1); // the line's end
    Enqueue(topicPrefix_ + QByteArray::number(exchange.address), payload);
}

// `levels` goes in unescaped, so that its slashes part levels; names within it need TopicLevel
// beforehand.
void MqttPublisher::PublishOnBench(const QByteArray& levels, const QByteArray& payload) {
    Enqueue("orvale/" + TopicLevel(settings_.bench) + '/' + levels, payload);
}

void MqttPublisher::Enqueue(const QByteArray& topic, const QByteArray& payload) {
    const std::lock_guard lock(mutex_);
    // A failed append costs this record only: it is reported and the run goes on.
    if (!queue_->Append(topic, payload))
        Complain(QStringLiteral("mqtt: a record cannot be queued in %1: %2")
                     .arg(settings_.queueFolder, queue_->Error()));
    // Said at the first drop alone, not for each record; Finish gives the total.
    if (queue_->Dropped() > 0 && droppedSaid_ == 0) {
        Complain(QStringLiteral("mqtt: the queue is full (%1 records): the oldest records are "
                                "dropped until %2 takes them")
                     .arg(settings_.queueBound)
                     .arg(Broker()));
        droppedSaid_ = queue_->Dropped();
    }
    Wake();
}

// Called after the last record. Setting finishing_ makes Serve listen to the broker again, and
// Wake gets it out of a sleep in which it would not, so the last confirmations are read as they
// come and not when the idle pause ends.
void MqttPublisher::Finish() {
    std::unique_lock lock(mutex_);
    finishing_ = true;
    Wake();
    // A lost connection ends the wait early, as what is left is on disk for the next run.
    changed_.wait_for(lock, FinishWait, [&] { return queue_->Size() == 0 || !connected_; });
    if (queue_->Dropped() > 0)
        Complain(QStringLiteral("mqtt: %1 of the oldest records were dropped, the queue being "
                                "full (--mqtt-queue %2)")
                     .arg(queue_->Dropped())
                     .arg(settings_.queueBound));
    if (queue_->Size() > 0)
        Complain(QStringLiteral("mqtt: %1 records wait in %2 for the next run with the same "
                                "--bench and port")
                     .arg(queue_->Size())
                     .arg(settings_.queueFolder));
}

QString MqttPublisher::Broker() const {
    return QStringLiteral("%1:%2").arg(settings_.host).arg(settings_.port);
}

// The connection's thread: connect, serve until the connection ends, wait, and again.
void MqttPublisher::Run() {
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_)
                break;
        }
        if (Connect())
            Serve();
        mosquitto_destroy(client_);
        client_ = nullptr;
        // When stopping this returns at once, and the check at the top ends the loop.
        WaitBeforeRetry();
    }
}

// A fresh client for each connection: what the queue holds is the whole truth, and every
// message not confirmed goes again, in order.
bool MqttPublisher::Connect() {
    {
        const std::lock_guard lock(mutex_);
        // Otherwise Failed could give the last connection's reason for this one's end.
        refusedBy_.clear();
        logged_.clear();
    }
    const QByteArray clientId =
        "orvale/" + TopicLevel(settings_.bench) + '/' + TopicLevel(settings_.portName);
    // The true asks for a clean session, so the broker keeps nothing for this name between
    // connections. The name is the same in each run of a bench and port, and a broker closes an
    // older connection that bears it.
    client_ = mosquitto_new(clientId.constData(), true, this);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(client_, InFlightWindow);
    // The callbacks are plain C functions; `this`, given to mosquitto_new, comes back to them as
    // `self`.
    mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int code) {
        static_cast<MqttPublisher*>(self)->NoteConnected(code);
    });
    mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int mid) {
        static_cast<MqttPublisher*>(self)->NoteDelivered(mid);
    });
    mosquitto_log_callback_set(client_, [](mosquitto*, void* self, int level, const char* text) {
        static_cast<MqttPublisher*>(self)->NoteLog(level, text);
    });
    static const QByteArray offline = "offline";
    // The will has to be set before connecting, since it travels with the connection request. The
    // broker publishes it, retained, when the connection breaks without a goodbye.
    mosquitto_will_set(client_, statusTopic_.constData(), int(offline.size()), offline.constData(),
                       1, true);
    if (!settings_.user.isEmpty())
        mosquitto_username_pw_set(client_, settings_.user.toUtf8().constData(),
                                  settings_.password.toUtf8().constData());
    if (settings_.tls) {
        const QByteArray ca = QFile::encodeName(settings_.caFile);
        const QByteArray cert = QFile::encodeName(settings_.certFile);
        const QByteArray key = QFile::encodeName(settings_.keyFile);
        // The library wants a file or a folder of authorities, so the system's folder is named
        // just when no file was given.
        const int set = mosquitto_tls_set(client_, ca.isEmpty() ? nullptr : ca.constData(),
                                          ca.isEmpty() ? SystemCertificates : nullptr,
                                          cert.isEmpty() ? nullptr : cert.constData(),
                                          key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (set != MOSQ_ERR_SUCCESS) {
            // Not counted as a refusal, so the run goes on with the records queued and the setup
            // is tried again.
            Disconnected(ConnectionReason(set), false);
            return false;
        }
        if (settings_.insecure) {
            mosquitto_tls_opts_set(client_, 0, nullptr, nullptr); // SSL_VERIFY_NONE
            // The call before turns off the check of the certificate's chain, this one the check
            // of the host name in it.
            mosquitto_tls_insecure_set(client_, true);
        }
    }
    // Success means only that the connection is open and the request made; the broker's answer
    // comes later, through NoteConnected, while Serve reads.
    const int code = mosquitto_connect(client_, settings_.host.toUtf8().constData(), settings_.port,
                                       KeepAliveSeconds);
    if (code != MOSQ_ERR_SUCCESS) {
        Failed(code);
        return false;
    }
    return true;
}

// Each round sleeps in Receive, hands over new records, writes, and looks at the time. An error
// ends it for a new connection, a stop request with a goodbye.
void MqttPublisher::Serve() {
    const auto begun = std::chrono::steady_clock::now();
    bool quiet = false;
    bool caughtUp = false; // the broker had confirmed all before this round's records went
    for (;;) {
        bool awaitBroker = true;
        {
            const std::lock_guard lock(mutex_);
            if (stopping_)
                break;
            // The broker need not be listened to when only the newest records are unconfirmed.
            // Record 1 goes out with nothing in flight, so the next sleep is for a record only;
            // record 2 ends it, and the same round reads 1's confirmation and sends 2. Had that
            // confirmation not come yet, caughtUp would be false and the next sleep would listen.
            awaitBroker = !connected_ || finishing_ || !caughtUp || !queue_->AllHandedOut();
        }
        const int received = Receive(awaitBroker);
        bool connected = false;
        {
            // Read after Receive, where the broker's answer may just have set connected_, and
            // before Pump, which puts this round's records in flight.
            const std::lock_guard lock(mutex_);
            connected = connected_;
            caughtUp = inFlight_.empty();
        }
        if (received == MOSQ_ERR_SUCCESS && connected)
            Pump();
        // Runs before the broker has answered too, as the connection request itself may still wait
        // to be written.
        const int code = received == MOSQ_ERR_SUCCESS ? Send() : received;
        if (code != MOSQ_ERR_SUCCESS) {
            Failed(code);
            return;
        }
        // The client formats every line of its log for the callback, a packet's too; only a
        // refused handshake's reason is wanted, and that is known once the broker has answered.
        if (connected && !quiet) {
            mosquitto_log_callback_set(client_, nullptr);
            quiet = true;
        }
        // Looked at once a round, so the limit can be passed by up to one AwaitPause.
        if (!connected && std::chrono::steady_clock::now() - begun > ConnectTimeout) {
            Disconnected(
                QStringLiteral("no answer within %1 s")
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(ConnectTimeout).count()),
                false);
            return;
        }
        const std::lock_guard lock(mutex_);
        queue_->Checkpoint();
    }
    // Only a stop request leads here; a connection that failed has returned above.
    SayGoodbye();
    const std::lock_guard lock(mutex_);
    queue_->Checkpoint();
}

// Sleeps until a record is published or, when `awaitBroker`, the broker speaks; then takes
// whatever the broker sent meanwhile. Once the broker has confirmed all but the newest records,
// their confirmations wait in the socket for the next record: one wake-up a record, not two.
int MqttPublisher::Receive(bool awaitBroker) {
    // Writing is watched for only while something waits to go out: a socket is nearly always
    // writable, and the poll would never sleep.
    const short brokerEvents =
        short((awaitBroker ? POLLIN : 0) | (mosquitto_want_write(client_) ? POLLOUT : 0));
    std::array<pollfd, 2> fds{
        {{wake_.get(), POLLIN, 0}, {mosquitto_socket(client_), brokerEvents, 0}}};
    const auto pause = awaitBroker ? AwaitPause : IdlePause;
    // A signal counts as an ordinary wake-up; revents are still zero then, and the round goes on.
    if (::poll(fds.data(), fds.size(), int(pause.count())) < 0 && errno != EINTR)
        return MOSQ_ERR_ERRNO;
    eventfd_t wakes = 0;
    // One read takes all wakes since the last, so ten records published during a round cost one
    // more round, not ten.
    if ((fds[0].revents & POLLIN) != 0)
        ::eventfd_read(wake_.get(), &wakes);
    // The client stops reading at a stale EAGAIN, and it leaves one behind at every packet it
    // queues; without this, one confirmation would be read a round.
    errno = 0;
    // Called whether or not the poll saw data, as that is how confirmations not listened for are
    // picked up; the client's socket does not block when there are none.
    return mosquitto_loop_read(client_, 1);
}

// Writes what waits to go out and keeps the connection alive.
int MqttPublisher::Send() {
    if (mosquitto_want_write(client_)) {
        const int code = mosquitto_loop_write(client_, 1);
        if (code != MOSQ_ERR_SUCCESS)
            return code;
    }
    return mosquitto_loop_misc(client_);
}

// The count stays until it is read, so a wake that comes before the poll is not lost.
void MqttPublisher::Wake() {
    ::eventfd_write(wake_.get(), 1);
}

// Hands queued messages to the client, a window at a time; the queue's lock is never held
// while the client works.
void MqttPublisher::Pump() {
    for (;;) {
        MqttQueue::Message message;
        {
            const std::lock_guard lock(mutex_);
            // Take comes last in the test, so no message is taken from the queue that cannot be
            // sent now.
            if (!connected_ || inFlight_.size() >= InFlightWindow || !queue_->Take(message))
                return;
        }
        int mid = 0;
        const int code =
            mosquitto_publish(client_, &mid, message.topic.constData(), int(message.payload.size()),
                              message.payload.constData(), 1, false);
        const std::lock_guard lock(mutex_);
        if (code != MOSQ_ERR_SUCCESS) {
            // The message just taken was not sent, so the queue starts again at the first one not
            // confirmed. The ids go with it, as each message gets a new one when it is handed over
            // again.
            queue_->Rewind();
            inFlight_.clear();
            return;
        }
        // Setting this after the publish is in time: confirmations are handled by this same
        // thread, in its next read.
        inFlight_[mid] = message.sequence;
    }
}

void MqttPublisher::NoteConnected(int code) {
    // Only the reason is kept here; the error that the client's read returns next brings Failed,
    // which reports it.
    if (code != 0) {
        const std::lock_guard lock(mutex_);
        refusedBy_ = QString::fromUtf8(mosquitto_connack_string(code));
        // Other refusals, such as a broker that is not available, may pass by themselves and do
        // not end the run even at the first attempt.
        credentialsRefused_ =
            code == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || code == CONNACK_REFUSED_NOT_AUTHORIZED;
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        connected_ = true;
        everAnswered_ = true;
        retryDelay_ = FirstRetry;
        lastError_.clear();
        // Nothing sent on an earlier connection can still be confirmed, so all unconfirmed
        // messages go again. A record whose confirmation was lost thus arrives twice, which QoS 1
        // allows.
        queue_->Rewind();
        inFlight_.clear();
        if (lostSaid_)
            Complain(QStringLiteral("mqtt: %1 answers again; %2 queued records go now")
                         .arg(Broker())
                         .arg(queue_->Size()));
        lostSaid_ = false;
    }
    changed_.notify_all();
    static const QByteArray online = "online";
    // Goes out ahead of the queued records, as Pump runs only after the read that led here. Being
    // retained, it replaces an "offline" left by an earlier connection.
    mosquitto_publish(client_, nullptr, statusTopic_.constData(), int(online.size()),
                      online.constData(), 1, true);
}

void MqttPublisher::NoteDelivered(int mid) {
    // Needs no lock: only the connection's thread touches goodbyeMid_.
    if (mid == goodbyeMid_)
        goodbyeMid_ = 0;
    {
        const std::lock_guard lock(mutex_);
        const auto found = inFlight_.find(mid);
        // The status messages were never entered in inFlight_, so their confirmations end here.
        if (found == inFlight_.end())
            return;
        queue_->Confirm(found->second);
        inFlight_.erase(found);
    }
    // Finish may be waiting for the queue to become empty.
    changed_.notify_all();
}

void MqttPublisher::NoteLog(int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) == 0)
        return;
    const std::lock_guard lock(mutex_);
    logged_ = QString::fromUtf8(text);
}

// Why a connection failed or ended: the broker's refusal, else the TLS library's complaint,
// else the client's own reason.
void MqttPublisher::Failed(int code) {
    QString reason;
    bool refused = false;
    {
        const std::lock_guard lock(mutex_);
        if (!refusedBy_.isEmpty()) {
            // credentialsRefused_ is set along with refusedBy_ and means nothing without it, so it
            // is read here only.
            reason = refusedBy_;
            refused = credentialsRefused_;
        } else if (code == MOSQ_ERR_TLS) {
            reason = logged_.isEmpty() ? ConnectionReason(code) : logged_;
            // A certificate that does not fit will not mend by waiting, so at the first attempt
            // this ends the run like a wrong password.
            refused = true;
        } else {
            reason = ConnectionReason(code);
        }
    }
    Disconnected(reason, refused);
}

// A refusal at the first attempt ends the run; later ones are said once, like any loss.
void MqttPublisher::Disconnected(const QString& reason, bool refused) {
    {
        const std::lock_guard lock(mutex_);
        // Has to be read before the next line sets the flag.
        const bool first = !everAnswered_;
        everAnswered_ = true;
        const bool wasConnected = std::exchange(connected_, false);
        lastError_ = reason;
        // A first failure that is no refusal is left to Start, which reports it from lastError_.
        // Later ones are said if a working connection broke or the broker refused, and not again
        // until it has answered.
        if (first && refused)
            refusal_ = QStringLiteral("mqtt: %1 refused the connection: %2").arg(Broker(), reason);
        else if (!first && !lostSaid_ && (wasConnected || refused)) {
            Complain(QStringLiteral("mqtt: lost %1 (%2); the records wait in the queue")
                         .arg(Broker(), reason));
            lostSaid_ = true;
        }
    }
    // Ends the wait in Start, which now has its outcome, or in Finish, which has no broker left to
    // wait for.
    changed_.notify_all();
}

void MqttPublisher::WaitBeforeRetry() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, retryDelay_, [&] { return stopping_; });
    // The pauses run 0.5, 1, 2, 4 and then 5 s, as 8 is cut to the longest; a connection the
    // broker accepts sets them back to 0.5.
    retryDelay_ = std::min(retryDelay_ * 2, LongestRetry);
}

// A clean end does not set off the will, so the bench says itself that it is gone.
void MqttPublisher::SayGoodbye() {
    static const QByteArray offline = "offline";
    if (mosquitto_publish(client_, &goodbyeMid_, statusTopic_.constData(), int(offline.size()),
                          offline.constData(), 1, true) == MOSQ_ERR_SUCCESS) {
        const auto deadline = std::chrono::steady_clock::now() + GoodbyeWait;
        // NoteDelivered sets the id to zero when the broker confirms. Each turn writes first, as
        // the message must be out before an answer can come, and the deadline keeps a silent
        // broker from holding up the exit.
        while (goodbyeMid_ != 0 && std::chrono::steady_clock::now() < deadline &&
               Send() == MOSQ_ERR_SUCCESS && Receive(true) == MOSQ_ERR_SUCCESS) {
        }
    }
    mosquitto_disconnect(client_);
    // Run destroys the client next, and what is still unwritten would go with it.
    Send();
}

} // namespace orvale
