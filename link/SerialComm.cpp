#include "link/SerialComm.h"

#include "diagnostics/Diagnostics.h"
#include "link/SerialDevice.h"
#include "posix/UniqueFd.h"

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

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view LineEventText = "Comm Event";

// The component's own line-error texts travel like data; they never reach the handler.
bool IsLineEventText(const std::uint8_t* bytes, std::size_t count) {
    return count >= LineEventText.size() &&
           std::memcmp(bytes, LineEventText.data(), LineEventText.size()) == 0;
}

// Written on the line's own threads: a trace file that could block them (a FIFO nobody reads,
// a device) is no trace file, and the line goes on without it.
void AppendTrace(const QString& fileName, const QString& line) {
    if (fileName.isEmpty())
        return;
    static std::mutex traceMutex;
    const std::lock_guard lock(traceMutex);
    const orvale::UniqueFd file(::open(QFile::encodeName(fileName).constData(),
                                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK,
                                       0666));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return;
    const QString stamp = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    const QByteArray text = (stamp + u' ' + line + u'\n').toUtf8();
    [[maybe_unused]] const auto written =
        ::write(file.get(), text.constData(), std::size_t(text.size()));
}

// One frame or delivery in the trace, as hex bytes; nothing made where there is no trace, as on
// every delivery of a line without one.
void TraceBytes(const QString& traceFile, const QString& port, const char* direction,
                const QByteArray& bytes) {
    if (traceFile.isEmpty())
        return;
    AppendTrace(traceFile, QStringLiteral("%1 %2 %3")
                               .arg(port, QLatin1StringView(direction),
                                    QString::fromLatin1(bytes.toHex(' ').toUpper())));
}

// Names the line's threads for top, perf and the benchmarks, which weigh each on its own.
void NameThisThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

// For the operator through the program's handler, and in the trace log when there is one.
void ReportProblem(const QString& traceFile, const QString& line) {
    ReportDiagnostic(line);
    AppendTrace(traceFile, line);
}

// What a failed open raises: the window shows these texts as they are.
QString FailureText(OpenFailure failure) {
    switch (failure) {
    case OpenFailure::NotCharacterDevice:
        return QStringLiteral("Неверный указатель. ");
    case OpenFailure::NoResources: // the stop signal, without which no thread of the line can run
        return QStringLiteral("Unable to create Read thread");
    case OpenFailure::None:
    case OpenFailure::NoDevice:
        break;
    }
    return QStringLiteral("Ошибка открытия порта");
}

// One line naming the port, its device and the host's reason.
QString CannotOpenLine(const QString& port, const QString& devicePath, const QString& reason) {
    if (port.isEmpty()) // the monitor's probe found no port, or the name was cleared
        return QStringLiteral("no port named, nothing to open ('orvale ports' tells what "
                              "COM1 to COM14 open)");
    return QStringLiteral("%1 (%2): cannot open: %3")
        .arg(port, devicePath.isEmpty() ? QStringLiteral("no device") : devicePath, reason);
}

} // namespace
} // namespace orvale

using namespace orvale;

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
        ReportDrops();
    }

    // Says how many bytes were dropped since the last report, if any.
    void ReportDrops() {
        if (droppedSinceReport == 0)
            return;
        ReportProblem(trace, QStringLiteral("%1: %2 bytes dropped, the line brings more than "
                                            "this program can take in (%3 in all since the open)")
                                 .arg(port)
                                 .arg(droppedSinceReport)
                                 .arg(dropped));
        droppedSinceReport = 0;
        nextDropReport = Clock::now() + DropReportInterval;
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
    std::uint64_t framesQueued = 0;
    std::uint64_t framesSent = 0;
    Clock::time_point lastFrameSent{};

    // From the first byte of a read until it is queued for the owner thread or dropped.
    std::atomic<bool> receiving = false;

    std::atomic_flag lineLost = ATOMIC_FLAG_INIT; // the hang-up notice goes out once
    std::atomic<bool> lost = false;

    // Touched by the receiving thread only, and by the destructor once it has ended.
    std::uint64_t dropped = 0;
    std::uint64_t droppedSinceReport = 0;
    Clock::time_point nextDropReport{};

    std::thread receiver;
    std::thread sender;
};

TSerialComm::TSerialComm(QObject* parent)
    : QObject(parent)
    , TraceLogFileName(qEnvironmentVariable("ORVALE_TRACE")) {}

TSerialComm::~TSerialComm() {
    ClosePort();
}

bool TSerialComm::OpenPort() {
    if (session_)
        throw ESerialError(QStringLiteral("Порт уже открыт"));

    auto opened = SerialDevice::Open(CommPort, {BaudRate, Bits & 0xFFu}, HostFallback);
    const orvale::PortCheck& check = opened.check;
    if (!check.notice.isEmpty())
        ReportProblem(TraceLogFileName,
                      QStringLiteral("%1 (%2): %3").arg(CommPort, check.devicePath, check.notice));
    if (opened.failure != OpenFailure::None) {
        const QString line = CannotOpenLine(CommPort, check.devicePath, check.reason);
        const bool missing = check.state == orvale::PortState::Missing;
        // A port map that is refused or cannot be read names no device: that is no unplugged
        // adapter, and the retry says it.
        const bool report = ReportChangesOnly
                                ? line != lastFailure_ && !(missing && !check.devicePath.isEmpty())
                                : ReportMissingPorts || !missing;
        lastFailure_ = line;
        if (report)
            ReportProblem(TraceLogFileName, line);
        else
            AppendTrace(TraceLogFileName, line);
        throw ESerialError(FailureText(opened.failure));
    }
    lastFailure_.clear();

    auto session = std::make_unique<Session>(std::move(opened.device), ++sessionsOpened_, CommPort,
                                             TraceLogFileName,
                                             std::chrono::milliseconds(std::max(ReadInterval, 0)));
    // The host's reason goes to the operator; the raised text stays the one the window shows.
    const auto start = [&](std::thread& thread, void (TSerialComm::*loop)(Session&),
                           QLatin1StringView role, const QString& failureText) {
        try {
            thread = std::thread(loop, this, std::ref(*session));
        } catch (const std::system_error& error) {
            ReportProblem(TraceLogFileName,
                          CannotOpenLine(CommPort, check.devicePath,
                                         QStringLiteral("the %1 thread cannot be started (%2)")
                                             .arg(role, QString::fromLocal8Bit(error.what()))));
            throw ESerialError(failureText);
        }
    };
    start(session->receiver, &TSerialComm::ReceiveLoop, QLatin1StringView("receiving"),
          QStringLiteral("Unable to create Read thread"));
    start(session->sender, &TSerialComm::SendLoop, QLatin1StringView("sending"),
          QStringLiteral("Unable to create Write thread"));
    session_ = std::move(session);
    openedDevice_ = check.devicePath;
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
        ++session_->framesQueued;
    }
    session_->queueChanged.notify_one();
    return true;
}

bool TSerialComm::IsOpen() const {
    return session_ != nullptr;
}

bool TSerialComm::IsLineLost() const {
    return session_ && session_->lost;
}

bool TSerialComm::HasInputPending() const {
    // Upstream first: a byte that moves on meanwhile is found at the stage it moved to, and only
    // this thread takes deliveries out of the queue.
    if (session_ && (session_->device->HasInput() || session_->receiving))
        return true;
    return queuedBytes_ > 0;
}

std::optional<std::chrono::steady_clock::time_point> TSerialComm::LastFrameSentTime() const {
    if (!session_)
        return std::nullopt;
    const std::lock_guard lock(session_->queueMutex);
    if (session_->framesSent == 0 || session_->framesSent != session_->framesQueued)
        return std::nullopt;
    return session_->lastFrameSent;
}

std::size_t TSerialComm::QueuedDeliveryBytes() const {
    return queuedBytes_;
}

std::uint64_t TSerialComm::DroppedBytes() const {
    return droppedBytes_;
}

void TSerialComm::ReceiveLoop(Session& session) {
    NameThisThread("orvale-receive");
    std::array<std::uint8_t, DeliveryCapacity> buffer;
    for (;;) {
        const ReadEnd waited = session.device->WaitForInput();
        if (waited == ReadEnd::Stopped)
            return;
        if (waited == ReadEnd::LineLost) {
            ReportLineLost(session, QStringLiteral("line lost while receiving"));
            return;
        }
        // Stamped here, where the byte is first seen, not when the quiet has ended the read.
        const Clock::time_point firstByte = Clock::now();
        session.receiving = true;
        const ReadResult read =
            session.device->Read(buffer.data(), buffer.size(), session.readInterval);
        if (read.end == ReadEnd::Stopped)
            return;
        if (read.count > 0 && !IsLineEventText(buffer.data(), read.count)) {
            QByteArray delivery(reinterpret_cast<const char*>(buffer.data()),
                                static_cast<qsizetype>(read.count));
            PostDelivery(session, delivery, firstByte);
            TraceBytes(session.trace, session.port, "<<", delivery);
        }
        session.receiving = false;
        if (read.end == ReadEnd::LineLost) {
            ReportLineLost(session, QStringLiteral("line lost while receiving"));
            return;
        }
    }
}

void TSerialComm::SendLoop(Session& session) {
    NameThisThread("orvale-send");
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
        if (end == WriteEnd::Written) {
            const Clock::time_point sent = Clock::now();
            TraceBytes(session.trace, session.port, ">>", frame);
            const std::lock_guard lock(session.queueMutex);
            ++session.framesSent;
            session.lastFrameSent = sent;
            continue;
        }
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

void TSerialComm::PostDelivery(Session& session, QByteArray bytes, Clock::time_point firstByte) {
    const auto size = static_cast<std::size_t>(bytes.size());
    // Only this thread adds, so what it saw can only have shrunk meanwhile.
    if (queuedBytes_ + size > QueuedDeliveryLimit) {
        droppedBytes_ += size;
        session.dropped += size;
        session.droppedSinceReport += size;
    } else {
        queuedBytes_ += size;
        QMetaObject::invokeMethod(
            this,
            [this, number = session.number, bytes = std::move(bytes), firstByte] {
                queuedBytes_ -= static_cast<std::size_t>(bytes.size());
                // Bytes of an open that has been closed since belong to no current question.
                if (!session_ || session_->number != number || !OnReceiveData)
                    return;
                // A copy, so that the handler may replace OnReceiveData while it runs.
                const TReceiveDataEvent handler = OnReceiveData;
                deliveryFirstByte_ = firstByte;
                handler(this, reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                        static_cast<std::uint16_t>(bytes.size()));
            },
            Qt::QueuedConnection);
    }
    if (session.droppedSinceReport > 0 && Clock::now() >= session.nextDropReport)
        session.ReportDrops();
}

void TSerialComm::ReportLineLost(Session& session, const QString& reason) {
    AppendTrace(session.trace, session.port + QStringLiteral(": ") + reason);
    if (session.lineLost.test_and_set())
        return;
    session.lost = true;
    // The port is no longer ours to use: others may take it before the owner closes it.
    session.device->ReleaseLock();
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
