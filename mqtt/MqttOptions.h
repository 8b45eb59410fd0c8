#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace orvale {

class CommandParser;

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

// The topics of a bench's port: its status, the client's id, and the start of its records' topics.
[[nodiscard]] QByteArray StatusTopic(const MqttSettings& settings);
[[nodiscard]] QByteArray ClientId(const MqttSettings& settings);
[[nodiscard]] QByteArray RecordTopicPrefix(const MqttSettings& settings);

// A topic MQTT allows to publish on: valid UTF-8 without the characters it refuses, no
// wildcard, at most 65 535 bytes.
[[nodiscard]] bool IsTopic(const QByteArray& topic);

void AddMqttOptions(CommandParser& parser);
// Nothing without --mqtt. Throws UsageError for a wrong option, an unsafe or unreadable file, or
// a bench or port name that cannot be part of a topic.
[[nodiscard]] std::optional<MqttSettings> ReadMqttOptions(const CommandParser& parser,
                                                          const QString& port);

} // namespace orvale
