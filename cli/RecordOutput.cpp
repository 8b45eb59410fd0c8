/*
 * Sends each exchange to an optional file and to standard output, in forms that may differ. The
 * constructor settles both forms and opens the file for appending, Write formats the record once
 * for each place, and the destructor takes back a created file on which no write was tried.
 * created_ and written_ carry what it needs to know.
 */
#include "RecordOutput.h"

#include "Messages.h"

#include <QFileInfo>

#include <cstdio>
#include <unistd.h>

namespace orvale {

namespace {

RecordFormat FormatForFile(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"csv")
        return RecordFormat::Csv;
    if (suffix == u"txt")
        return RecordFormat::Text;
    return RecordFormat::JsonLines;
}

} // namespace

RecordOutput::RecordOutput(std::optional<RecordFormat> asked, const QString& outPath)
    : screenFormat_(
          asked.value_or(isatty(STDOUT_FILENO) ? RecordFormat::Text : RecordFormat::JsonLines))
    , fileFormat_(asked.value_or(FormatForFile(outPath))) {
    if (outPath.isEmpty())
        return;
    // Asked before the open below, which creates a missing file and would hide that this run made
    // it.
    created_ = !QFileInfo::exists(outPath);
    file_.emplace(outPath);
    if (!file_->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        const QString reason = file_->errorString();
        file_.reset();
        throw UsageError(QStringLiteral("--out %1 cannot be written: %2").arg(outPath, reason));
    }
}

RecordOutput::~RecordOutput() {
    if (file_ && created_ && !written_)
        file_->remove();
}

// The file first: whatever the screen showed is in the file, even when the run is killed.
bool RecordOutput::Write(const Exchange& exchange) {
    if (file_) {
        QByteArray record = FormatRecord(fileFormat_, exchange);
        // The header goes only into an empty file, so appending to an earlier recording adds none.
        if (fileFormat_ == RecordFormat::Csv && file_->size() == 0)
            record.prepend(CsvHeader());
        // Set before the attempt, so a file that may hold part of a record is kept.
        written_ = true;
        if (file_->write(record) != record.size() || !file_->flush()) {
            Complain(QStringLiteral("cannot write to %1: %2")
                         .arg(file_->fileName(), file_->errorString()));
            return false;
        }
    }
    QByteArray screen = FormatRecord(screenFormat_, exchange);
    if (screenFormat_ == RecordFormat::Csv && std::exchange(screenHeaderDue_, false))
        screen.prepend(CsvHeader());
    ClearProgress();
    std::fwrite(screen.constData(), 1, std::size_t(screen.size()), stdout);
    std::fflush(stdout);
    return true;
}

} // namespace orvale
