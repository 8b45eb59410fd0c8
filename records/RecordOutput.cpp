#include "records/RecordOutput.h"

#include "diagnostics/Messages.h"
#include "options/OptionValues.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace {

// O_NONBLOCK: opening a FIFO that nobody reads fails at once instead of waiting for a reader.
constexpr int OpenFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::optional<RecordFormat> FormForName(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"csv")
        return RecordFormat::Csv;
    if (suffix == u"jsonl")
        return RecordFormat::JsonLines;
    if (suffix == u"txt")
        return RecordFormat::Text;
    if (suffix == u"png" || suffix == u"svg")
        throw UsageError(QStringLiteral("--out %1 is a picture's name; records go to a .csv, "
                                        ".jsonl or .txt file ('orvale plot' draws pictures)")
                             .arg(path));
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

QString Reason(int error) {
    return qt_error_string(error);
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

RecordOutput::RecordOutput(std::optional<RecordFormat> screen, std::optional<RecordFormat> file,
                           const QString& outPath, Screen shown)
    : screenFormat_(
          screen.value_or(isatty(STDOUT_FILENO) ? RecordFormat::Text : RecordFormat::JsonLines))
    , shown_(shown)
    , fileFormat_(RecordFormat::JsonLines)
    , path_(outPath) {
    if (path_.isEmpty())
        return;
    const std::optional<RecordFormat> named = FormForName(path_);
    fileFormat_ = file.value_or(named.value_or(RecordFormat::JsonLines));
    const auto refuse = [&](const QString& reason) {
        return UsageError(QStringLiteral("--out %1 cannot be written: %2").arg(path_, reason));
    };
    if (OpenFile(OpenFlags)) {
        const std::optional<RecordFormat> held = regular_ ? FormOfRecords(path_) : std::nullopt;
        if (held && *held != fileFormat_)
            throw UsageError(
                QStringLiteral("--out %1 holds %2 records; records in %3 are not "
                               "appended to them (name another file, or "
                               "--out-format %4)")
                    .arg(path_, FormName(*held), FormName(fileFormat_), OptionValue(*held)));
        return;
    }
    if (openError_ == ENXIO && IsFifo(path_))
        throw refuse(QStringLiteral("a FIFO that no process reads from"));
    if (openError_ != ENOENT)
        throw refuse(Reason(openError_));
    // Created with the first record; until then only whether it could be.
    if (::access(QFile::encodeName(FolderFor(path_)).constData(), W_OK | X_OK) != 0)
        throw refuse(Reason(errno));
}

RecordOutput::~RecordOutput() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool RecordOutput::OpenFile(int flags) {
    fd_ = ::open(QFile::encodeName(path_).constData(), flags, 0666);
    if (fd_ < 0) {
        openError_ = errno;
        return false;
    }
    struct stat status {};
    ::fstat(fd_, &status);
    regular_ = S_ISREG(status.st_mode);
    fileHeaderDue_ = !regular_ || status.st_size == 0;
    // Records are written whole; a reader that is slow may hold them up.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return true;
}

// A record that does not fit is cut off again, so that the file ends with a whole record and
// a later run appends to that.
bool RecordOutput::WriteFile(const QByteArray& record) {
    if (fd_ < 0 && !OpenFile(OpenFlags | O_CREAT))
        return Fail(QStringLiteral("cannot write to %1: %2").arg(path_, Reason(openError_)));
    QByteArray bytes = record;
    if (fileFormat_ == RecordFormat::Csv && fileHeaderDue_)
        bytes.prepend(CsvHeader());
    const off_t whole = regular_ ? ::lseek(fd_, 0, SEEK_END) : 0;
    const int error = WriteAll(fd_, bytes);
    if (error == 0) {
        fileHeaderDue_ = false;
        return true;
    }
    if (regular_ && whole >= 0) {
        [[maybe_unused]] const int cut = ::ftruncate(fd_, whole);
    }
    return Fail(QStringLiteral("cannot write to %1: %2").arg(path_, Reason(error)));
}

bool RecordOutput::Fail(const QString& message) {
    failure_ = message;
    Complain(message);
    return false;
}

bool RecordOutput::WriteScreen(QByteArray record) {
    if (screenFormat_ == RecordFormat::Csv && std::exchange(screenHeaderDue_, false))
        record.prepend(CsvHeader());
    ClearProgress();
    const int error = WriteAll(STDOUT_FILENO, record);
    if (error == 0)
        return true;
    return Fail(
        QStringLiteral("cannot write the records to standard output: %1").arg(Reason(error)));
}

// The file first: whatever the screen showed is in the file, even when the run is killed.
bool RecordOutput::Write(const Exchange& exchange) {
    const bool filed = path_.isEmpty() || WriteFile(FormatRecord(fileFormat_, exchange));
    const bool shown = shown_ == Screen::None || WriteScreen(FormatRecord(screenFormat_, exchange));
    return filed && shown;
}

} // namespace orvale
