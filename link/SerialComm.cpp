#include "SerialComm.h"

#include "SerialDevice.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr std::size_t DeliveryCapacity = 2048;
constexpr std::chrono::milliseconds WriteTimeLimit{100};
constexpr std::string_view LineEventText = "Comm Event";

// The component's own line-error texts travel like data; they never reach the handler.
bool IsLineEventText(const std::uint8_t* bytes, std::size_t count) {
    return count >= LineEventText.size() &&
           std::memcmp(bytes, LineEventText.data(), LineEventText.size()) == 0;
}

void AppendTrace(const QString& fileName, const QString& line) {
    if (fileName.isEmpty())
        return;
    static std::mutex traceMutex;
    const std::lock_guard lock(traceMutex);
    QFile file(fileName);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        const QString stamp = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
        file.write((stamp + u' ' + line + u'\n').toUtf8());
    }
}

} // namespace

ESerialError::ESerialError(const QString& message)
    : std::runtime_error(message.toStdString()) {}

QString ESerialError::Message() const {
    return QString::fromUtf8(what());
}

// One open of the device: its threads and the sending queue. Destroying it stops and joins both
// threads before the device is released.
struct TSerialComm::Session {
    Session(std::unique_ptr<SerialDevice> openedDevice, std::uint64_t sessionNumber,
            QString portName, QString traceFile, std::chrono::milliseconds quietInterval)
        : device(std::move(openedDevice))
        , number(sessionNumber)
        , port(std::move(portName))
        , trace(std::move(traceFile))
        , readInterval(quietInterval) {}

    ~Session() {
        {
            const std::lock_guard lock(queueMutex);
            stopping = true;
        }
        queueChanged.notify_all();
        device->RequestStop();
        for (std::thread* thread : {&receiver, &sender}) {
            if (thread->joinable())
                thread->join();
        }
    }

    const std::unique_ptr<SerialDevice> device;
    const std::uint64_t number;
    const QString port;
    const QString trace;
    const std::chrono::milliseconds readInterval;

    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<QByteArray> frames;
    bool stopping = false;
    bool sending = true; // false once the sending thread has given up

    std::atomic_flag lineLost = ATOMIC_FLAG_INIT; // the hang-up notice goes out once

    std::thread receiver;
    std::thread sender;
};

TSerialComm::TSerialComm(QObject* parent)
    : QObject(parent) {}

TSerialComm::~TSerialComm() {
    ClosePort();
}

bool TSerialComm::OpenPort() {
    if (session_)
        throw ESerialError(QStringLiteral("Порт уже открыт"));

    auto opened = SerialDevice::Open(CommPort, {BaudRate, Bits & 0xFFu});
    if (opened.failure != OpenFailure::None)
        AppendTrace(TraceLogFileName, CommPort + QStringLiteral(": open failed: ") + opened.reason);
    switch (opened.failure) {
    case OpenFailure::None:
        break;
    case OpenFailure::NoResources:
        return false;
    case OpenFailure::NotCharacterDevice:
        throw ESerialError(QStringLiteral("Неверный указатель. "));
    case OpenFailure::NoDevice:
        throw ESerialError(QStringLiteral("Ошибка открытия порта"));
    }

    auto session = std::make_unique<Session>(std::move(opened.device), ++sessionsOpened_, CommPort,
                                             TraceLogFileName,
                                             std::chrono::milliseconds(std::max(ReadInterval, 0)));
    try {
        session->receiver = std::thread(&TSerialComm::ReceiveLoop, this, std::ref(*session));
    } catch (const std::system_error&) {
        throw ESerialError(QStringLiteral("Unable to create Read thread"));
    }
    try {
        session->sender = std::thread(&TSerialComm::SendLoop, this, std::ref(*session));
    } catch (const std::system_error&) {
        throw ESerialError(QStringLiteral("Unable to create Write thread"));
    }
    session_ = std::move(session);
    return true;
}

void TSerialComm::ClosePort() {
    session_.reset();
}

bool TSerialComm::WriteData(const void* Data, std::uint16_t Size) {
    if (!session_ || (Data == nullptr && Size > 0))
        return false;
    QByteArray frame(static_cast<const char*>(Data), Size);
    {
        const std::lock_guard lock(session_->queueMutex);
        if (!session_->sending)
            return false;
        session_->frames.push_back(std::move(frame));
    }
    session_->queueChanged.notify_one();
    return true;
}

bool TSerialComm::IsOpen() const {
    return session_ != nullptr;
}

void TSerialComm::ReceiveLoop(Session& session) {
    std::array<std::uint8_t, DeliveryCapacity> buffer;
    for (;;) {
        const ReadResult read =
            session.device->Read(buffer.data(), buffer.size(), session.readInterval);
        if (read.end == ReadEnd::Stopped)
            return;
        if (read.count > 0 && !IsLineEventText(buffer.data(), read.count))
            PostDelivery(QByteArray(reinterpret_cast<const char*>(buffer.data()),
                                    static_cast<qsizetype>(read.count)));
        if (read.end == ReadEnd::LineLost) {
            ReportLineLost(session, QStringLiteral("line lost while receiving"));
            return;
        }
    }
}

void TSerialComm::SendLoop(Session& session) {
    for (;;) {
        QByteArray frame;
        {
            std::unique_lock lock(session.queueMutex);
            session.queueChanged.wait(lock,
                                      [&] { return session.stopping || !session.frames.empty(); });
            if (session.stopping)
                return;
            frame = std::move(session.frames.front());
            session.frames.pop_front();
        }
        const WriteEnd end =
            session.device->Write(reinterpret_cast<const std::uint8_t*>(frame.constData()),
                                  static_cast<std::size_t>(frame.size()), WriteTimeLimit);
        if (end == WriteEnd::Stopped)
            return;
        if (end == WriteEnd::Failed) {
            {
                const std::lock_guard lock(session.queueMutex);
                session.sending = false;
                session.frames.clear();
            }
            session.device->DiscardOutput();
            ReportLineLost(session, QStringLiteral("write failed or not done within 100 ms, "
                                                   "output dropped, sending stopped"));
            return;
        }
    }
}

void TSerialComm::PostDelivery(QByteArray bytes) {
    QMetaObject::invokeMethod(
        this,
        [this, bytes = std::move(bytes)] {
            if (!OnReceiveData)
                return;
            // A copy, so that the handler may replace OnReceiveData while it runs.
            const TReceiveDataEvent handler = OnReceiveData;
            handler(this, reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                    static_cast<std::uint16_t>(bytes.size()));
        },
        Qt::QueuedConnection);
}

void TSerialComm::ReportLineLost(Session& session, const QString& reason) {
    AppendTrace(session.trace, session.port + QStringLiteral(": ") + reason);
    if (session.lineLost.test_and_set())
        return;
    // A notice about a line that has been closed since would end the next one: it is dropped.
    QMetaObject::invokeMethod(
        this,
        [this, number = session.number] {
            if (!session_ || session_->number != number || !OnRequestHangup)
                return;
            const TNotifyEvent handler = OnRequestHangup;
            handler(this);
        },
        Qt::QueuedConnection);
}
