#pragma once

#include "mqtt/MqttOptions.h"
#include "posix/UniqueFd.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct mosquitto;

namespace orvale {

struct Exchange;
class MqttQueue;

// The longest a run's end waits for the broker, whatever it does: to take what is queued, then
// to hear that the bench is gone. What it has not confirmed by then waits for the next run.
inline constexpr std::chrono::milliseconds MqttEndWait{1000};

// Publishes each record on orvale/<bench>/<port>/<address>, QoS 1, through a queue on disk that
// holds them while the broker is away and across runs. Nothing of it waits for the network:
// the connection lives on a thread of its own.
//
// Threads: the thread that made the publisher (the one running poll's loop) calls Start, Publish
// and Finish, and destroys it; the connection's thread (Run) alone touches the client library,
// from Connect to SayGoodbye, and the libraries' callbacks (NoteConnected, NoteDelivered,
// NoteLog) run on it. The two meet only in the members below mutex_ and in the queue, which
// mutex_ guards too; wake_ tells the connection's thread that a record or the end waits.
// Under mutex_: the queue's disk writes (the queue is the state both threads share, so appending
// and checkpointing it are what the lock is for) and diagnostics through ReportDiagnostic, whose
// handler takes only its own lock and never calls back here, so the order is always mutex_
// first. The client library's calls never run under mutex_: a slow broker or TLS handshake
// never holds up Publish.
class MqttPublisher {
public:
    explicit MqttPublisher(MqttSettings settings);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Connects, waiting for the broker's first word for a short while, or until `interrupted`
    // (asked every few tens of milliseconds) says the run is to end. Returns the reason when the
    // broker refused the credentials or its certificate cannot be trusted; a broker that does
    // not answer is no error, the records wait for it.
    [[nodiscard]] std::optional<QString> Start(const std::function<bool()>& interrupted);
    // False when the record cannot be queued (a full disk), with the reason said.
    [[nodiscard]] bool Publish(const Exchange& exchange);
    // Publishes on orvale/<bench>/<levels>, QoS 1, through the same queue as the records; false
    // when the topic is none MQTT allows or the message cannot be queued, with the reason said.
    [[nodiscard]] bool PublishOnBench(const QByteArray& levels, const QByteArray& payload);
    // At the end of a run: gives a connected broker at most MqttEndWait to take what is queued,
    // ends the connection, and says what is left for the next run. False when the queue's bound
    // dropped records, with how many said.
    bool Finish();

private:
    [[nodiscard]] bool Enqueue(const QByteArray& topic, const QByteArray& payload);
    void Stop();
    void Run();
    bool Connect();
    void Serve();
    [[nodiscard]] int Receive(bool awaitBroker, std::chrono::milliseconds longest);
    int Send();
    void Wake();
    void Pump();
    void Failed(int code);
    void Disconnected(const QString& reason, bool refused);
    void NoteConnected(int code);
    void NoteDelivered(int mid);
    void NoteLog(int level, const char* text);
    void WaitBeforeRetry();
    void SayGoodbye();
    [[nodiscard]] QString Broker() const;

    MqttSettings settings_;
    QByteArray statusTopic_;
    QByteArray topicPrefix_;
    std::unique_ptr<MqttQueue> queue_;
    mosquitto* client_ = nullptr;
    UniqueFd wake_; // a record to publish, or the end
    std::thread thread_;

    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    bool stopping_ = false;
    bool finishing_ = false; // the broker's confirmations are awaited without a new record
    bool connected_ = false;
    bool everAnswered_ = false; // the first attempt has its outcome
    bool lostSaid_ = false;
    std::optional<QString> refusal_;
    QString lastError_;
    QString refusedBy_; // the broker's answer to this connection's request
    bool credentialsRefused_ = false;
    QString logged_;     // the client library's last complaint
    int goodbyeMid_ = 0; // the connection's thread only
    std::chrono::milliseconds retryDelay_{};
    std::map<int, qint64> inFlight_; // message id -> queue sequence
    bool dropSaid_ = false;
};

} // namespace orvale
