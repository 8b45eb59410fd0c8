#include "records/RecordOutput.h"

#include "diagnostics/Diagnostics.h"
#include "diagnostics/Messages.h"
#include "options/OptionValues.h"

#include "diagnostics/SystemReason.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace {

// O_NONBLOCK: opening a FIFO that nobody reads fails at once instead of waiting for a reader.
constexpr int OpenFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// `named` is the file as messages name it.
std::optional<RecordFormat> FormForName(const QString& path, const QString& named) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"csv")
        return RecordFormat::Csv;
    if (suffix == u"jsonl")
        return RecordFormat::JsonLines;
    if (suffix == u"txt")
        return RecordFormat::Text;
    if (suffix == u"png" || suffix == u"svg")
        throw UsageError(QStringLiteral("%1 is a picture's name; records go to a .csv, "
                                        ".jsonl or .txt file ('orvale plot' draws pictures)")
                             .arg(named));
    return std::nullopt;
}

QString FormName(RecordFormat form) {
    switch (form) {
    case RecordFormat::Csv:
        return QStringLiteral("CSV");
    case RecordFormat::JsonLines:
        return QStringLiteral("JSON Lines");
    case RecordFormat::Text:
        return QStringLiteral("text");
    }
    return {};
}

QString OptionValue(RecordFormat form) {
    switch (form) {
    case RecordFormat::Csv:
        return QStringLiteral("csv");
    case RecordFormat::JsonLines:
        return QStringLiteral("jsonl");
    case RecordFormat::Text:
        return QStringLiteral("text");
    }
    return {};
}

// The form of the records a file already holds, from its first line; nothing when it is empty
// or cannot be read.
std::optional<RecordFormat> FormOfRecords(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray start = file.read(4096).trimmed();
    if (start.isEmpty())
        return std::nullopt;
    if (start.startsWith('{'))
        return RecordFormat::JsonLines;
    if (start.startsWith("time,"))
        return RecordFormat::Csv;
    return RecordFormat::Text;
}

// Records appended under another header would be read by its field names.
bool StartsWithCsvHeader(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readLine() == CsvHeader();
}

// Zero when every byte went out, else the system's error number.
int WriteAll(int fd, const QByteArray& bytes) {
    const char* next = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written >= 0) {
            next += written;
            left -= std::size_t(written);
        } else if (errno == EAGAIN) {
            // Standard output may have been handed over non-blocking.
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

QString Seconds(std::chrono::milliseconds time) {
    return QString::number(double(time.count()) / 1000, 'f', 1);
}

bool IsFifo(const QString& path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// The folder a missing file would be created in; through a dangling link, its target's.
QString FolderFor(const QString& path) {
    const QFileInfo info(path);
    return QFileInfo(info.isSymLink() ? info.symLinkTarget() : info.absoluteFilePath())
        .absolutePath();
}

} // namespace

// What the writing thread shares with the output. The file's descriptor and state are the
// thread's alone once it runs; the rest is guarded by the mutex.
struct RecordOutput::Writer {
    using Clock = std::chrono::steady_clock;
    struct Pending {
        QByteArray file;
        QByteArray screen;
    };

    ~Writer() {
        if (fd >= 0)
            ::close(fd);
    }

    [[nodiscard]] bool OpenFile(int flags);
    [[nodiscard]] QString WriteFile(const QByteArray& record);
    [[nodiscard]] QString WriteScreen(const QByteArray& record) const;
    void Run();
    // Nothing left to wait for: every record written, or a write failed. Under the mutex.
    [[nodiscard]] bool Settled() const { return !failures.isEmpty() || (queue.empty() && !busy); }
    [[nodiscard]] qint64 Waiting() const { return qint64(queue.size()) + (busy ? 1 : 0); }
    // How the output being written is named in messages.
    [[nodiscard]] QString Name() const {
        return onScreen ? QStringLiteral("standard output") : path;
    }
    [[nodiscard]] QString CannotWrite() const {
        return onScreen ? QStringLiteral("cannot write the records to standard output: ")
                        : QStringLiteral("cannot write to %1: ").arg(path);
    }

    QString path;
    RecordFormat fileFormat = RecordFormat::JsonLines;
    bool toScreen = true;
    int fd = -1;
    int openError = 0;
    bool regular = false;
    bool fileHeaderDue = false;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Pending> queue;
    qsizetype waitingBytes = 0;
    bool busy = false;     // a record is being written
    bool onScreen = false; // ... and has reached standard output
    Clock::time_point takenAt;
    bool stopping = false;
    QStringList failures;
    std::function<void()> settled; // told when Settled() became true
};

bool RecordOutput::Writer::OpenFile(int flags) {
    fd = ::open(QFile::encodeName(path).constData(), flags, 0666);
    if (fd < 0) {
        openError = errno;
        return false;
    }
    struct stat status {};
    ::fstat(fd, &status);
    regular = S_ISREG(status.st_mode);
    fileHeaderDue = !regular || status.st_size == 0 ||
                    (fileFormat == RecordFormat::Csv && !StartsWithCsvHeader(path));
    // Records are written whole; a reader that is slow holds up the writing thread alone.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

// A record that does not fit is cut off again, so that the file ends with a whole record and
// a later run appends to that. Empty, or why the record was not written.
QString RecordOutput::Writer::WriteFile(const QByteArray& record) {
    if (fd < 0 && !OpenFile(OpenFlags | O_CREAT))
        return CannotWrite() + SystemReason(openError);
    QByteArray bytes = record;
    if (fileFormat == RecordFormat::Csv && fileHeaderDue)
        bytes.prepend(CsvHeader());
    const off_t whole = regular ? ::lseek(fd, 0, SEEK_END) : 0;
    const int error = WriteAll(fd, bytes);
    if (error == 0) {
        fileHeaderDue = false;
        return {};
    }
    if (regular && whole >= 0) {
        [[maybe_unused]] const int cut = ::ftruncate(fd, whole);
    }
    return CannotWrite() + SystemReason(error);
}

QString RecordOutput::Writer::WriteScreen(const QByteArray& record) const {
    ClearProgress();
    const int error = WriteAll(STDOUT_FILENO, record);
    return error == 0 ? QString() : CannotWrite() + SystemReason(error);
}

// The file first: whatever the screen showed is in the file, even when the run is killed.
// After a failure nothing more is written: the run stops at it.
void RecordOutput::Writer::Run() {
    std::unique_lock lock(mutex);
    while (true) {
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty())
            return;
        const Pending next = std::move(queue.front());
        queue.pop_front();
        busy = true;
        onScreen = false;
        takenAt = Clock::now();
        lock.unlock();
        QStringList failed;
        if (!path.isEmpty())
            failed << WriteFile(next.file);
        if (toScreen) {
            lock.lock();
            onScreen = true;
            lock.unlock();
            failed << WriteScreen(next.screen);
        }
        failed.removeAll(QString());
        lock.lock();
        busy = false;
        waitingBytes -= next.file.size() + next.screen.size();
        if (!failed.isEmpty()) {
            failures = failed;
            queue.clear();
            waitingBytes = 0;
        }
        if (settled && Settled())
            settled();
        if (!failures.isEmpty())
            return;
    }
}

RecordOutput::RecordOutput(std::optional<RecordFormat> screen, std::optional<RecordFormat> file,
                           const QString& outPath, Screen shown, Chosen chosen)
    : screenFormat_(
          screen.value_or(isatty(STDOUT_FILENO) ? RecordFormat::Text : RecordFormat::JsonLines))
    , shown_(shown)
    , fileFormat_(RecordFormat::JsonLines)
    , path_(outPath)
    , writer_(std::make_shared<Writer>()) {
    writer_->path = path_;
    writer_->toScreen = shown_ == Screen::Shown;
    if (path_ == StandardOutputName) {
        ToStandardOutput(screen, file);
        return;
    }
    if (path_.isEmpty())
        return;
    // A file picked in the window is no option of the command line.
    const QString named = chosen == Chosen::ByOption ? QStringLiteral("--out ") + path_ : path_;
    const std::optional<RecordFormat> byName = FormForName(path_, named);
    fileFormat_ = file.value_or(byName.value_or(RecordFormat::JsonLines));
    writer_->fileFormat = fileFormat_;
    const auto refuse = [&](const QString& reason) {
        return UsageError(QStringLiteral("%1 cannot be written: %2").arg(named, reason));
    };
    if (writer_->OpenFile(OpenFlags)) {
        const std::optional<RecordFormat> held =
            writer_->regular ? FormOfRecords(path_) : std::nullopt;
        if (held && *held != fileFormat_)
            throw UsageError(
                QStringLiteral("%1 holds %2 records; records in %3 are not appended to them "
                               "(name another file%4)")
                    .arg(named, FormName(*held), FormName(fileFormat_),
                         chosen == Chosen::ByOption
                             ? QStringLiteral(", or --out-format ") + OptionValue(*held)
                             : QString()));
        return;
    }
    const int openError = writer_->openError;
    if (openError == ENXIO && IsFifo(path_))
        throw refuse(QStringLiteral("a FIFO that no process reads from"));
    if (openError != ENOENT)
        throw refuse(SystemReason(openError));
    // Created with the first record; until then only whether it could be.
    if (::access(QFile::encodeName(FolderFor(path_)).constData(), W_OK | X_OK) != 0)
        throw refuse(SystemReason(errno));
}

// The records go to standard output once, in the one form asked for.
void RecordOutput::ToStandardOutput(std::optional<RecordFormat> screen,
                                    std::optional<RecordFormat> file) {
    if (shown_ == Screen::Shown && screen && file && *screen != *file)
        throw UsageError(QStringLiteral("--out %1 is standard output, which --format %2 already "
                                        "writes; --out-format %3 would write the records there "
                                        "twice (give one of them)")
                             .arg(StandardOutputName, OptionValue(*screen), OptionValue(*file)));
    if (file)
        screenFormat_ = *file;
    shown_ = Screen::Shown;
    writer_->path.clear();
    writer_->toScreen = true;
}

// A writer still held up by its output is left to the end of the process: the thread owns the
// descriptor it is blocked on, so nothing it could touch goes away under it.
RecordOutput::~RecordOutput() {
    if (!thread_.joinable())
        return;
    bool writing = false;
    {
        const std::lock_guard lock(writer_->mutex);
        writer_->stopping = true;
        writer_->queue.clear();
        writer_->settled = nullptr;
        writing = writer_->busy;
    }
    writer_->wake.notify_one();
    if (writing)
        thread_.detach();
    else
        thread_.join();
}

void RecordOutput::Report(const QStringList& failures) {
    for (const QString& failure : failures) {
        failure_ = failure;
        ReportDiagnostic(failure);
    }
}

bool RecordOutput::Write(const Exchange& exchange) {
    QByteArray screen;
    if (shown_ == Screen::Shown) {
        screen = FormatRecord(screenFormat_, exchange);
        if (screenFormat_ == RecordFormat::Csv && std::exchange(screenHeaderDue_, false))
            screen.prepend(CsvHeader());
    }
    return Hand(writer_->path.isEmpty() ? QByteArray() : FormatRecord(fileFormat_, exchange),
                std::move(screen));
}

bool RecordOutput::Hand(QByteArray file, QByteArray screen) {
    if (!failure_.isEmpty())
        return false;
    QStringList failures;
    {
        const std::lock_guard lock(writer_->mutex);
        failures = std::exchange(writer_->failures, {});
        const qsizetype size = file.size() + screen.size();
        if (failures.isEmpty() && writer_->waitingBytes + size > WaitingRecordsLimit) {
            const auto lasting = std::chrono::duration_cast<std::chrono::milliseconds>(
                Writer::Clock::now() - writer_->takenAt);
            failures << writer_->CannotWrite() +
                            QStringLiteral("it has taken no record for %1 s, and the records "
                                           "waiting for it reached %2 KiB (does its reader "
                                           "still read?)")
                                .arg(Seconds(lasting))
                                .arg(WaitingRecordsLimit / 1024);
        }
        if (failures.isEmpty()) {
            writer_->queue.push_back({std::move(file), std::move(screen)});
            writer_->waitingBytes += size;
        }
    }
    Report(failures);
    if (!failures.isEmpty())
        return false;
    if (!thread_.joinable())
        thread_ = std::thread([writer = writer_] { writer->Run(); });
    writer_->wake.notify_one();
    SayWhenStalled();
    return true;
}

// Once per stall, so that a run that seems to stand still tells why.
void RecordOutput::SayWhenStalled() {
    const std::optional<Stall> stall = Stalled();
    if (stall && !stallSaid_) {
        QString name;
        {
            const std::lock_guard lock(writer_->mutex);
            name = writer_->Name();
        }
        ReportDiagnostic(
            QStringLiteral("%1 has taken no record for %2 s; %3 records wait (does its "
                           "reader still read?)")
                .arg(name, Seconds(stall->lasting))
                .arg(stall->waiting));
    }
    stallSaid_ = stall.has_value();
}

std::optional<RecordOutput::Stall> RecordOutput::Stalled() const {
    const std::lock_guard lock(writer_->mutex);
    if (!writer_->busy)
        return std::nullopt;
    const auto lasting = std::chrono::duration_cast<std::chrono::milliseconds>(
        Writer::Clock::now() - writer_->takenAt);
    if (lasting < StuckAfter)
        return std::nullopt;
    return Stall{lasting, writer_->Waiting()};
}

// Runs the event loop meanwhile, so that signals (and a window) are still answered.
bool RecordOutput::Finish(const std::function<bool()>& interrupted) {
    if (!failure_.isEmpty())
        return false;
    if (!thread_.joinable())
        return true;
    QEventLoop loop;
    QTimer grace;
    grace.setSingleShot(true);
    bool late = false;
    QObject::connect(&grace, &QTimer::timeout, &loop, [&] {
        late = true;
        loop.quit();
    });
    QTimer lookout;
    if (interrupted && !interrupted()) {
        QObject::connect(&lookout, &QTimer::timeout, &loop, [&] {
            if (!interrupted())
                return;
            lookout.stop();
            grace.start(FinishGrace);
        });
        lookout.start(InterruptionLookout);
    } else
        grace.start(FinishGrace);
    const auto settled = [&] {
        const std::lock_guard lock(writer_->mutex);
        return writer_->Settled();
    };
    {
        const std::lock_guard lock(writer_->mutex);
        writer_->settled = [&loop] {
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        };
    }
    while (!settled() && !late)
        loop.exec();
    QStringList failures;
    {
        const std::lock_guard lock(writer_->mutex);
        writer_->settled = nullptr;
        failures = std::exchange(writer_->failures, {});
        if (failures.isEmpty() && !writer_->Settled()) {
            const auto lasting = std::chrono::duration_cast<std::chrono::milliseconds>(
                Writer::Clock::now() - writer_->takenAt);
            failures << writer_->CannotWrite() +
                            QStringLiteral("it has taken no record for %1 s; the %2 records "
                                           "waiting for it are not written (does its reader "
                                           "still read?)")
                                .arg(Seconds(lasting))
                                .arg(writer_->Waiting());
        }
    }
    Report(failures);
    return failures.isEmpty();
}

} // namespace orvale
