#include "mqtt/MqttPublisher.h"

#include "diagnostics/Diagnostics.h"
#include "diagnostics/SystemReason.h"
#include "mqtt/MqttQueue.h"
#include "options/ExitCodes.h"
#include "records/Record.h"

#include <QFile>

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

constexpr int KeepAliveSeconds = 30;
constexpr int InFlightWindow = 32; // enough to keep a local broker busy while draining
// While an answer of the broker is awaited, the connection's thread looks at the clock this
// often (the connection's time limit, the keep-alive).
constexpr std::chrono::milliseconds AwaitPause{1000};
// Otherwise it sleeps until a record comes, at most this long: the keep-alive is then still kept.
constexpr std::chrono::milliseconds IdlePause{KeepAliveSeconds * 1000 / 2};
constexpr std::chrono::milliseconds StartWait{10s};
// How often the start's wait asks whether the run was interrupted meanwhile.
constexpr std::chrono::milliseconds StartGlance{50};
constexpr std::chrono::milliseconds ConnectTimeout{10s};
constexpr std::chrono::milliseconds FirstRetry{500};
constexpr std::chrono::milliseconds LongestRetry{5s};
// The end's wait, shared: a local broker confirms a goodbye within milliseconds.
constexpr std::chrono::milliseconds GoodbyeWait{250};
constexpr std::chrono::milliseconds FinishWait = MqttEndWait - GoodbyeWait;
constexpr const char* SystemCertificates = "/etc/ssl/certs";

// Each missing folder on the way is made for the user alone; the queue's own folder must be
// the user's and closed to others, as it holds the records until the broker has them.
void MakePrivateFolder(const QString& path) {
    QString done;
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        done += u'/' + part;
        if (::mkdir(QFile::encodeName(done).constData(), 0700) != 0 && errno != EEXIST)
            throw StartFailure(ExitUsage,
                               QStringLiteral("the MQTT queue folder %1 cannot be made: %2")
                                   .arg(done, SystemReason()));
    }
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw StartFailure(ExitUsage,
                           QStringLiteral("the MQTT queue folder %1 is no folder").arg(path));
    if (status.st_uid != ::geteuid())
        throw StartFailure(ExitUsage,
                           QStringLiteral("the MQTT queue folder %1 belongs to another user (uid "
                                          "%2); it must be yours, or the records wait in another "
                                          "XDG_STATE_HOME")
                               .arg(path, QString::number(status.st_uid)));
    if ((status.st_mode & 077) != 0)
        throw StartFailure(ExitUsage,
                           QStringLiteral("the MQTT queue folder %1 is open to other users; "
                                          "it must be yours alone (chmod 700)")
                               .arg(path));
}

QString ConnectionReason(int code) {
    if (code == MOSQ_ERR_ERRNO)
        return SystemReason();
    return QString::fromUtf8(mosquitto_strerror(code));
}

} // namespace

MqttPublisher::MqttPublisher(MqttSettings settings)
    : settings_(std::move(settings))
    , statusTopic_(StatusTopic(settings_))
    , topicPrefix_(RecordTopicPrefix(settings_)) {
    MakePrivateFolder(settings_.queueFolder);
    queue_ = std::make_unique<MqttQueue>(settings_.queueFolder, settings_.queueBound,
                                         "orvale/" + TopicLevel(settings_.bench) + '/');
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0)
        throw StartFailure(ExitUsage, QStringLiteral("mqtt: eventfd: %1").arg(SystemReason()));
    mosquitto_lib_init();
}

MqttPublisher::~MqttPublisher() {
    Stop();
    mosquitto_lib_cleanup();
}

void MqttPublisher::Stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    Wake();
    if (thread_.joinable())
        thread_.join();
}

std::optional<QString> MqttPublisher::Start(const std::function<bool()>& interrupted) {
    if (settings_.insecure)
        ReportDiagnostic(
            QStringLiteral("warning: --mqtt-insecure: the certificate of %1 is not checked; "
                           "anyone on the way can read and change the records")
                .arg(Broker()));
    if (queue_->Size() > 0)
        ReportDiagnostic(QStringLiteral("mqtt: %1 records of an earlier run wait in the queue")
                             .arg(queue_->Size()));
    retryDelay_ = FirstRetry;
    thread_ = std::thread(&MqttPublisher::Run, this);
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + StartWait;
    while (!changed_.wait_for(lock, StartGlance, [&] { return everAnswered_; }) &&
           std::chrono::steady_clock::now() < until) {
        lock.unlock();
        const bool stop = interrupted();
        lock.lock();
        if (stop)
            break;
    }
    if (refusal_)
        return refusal_;
    if (!connected_) {
        ReportDiagnostic(
            QStringLiteral("mqtt: %1 does not answer (%2); the records wait in the queue "
                           "until it does")
                .arg(Broker(), everAnswered_ ? lastError_ : QStringLiteral("no answer yet")));
        lostSaid_ = true;
    }
    return std::nullopt;
}

bool MqttPublisher::Publish(const Exchange& exchange) {
    QByteArray payload = JsonLine(RecordFields(exchange));
    payload.chop(1); // the line's end
    return Enqueue(topicPrefix_ + QByteArray::number(exchange.address), payload);
}

bool MqttPublisher::PublishOnBench(const QByteArray& levels, const QByteArray& payload) {
    const QByteArray topic = "orvale/" + TopicLevel(settings_.bench) + '/' + levels;
    if (!IsTopic(topic)) {
        ReportDiagnostic(QStringLiteral("mqtt: %1 is no topic MQTT allows; not published")
                             .arg(QString::fromUtf8(topic)));
        return false;
    }
    return Enqueue(topic, payload);
}

bool MqttPublisher::Enqueue(const QByteArray& topic, const QByteArray& payload) {
    const std::lock_guard lock(mutex_);
    if (!queue_->Append(topic, payload)) {
        ReportDiagnostic(QStringLiteral("mqtt: a record cannot be queued in %1: %2")
                             .arg(settings_.queueFolder, queue_->Error()));
        return false;
    }
    // A backlog the broker is taking is never cut short.
    if (!connected_)
        queue_->Trim();
    if (queue_->Dropped() > 0 && !std::exchange(dropSaid_, true))
        ReportDiagnostic(
            QStringLiteral("mqtt: the queue is full (%1 records): the oldest records are "
                           "dropped until %2 takes them")
                .arg(settings_.queueBound)
                .arg(Broker()));
    Wake();
    return true;
}

bool MqttPublisher::Finish() {
    {
        std::unique_lock lock(mutex_);
        finishing_ = true;
        Wake();
        changed_.wait_for(lock, FinishWait, [&] { return queue_->Size() == 0 || !connected_; });
    }
    Stop();
    if (queue_->Dropped() > 0)
        ReportDiagnostic(
            QStringLiteral("mqtt: %1 of the oldest records were dropped, the queue being "
                           "full while %2 was away (--mqtt-queue %3)")
                .arg(QString::number(queue_->Dropped()), Broker(),
                     QString::number(settings_.queueBound)));
    if (queue_->Size() > 0)
        ReportDiagnostic(
            QStringLiteral("mqtt: %1 records wait in %2 for the next run with the same "
                           "--bench and port")
                .arg(queue_->Size())
                .arg(settings_.queueFolder));
    return queue_->Dropped() == 0;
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
        WaitBeforeRetry();
    }
}

// A fresh client for each connection: what the queue holds is the whole truth, and every
// message not confirmed goes again, in order.
bool MqttPublisher::Connect() {
    {
        const std::lock_guard lock(mutex_);
        refusedBy_.clear();
        logged_.clear();
    }
    client_ = mosquitto_new(ClientId(settings_).constData(), true, this);
    if (client_ == nullptr) {
        Disconnected(QStringLiteral("the client cannot be made: %1").arg(SystemReason()), true);
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(client_, InFlightWindow);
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
    const int will = mosquitto_will_set(client_, statusTopic_.constData(), int(offline.size()),
                                        offline.constData(), 1, true);
    const int credentials =
        settings_.user.isEmpty()
            ? MOSQ_ERR_SUCCESS
            : mosquitto_username_pw_set(client_, settings_.user.toUtf8().constData(),
                                        settings_.password.toUtf8().constData());
    if (will != MOSQ_ERR_SUCCESS || credentials != MOSQ_ERR_SUCCESS) {
        Disconnected(ConnectionReason(will != MOSQ_ERR_SUCCESS ? will : credentials), true);
        return false;
    }
    if (settings_.tls) {
        const QByteArray ca = QFile::encodeName(settings_.caFile);
        const QByteArray cert = QFile::encodeName(settings_.certFile);
        const QByteArray key = QFile::encodeName(settings_.keyFile);
        const int set = mosquitto_tls_set(client_, ca.isEmpty() ? nullptr : ca.constData(),
                                          ca.isEmpty() ? SystemCertificates : nullptr,
                                          cert.isEmpty() ? nullptr : cert.constData(),
                                          key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (set != MOSQ_ERR_SUCCESS) {
            Disconnected(ConnectionReason(set), false);
            return false;
        }
        if (settings_.insecure) {
            mosquitto_tls_opts_set(client_, 0, nullptr, nullptr); // SSL_VERIFY_NONE
            mosquitto_tls_insecure_set(client_, true);
        }
    }
    // Not waiting for the TCP handshake: a broker whose host drops it would hold the end of the
    // run for minutes.
    const int code = mosquitto_connect_async(client_, settings_.host.toUtf8().constData(),
                                             settings_.port, KeepAliveSeconds);
    if (code != MOSQ_ERR_SUCCESS) {
        Failed(code);
        return false;
    }
    return true;
}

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
            awaitBroker = !connected_ || finishing_ || !caughtUp || !queue_->AllHandedOut();
        }
        const int received = Receive(awaitBroker, awaitBroker ? AwaitPause : IdlePause);
        bool connected = false;
        {
            const std::lock_guard lock(mutex_);
            connected = connected_;
            caughtUp = inFlight_.empty();
        }
        if (received == MOSQ_ERR_SUCCESS && connected)
            Pump();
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
    SayGoodbye();
    const std::lock_guard lock(mutex_);
    queue_->Checkpoint();
}

// Sleeps until a record is published or, when `awaitBroker`, the broker speaks, at most
// `longest`; then takes whatever the broker sent meanwhile. Once the broker has confirmed all but
// the newest records, their confirmations wait in the socket for the next record: one wake-up a
// record, not two.
int MqttPublisher::Receive(bool awaitBroker, std::chrono::milliseconds longest) {
    const short brokerEvents =
        short((awaitBroker ? POLLIN : 0) | (mosquitto_want_write(client_) ? POLLOUT : 0));
    std::array<pollfd, 2> fds{
        {{wake_.get(), POLLIN, 0}, {mosquitto_socket(client_), brokerEvents, 0}}};
    if (::poll(fds.data(), fds.size(), int(longest.count())) < 0 && errno != EINTR)
        return MOSQ_ERR_ERRNO;
    eventfd_t wakes = 0;
    if ((fds[0].revents & POLLIN) != 0)
        ::eventfd_read(wake_.get(), &wakes);
    // libmosquitto 2.0.11 (Debian 12): mosquitto_loop_read stops at an EAGAIN left in errno
    // from before it was called, and its own queuing of each packet leaves one there; without
    // clearing it, one confirmation would be read a round (seen with bench/mqtt_drain).
    errno = 0;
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
            if (!connected_ || inFlight_.size() >= InFlightWindow || !queue_->Take(message))
                return;
        }
        int mid = 0;
        const int code =
            mosquitto_publish(client_, &mid, message.topic.constData(), int(message.payload.size()),
                              message.payload.constData(), 1, false);
        const std::lock_guard lock(mutex_);
        if (code != MOSQ_ERR_SUCCESS) {
            queue_->Rewind();
            inFlight_.clear();
            return;
        }
        inFlight_[mid] = message.sequence;
    }
}

void MqttPublisher::NoteConnected(int code) {
    if (code != 0) {
        const std::lock_guard lock(mutex_);
        refusedBy_ = QString::fromUtf8(mosquitto_connack_string(code));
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
        queue_->Rewind();
        inFlight_.clear();
        if (lostSaid_)
            ReportDiagnostic(QStringLiteral("mqtt: %1 answers again; %2 queued records go now")
                                 .arg(Broker())
                                 .arg(queue_->Size()));
        lostSaid_ = false;
    }
    changed_.notify_all();
    static const QByteArray online = "online";
    mosquitto_publish(client_, nullptr, statusTopic_.constData(), int(online.size()),
                      online.constData(), 1, true);
}

void MqttPublisher::NoteDelivered(int mid) {
    if (mid == goodbyeMid_)
        goodbyeMid_ = 0;
    {
        const std::lock_guard lock(mutex_);
        const auto found = inFlight_.find(mid);
        if (found == inFlight_.end())
            return;
        queue_->Confirm(found->second);
        inFlight_.erase(found);
    }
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
            reason = refusedBy_;
            refused = credentialsRefused_;
        } else if (code == MOSQ_ERR_TLS) {
            reason = logged_.isEmpty() ? ConnectionReason(code) : logged_;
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
        const bool first = !everAnswered_;
        everAnswered_ = true;
        const bool wasConnected = std::exchange(connected_, false);
        queue_->Rewind(); // what was with the client is gone with it
        lastError_ = reason;
        if (first && refused)
            refusal_ = QStringLiteral("mqtt: %1 refused the connection: %2").arg(Broker(), reason);
        else if (!first && !lostSaid_ && (wasConnected || refused)) {
            ReportDiagnostic(QStringLiteral("mqtt: lost %1 (%2); the records wait in the queue")
                                 .arg(Broker(), reason));
            lostSaid_ = true;
        }
    }
    changed_.notify_all();
}

void MqttPublisher::WaitBeforeRetry() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, retryDelay_, [&] { return stopping_; });
    retryDelay_ = std::min(retryDelay_ * 2, LongestRetry);
}

// A clean end does not set off the will, so the bench says itself that it is gone; a broker
// that never answered heard of no bench.
void MqttPublisher::SayGoodbye() {
    static const QByteArray offline = "offline";
    bool connected = false;
    {
        const std::lock_guard lock(mutex_);
        connected = connected_;
    }
    if (connected &&
        mosquitto_publish(client_, &goodbyeMid_, statusTopic_.constData(), int(offline.size()),
                          offline.constData(), 1, true) == MOSQ_ERR_SUCCESS) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + GoodbyeWait;
        for (auto left = GoodbyeWait;
             goodbyeMid_ != 0 && left.count() > 0 && Send() == MOSQ_ERR_SUCCESS &&
             Receive(true, left) == MOSQ_ERR_SUCCESS;
             left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())) {
        }
    }
    mosquitto_disconnect(client_);
    Send();
}

} // namespace orvale
