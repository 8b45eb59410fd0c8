#include "records/RecordOutput.h"

#include "diagnostics/Diagnostics.h"
#include "diagnostics/Messages.h"
#include "options/OptionValues.h"
#include "posix/Files.h"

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

// What one output's writing thread shares with the RecordOutput. The descriptor and the file's
// state are the thread's alone once it runs; the rest is guarded by the mutex.
struct RecordOutput::Writer {
    using Clock = std::chrono::steady_clock;

    ~Writer() {
        if (fd >= 0)
            ::close(fd);
    }

    [[nodiscard]] bool OpenFile(int flags);
    [[nodiscard]] QString WriteFile(const QByteArray& record);
    [[nodiscard]] QString WriteScreen(const QByteArray& record) const;
    void Run();
    // Nothing left to wait for: every record written, or a write failed. Under the mutex.
    [[nodiscard]] bool Settled() const { return !failure.isEmpty() || (queue.empty() && !busy); }
    [[nodiscard]] qint64 Waiting() const { return qint64(queue.size()) + (busy ? 1 : 0); }
    [[nodiscard]] bool OnScreen() const { return path.isEmpty(); }
    // How the output is named in messages.
    [[nodiscard]] QString Name() const {
        return OnScreen() ? QStringLiteral("standard output") : path;
    }
    [[nodiscard]] QString CannotWrite() const {
        return OnScreen() ? QStringLiteral("cannot write the records to standard output: ")
                          : QStringLiteral("cannot write to %1: ").arg(path);
    }
    [[nodiscard]] std::chrono::milliseconds Lasting() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - takenAt);
    }

    QString path; // empty: standard output
    RecordFormat fileFormat = RecordFormat::JsonLines;
    int fd = -1;
    int openError = 0;
    bool regular = false;
    bool fileHeaderDue = false;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<QByteArray> queue;
    qsizetype waitingBytes = 0;
    bool busy = false; // a record is being written
    Clock::time_point takenAt;
    bool stopping = false;
    QString failure;
    std::function<void()> settled; // told when Settled() became true
};

// What the output's own thread keeps of it: whether its stall was said, and the records that
// missed it.
struct RecordOutput::Outlet {
    std::shared_ptr<Writer> writer = std::make_shared<Writer>();
    std::thread thread;
    bool stallSaid = false;
    qint64 missed = 0; // since it last took a record
    qint64 missedInAll = 0;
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
    const int error = WriteAll(fd, bytes.constData(), std::size_t(bytes.size()));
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
    const int error = WriteAll(STDOUT_FILENO, record.constData(), std::size_t(record.size()));
    return error == 0 ? QString() : CannotWrite() + SystemReason(error);
}

// A record counts as written only once all of it went out. After a failure nothing more is
// written: the run stops at it.
void RecordOutput::Writer::Run() {
    std::unique_lock lock(mutex);
    while (true) {
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty())
            return;
        const QByteArray next = std::move(queue.front());
        queue.pop_front();
        busy = true;
        takenAt = Clock::now();
        lock.unlock();
        const QString failed = OnScreen() ? WriteScreen(next) : WriteFile(next);
        lock.lock();
        busy = false;
        takenAt = Clock::now();
        waitingBytes -= next.size();
        if (!failed.isEmpty()) {
            failure = failed;
            queue.clear();
            waitingBytes = 0;
        }
        if (settled && Settled())
            settled();
        if (!failure.isEmpty())
            return;
    }
}

RecordOutput::RecordOutput(std::optional<RecordFormat> screen, std::optional<RecordFormat> file,
                           const QString& outPath, Screen shown, Chosen chosen)
    : screenFormat_(
          screen.value_or(isatty(STDOUT_FILENO) ? RecordFormat::Text : RecordFormat::JsonLines))
    , shown_(shown)
    , fileFormat_(RecordFormat::JsonLines)
    , path_(outPath) {
    if (path_ == StandardOutputName) {
        ToStandardOutput(screen, file);
        return;
    }
    if (shown_ == Screen::Shown)
        screen_ = std::make_unique<Outlet>();
    if (path_.isEmpty())
        return;
    file_ = std::make_unique<Outlet>();
    Writer& writer = *file_->writer;
    writer.path = path_;
    // A file picked in the window is no option of the command line.
    const QString named = chosen == Chosen::ByOption ? QStringLiteral("--out ") + path_ : path_;
    const std::optional<RecordFormat> byName = FormForName(path_, named);
    fileFormat_ = file.value_or(byName.value_or(RecordFormat::JsonLines));
    writer.fileFormat = fileFormat_;
    const auto refuse = [&](const QString& reason) {
        return UsageError(QStringLiteral("%1 cannot be written: %2").arg(named, reason));
    };
    if (writer.OpenFile(OpenFlags)) {
        const std::optional<RecordFormat> held =
            writer.regular ? FormOfRecords(path_) : std::nullopt;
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
    const int openError = writer.openError;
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
    screen_ = std::make_unique<Outlet>();
}

// A writer still held up by its output is left to the end of the process: the thread owns the
// descriptor it is blocked on, so nothing it could touch goes away under it.
RecordOutput::~RecordOutput() {
    for (Outlet* outlet : Outlets()) {
        if (!outlet->thread.joinable())
            continue;
        Writer& writer = *outlet->writer;
        bool writing = false;
        {
            const std::lock_guard lock(writer.mutex);
            writer.stopping = true;
            writer.queue.clear();
            writer.settled = nullptr;
            writing = writer.busy;
        }
        writer.wake.notify_one();
        if (writing)
            outlet->thread.detach();
        else
            outlet->thread.join();
    }
}

std::vector<RecordOutput::Outlet*> RecordOutput::Outlets() const {
    std::vector<Outlet*> outlets;
    for (const std::unique_ptr<Outlet>& outlet : {std::cref(file_), std::cref(screen_)}) {
        if (outlet)
            outlets.push_back(outlet.get());
    }
    return outlets;
}

void RecordOutput::Report(const QStringList& failures) {
    for (const QString& failure : failures) {
        failure_ = failure;
        ReportDiagnostic(failure);
    }
}

bool RecordOutput::Write(const Exchange& exchange) {
    if (!failure_.isEmpty())
        return false;
    QStringList failures;
    if (file_)
        failures << Hand(*file_, FormatRecord(fileFormat_, exchange));
    if (screen_) {
        QByteArray screen = FormatRecord(screenFormat_, exchange);
        if (screenFormat_ == RecordFormat::Csv && std::exchange(screenHeaderDue_, false))
            screen.prepend(CsvHeader());
        failures << Hand(*screen_, std::move(screen));
    }
    failures.removeAll(QString());
    Report(failures);
    return failures.isEmpty();
}

// Empty, or why the output failed. An output whose waiting records reached the limit misses
// this one; the others take it all the same.
QString RecordOutput::Hand(Outlet& outlet, QByteArray record) {
    Writer& writer = *outlet.writer;
    std::optional<std::chrono::milliseconds> missing;
    qint64 missed = 0;
    {
        const std::lock_guard lock(writer.mutex);
        if (!writer.failure.isEmpty())
            return writer.failure;
        if (writer.waitingBytes + record.size() > WaitingRecordsLimit) {
            if (outlet.missed++ == 0)
                missing = writer.Lasting();
        } else {
            missed = std::exchange(outlet.missed, 0);
            writer.waitingBytes += record.size();
            writer.queue.push_back(std::move(record));
        }
    }
    if (missing)
        ReportDiagnostic(QStringLiteral("%1 has taken no record for %2 s, and the records waiting "
                                        "for it reached %3 KiB: it misses the records from now "
                                        "on until it takes some again (does its reader still "
                                        "read?)")
                             .arg(writer.Name(), Seconds(*missing))
                             .arg(WaitingRecordsLimit / 1024));
    if (missed > 0) {
        outlet.missedInAll += missed;
        ReportDiagnostic(QStringLiteral("%1 takes records again; it missed %2 of them")
                             .arg(writer.Name())
                             .arg(missed));
    }
    if (!outlet.thread.joinable())
        outlet.thread = std::thread([shared = outlet.writer] { shared->Run(); });
    writer.wake.notify_one();
    SayWhenStalled(outlet);
    return {};
}

// Once per stall, so that a run that seems to stand still tells why.
void RecordOutput::SayWhenStalled(Outlet& outlet) {
    const std::optional<Stall> stall = StallOf(*outlet.writer);
    if (stall && !outlet.stallSaid)
        ReportDiagnostic(
            QStringLiteral("%1 has taken no record for %2 s; %3 records wait (does its "
                           "reader still read?)")
                .arg(outlet.writer->Name(), Seconds(stall->lasting))
                .arg(stall->waiting));
    outlet.stallSaid = stall.has_value();
}

std::optional<RecordOutput::Stall> RecordOutput::StallOf(Writer& writer) {
    const std::lock_guard lock(writer.mutex);
    if (!writer.busy)
        return std::nullopt;
    const std::chrono::milliseconds lasting = writer.Lasting();
    if (lasting < StuckAfter)
        return std::nullopt;
    return Stall{lasting, writer.Waiting()};
}

std::optional<RecordOutput::Stall> RecordOutput::Stalled() const {
    for (Outlet* outlet : Outlets()) {
        if (const std::optional<Stall> stall = StallOf(*outlet->writer))
            return stall;
    }
    return std::nullopt;
}

// Runs the event loop meanwhile, so that signals (and a window) are still answered.
bool RecordOutput::Finish(const std::function<bool()>& interrupted) {
    if (!failure_.isEmpty())
        return false;
    const std::vector<Outlet*> outlets = Outlets();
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
            grace.start(std::min(FinishGrace, std::chrono::milliseconds(grace.remainingTime())));
        });
        lookout.start(InterruptionLookout);
        grace.start(CatchUpWait);
    } else
        grace.start(FinishGrace);
    const auto settled = [&] {
        return std::all_of(outlets.begin(), outlets.end(), [](Outlet* outlet) {
            const std::lock_guard lock(outlet->writer->mutex);
            return outlet->writer->Settled();
        });
    };
    for (Outlet* outlet : outlets) {
        const std::lock_guard lock(outlet->writer->mutex);
        outlet->writer->settled = [&loop] {
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        };
    }
    while (!settled() && !late)
        loop.exec();
    QStringList failures;
    for (Outlet* outlet : outlets)
        failures << Unwritten(*outlet);
    failures.removeAll(QString());
    Report(failures);
    return failures.isEmpty();
}

// Empty, or what the output did not take at the run's end, and why.
QString RecordOutput::Unwritten(Outlet& outlet) {
    Writer& writer = *outlet.writer;
    const std::lock_guard lock(writer.mutex);
    writer.settled = nullptr;
    if (!writer.failure.isEmpty())
        return writer.failure;
    const qint64 missed = outlet.missedInAll + outlet.missed;
    QStringList lost;
    if (!writer.Settled())
        lost << QStringLiteral("it has taken no record for %1 s; the %2 records waiting for it "
                               "are not written")
                    .arg(Seconds(writer.Lasting()))
                    .arg(writer.Waiting());
    if (missed > 0)
        lost << QStringLiteral("%1 records missed it while it took none").arg(missed);
    if (lost.isEmpty())
        return {};
    return writer.CannotWrite() + lost.join(QStringLiteral("; ")) +
           QStringLiteral(" (does its reader still read?)");
}

} // namespace orvale
