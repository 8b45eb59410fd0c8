#pragma once

#include "UniqueFd.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct mosquitto;

namespace orvale {

class CommandParser;
struct Exchange;
class MqttQueue;

inline constexpr int DefaultMqttQueue = 100'000;

// Where and how records go to the lab's broker; credentials come from a file, never from the
// command line.
struct MqttSettings {
    QString host;
    int port = 0;
    bool tls = false;
    QString bench;
    QString portName;
    QString user;
    QString password;
    QString caFile;   // empty: the system's certificate store
    QString certFile; // a client certificate, with keyFile
    QString keyFile;
    bool insecure = false;
    int queueBound = DefaultMqttQueue;
    QString queueFolder;
};

// A topic level from any name: '%', '/', '+', '#' and control characters (NUL among them) become
// %XX (two upper-case hex digits), and an empty name becomes a lone "%". Reversible: "%XX"
// stands for the byte XX, and a level that is only "%" for the empty name.
[[nodiscard]] QByteArray TopicLevel(const QString& name);

void AddMqttOptions(CommandParser& parser);
// Nothing without --mqtt. Throws UsageError for a wrong option or an unsafe or unreadable file.
[[nodiscard]] std::optional<MqttSettings> ReadMqttOptions(const CommandParser& parser,
                                                          const QString& port);

// Publishes each record on orvale/<bench>/<port>/<address>, QoS 1, through a queue on disk that
// holds them while the broker is away and across runs. Nothing of it waits for the network:
// the connection lives on a thread of its own.
class MqttPublisher {
public:
    explicit MqttPublisher(MqttSettings settings);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Connects, waiting for the broker's first word for a short while. Returns the reason when
    // the broker refused the credentials or its certificate cannot be trusted; a broker that
    // does not answer is no error, the records wait for it.
    [[nodiscard]] std::optional<QString> Start();
    void Publish(const Exchange& exchange);
    // Publishes on orvale/<bench>/<levels>, QoS 1, through the same queue as the records.
    void PublishOnBench(const QByteArray& levels, const QByteArray& payload);
    // At the end of a run: gives a connected broker a while to take what is queued, and says
    // what is left for the next run.
    void Finish();

private:
    void Enqueue(const QByteArray& topic, const QByteArray& payload);
    void Run();
    bool Connect();
    void Serve();
    [[nodiscard]] int Receive(bool awaitBroker);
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
    qint64 droppedSaid_ = 0;
};

} // namespace orvale
