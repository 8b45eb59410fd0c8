#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

// A failed open of the serial component; carries only its message.
class ESerialError : public std::runtime_error {
public:
    explicit ESerialError(const QString& message);
    QString Message() const;
};

class TSerialComm;
using TReceiveDataEvent = std::function<void(TSerialComm* Sender, const std::uint8_t* Buffer,
                                             std::uint16_t BufferLength)>;
using TNotifyEvent = std::function<void(TSerialComm* Sender)>;

// The monitor's serial component: one device, a receiving and a sending thread of its own.
// Deliveries and hang-up notices run on the thread that created the component, in order; a
// delivery queued before ClosePort still comes after it. OnRequestHangup comes once when the line
// is lost (read error, or a write not done within 100 ms), and not after the port was closed.
class TSerialComm : public QObject {
    Q_OBJECT

public:
    explicit TSerialComm(QObject* parent = nullptr);
    ~TSerialComm() override;

    QString CommPort;
    std::uint32_t BaudRate = 19200;
    std::uint32_t Bits = 8; // low byte: data bits
    std::uint32_t StopBits = 1;
    std::int32_t ReadInterval = 25; // ms of quiet that end a read
    QString TraceLogFileName;       // empty: no trace

    TReceiveDataEvent OnReceiveData;
    TNotifyEvent OnRequestHangup;

    bool OpenPort(); // raises ESerialError
    void ClosePort();
    bool WriteData(const void* Data, std::uint16_t Size);
    // True from a successful OpenPort to ClosePort, also after the line was lost.
    bool IsOpen() const;

private:
    struct Session;

    void ReceiveLoop(Session& session);
    void SendLoop(Session& session);
    void PostDelivery(QByteArray bytes);
    void ReportLineLost(Session& session, const QString& reason);

    std::unique_ptr<Session> session_;
    std::uint64_t sessionsOpened_ = 0;
};
