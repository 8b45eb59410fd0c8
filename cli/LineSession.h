#pragma once

#include "RequestFrame.h"
#include "SerialComm.h"

#include <QByteArray>
#include <QDateTime>
#include <QEventLoop>
#include <QString>

#include <chrono>
#include <functional>

namespace orvale {

class Interruption;

// The device a port name opens, links followed (a COM name's link, a /dev/serial/by-id name).
[[nodiscard]] QString ResolvedDevice(const QString& port);

// The companion's side of the line: the monitor's serial component, one request at a time, and
// waits that end early on an answer, a lost line or Ctrl-C.
class LineSession {
public:
    explicit LineSession(const Interruption& interruption);

    // Opens the port as the monitor does; false when it does not open, with the port, its
    // device and the reason on standard error.
    [[nodiscard]] bool Open(const QString& port);
    [[nodiscard]] QString Port() const { return comm_.CommPort; }
    [[nodiscard]] QString Device() const { return device_; }

    enum class End { Answered, TimedOut, LineLost, Interrupted };
    struct Reply {
        End end;
        QDateTime sentAt;
        QByteArray bytes;     // the first delivery that answers
        double latencyMs = 0; // from handing the request to the line to that delivery
    };
    // Which deliveries count as the answer; the others are noted on standard error.
    using AnswerTest = std::function<bool(const QByteArray& delivery)>;

    [[nodiscard]] Reply Ask(const Frame& request, std::chrono::milliseconds timeout,
                            const AnswerTest& isAnswer);
    // Waits, noting stray deliveries; TimedOut when the whole time passed.
    [[nodiscard]] End Idle(std::chrono::milliseconds time);

    [[nodiscard]] bool LineLost() const { return lineLost_; }

private:
    [[nodiscard]] End Wait(std::chrono::milliseconds time);
    void Receive(const std::uint8_t* bytes, std::uint16_t count);
    void NoteStray(const QByteArray& delivery) const;

    const Interruption& interruption_;
    TSerialComm comm_;
    QString device_;
    QEventLoop* waiting_ = nullptr;
    AnswerTest isAnswer_;
    QByteArray answer_;
    std::chrono::steady_clock::time_point answeredAt_;
    bool lineLost_ = false;
};

} // namespace orvale
