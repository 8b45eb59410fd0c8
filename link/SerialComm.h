#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// A failed open of the serial component; carries only its message.
class ESerialError : public std::runtime_error {
public:
    explicit ESerialError(const QString& message);
    [[nodiscard]] QString Message() const;
};

class TSerialComm;
using TReceiveDataEvent = std::function<void(TSerialComm* Sender, const std::uint8_t* Buffer,
                                             std::uint16_t BufferLength)>;
using TNotifyEvent = std::function<void(TSerialComm* Sender)>;

// The monitor's serial component: one device, a receiving and a sending thread of its own.
//
// Threads: every member is called on the thread that created the component (its owner thread);
// no member may be called from a handler's own thread but that one, and none concurrently.
// OnReceiveData and OnRequestHangup run on the owner thread, in order of arrival, from its event
// loop. Deliveries and notices carry the open they came from: those of an open that has been
// closed since are dropped, so nothing of an old port reaches a new one. OnRequestHangup comes
// once when the line is lost (read error, or a write not done within 100 ms).
//
// Partial transfers: a read that ends (quiet, full buffer, stop or lost line) delivers exactly the
// bytes it got, 1 to 2048; a frame that cannot be written whole within 100 ms counts as failed
// with all output after it, even when part of it went out.
//
// Back-pressure: at most 16 KiB of deliveries waits for the owner thread. A line faster than the
// owner can take drops what does not fit; the dropped bytes are counted and reported (see
// Diagnostics.h) and in the trace log, at once when dropping starts and then at most once a
// second.
class TSerialComm : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t DeliveryCapacity = 2048; // bytes of one read at most
    // Timers run only between two passes over the owner thread's queue, and a window may take
    // from 5 ms to a few hundred to show a full delivery: eight of them keep the tick going, and
    // still hold more than eight seconds of a 19200-baud line while the window is held up.
    static constexpr std::size_t QueuedDeliveryLimit = 16 * 1024;
    static constexpr std::chrono::milliseconds WriteTimeLimit{100};
    static constexpr std::chrono::seconds DropReportInterval{1};
    static constexpr std::int32_t DefaultReadInterval = 25;

    explicit TSerialComm(QObject* parent = nullptr);
    ~TSerialComm() override;

    QString CommPort;
    std::uint32_t BaudRate = 19200;
    std::uint32_t Bits = 8; // low byte: data bits
    std::uint32_t StopBits = 1;
    std::int32_t ReadInterval = DefaultReadInterval; // ms of quiet that end a read
    // Every frame sent (">>"), every delivery ("<<") and every failure of the line, stamped; empty:
    // no trace. ORVALE_TRACE names it for every component of every program.
    QString TraceLogFileName;

    TReceiveDataEvent OnReceiveData;
    TNotifyEvent OnRequestHangup;

    // True once open; every failure raises ESerialError with one of the fixed texts the window
    // shows, and reports one line with the port, its device and the host's reason (see
    // Diagnostics.h; not for a missing port while ReportMissingPorts is false), also to the trace
    // log. Nothing stays open after a failure.
    [[nodiscard]] bool OpenPort();
    // Returns once both threads have ended; never waits for the owner thread.
    void ClosePort();
    // Copies the bytes and queues them for the sending thread; safe to ignore.
    bool WriteData(const void* Data, std::uint16_t Size);
    // True from a successful OpenPort to ClosePort, also after the line was lost.
    [[nodiscard]] bool IsOpen() const;
    // The device the latest successful OpenPort opened, as CommPort led to it then: what a record
    // names, without looking the name up a second time.
    [[nodiscard]] QString OpenedDevice() const { return openedDevice_; }
    // True once the line of the current open was lost, also before the notice has run.
    [[nodiscard]] bool IsLineLost() const;

    // When the first byte of the delivery OnReceiveData is handling came in, as the receiving
    // thread saw it: neither the quiet that ended the delivery nor the owner thread's wait is in
    // it. Owner thread, within OnReceiveData only.
    [[nodiscard]] std::chrono::steady_clock::time_point DeliveryFirstByteTime() const {
        return deliveryFirstByte_;
    }
    // When the sending thread saw the last of the frames queued so far leave the device (see
    // SerialDevice::Write); nothing while one of them is still on its way, or before any.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> LastFrameSentTime() const;

    // True while bytes of the line are on their way to OnReceiveData: waiting at the device, in a
    // read the 25 ms of quiet have not ended yet, or in a delivery waiting for the owner thread
    // (of any open). Owner thread only. Once the far end has gone quiet, false means that every
    // byte it sent has been handled.
    [[nodiscard]] bool HasInputPending() const;

    // Bytes of deliveries waiting for the owner thread (of any open) and bytes dropped because
    // that queue was full, since creation. Safe from any thread.
    [[nodiscard]] std::size_t QueuedDeliveryBytes() const;
    [[nodiscard]] std::uint64_t DroppedBytes() const;

    // The start-up probe tries names that lead nowhere as a matter of course.
    bool ReportMissingPorts = true;
    // A port tried again every second: a missing device is not reported, any other failure once
    // until another one comes or the port opens (a FIFO in its place would fill standard error).
    bool ReportChangesOnly = false;
    // False for a COM name that must not fall back to /dev/ttyS<n-1> when its port map link is
    // missing (see LookUpComPort).
    bool HostFallback = true;

private:
    struct Session;

    void ReceiveLoop(Session& session);
    void SendLoop(Session& session);
    void PostDelivery(Session& session, QByteArray bytes,
                      std::chrono::steady_clock::time_point firstByte);
    void ReportLineLost(Session& session, const QString& reason);

    std::unique_ptr<Session> session_;
    std::uint64_t sessionsOpened_ = 0;
    QString lastFailure_; // the last failure of OpenPort, while ReportChangesOnly
    QString openedDevice_;
    std::chrono::steady_clock::time_point deliveryFirstByte_{};
    std::atomic<std::size_t> queuedBytes_ = 0;
    std::atomic<std::uint64_t> droppedBytes_ = 0;
};
