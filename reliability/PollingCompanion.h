#pragma once

#include "records/RecordFields.h"
#include "records/Recording.h"
#include "testing/Waiting.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>
#include <optional>

namespace orvale {

// One record of the poll, as far as the run checks it.
struct PollRecord {
    QDateTime time;
    int address = -1;
    QString request;
    QString answer;
    QString result;
};

// A lost line and its return are no request: they carry no address and belong to no slot.
inline bool IsLineChange(const PollRecord& record) {
    return record.result == RecordKindText(RecordKind::LineLost) ||
           record.result == RecordKindText(RecordKind::LineBack);
}

// The companion polling the sensors of COM1 with --reconnect, writing JSON Lines to a file that is
// read as it grows.
class PollingCompanion {
public:
    PollingCompanion(const QString& folder, const QString& addresses, const QString& timeout)
        : path_(folder + "/poll.jsonl")
        , errorsPath_(folder + "/poll.stderr") {
        process_.setStandardInputFile(QProcess::nullDevice());
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(errorsPath_);
        process_.start(COMPANION_PATH,
                       {"poll", "COM1", "--reconnect", "--address", addresses, "--every", "1s",
                        "--timeout", timeout, "--format", "jsonl", "--out", path_});
    }
    ~PollingCompanion() { Interrupt(); }
    PollingCompanion(const PollingCompanion&) = delete;
    PollingCompanion& operator=(const PollingCompanion&) = delete;

    [[nodiscard]] qint64 Pid() const { return process_.processId(); }
    [[nodiscard]] QString Complaint() const {
        QFile errors(errorsPath_);
        return errors.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(errors.readAll()).trimmed()
                                                : QString();
    }

    // Ends it as Ctrl-C does, with SIGTERM: a run started in the background passes on an
    // ignored SIGINT, which the poll honours. Its exit code, or -1 when it did not end by itself.
    int Interrupt() {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(pid_t(process_.processId()), SIGTERM);
            process_.waitForFinished(PatienceMs);
        }
        Read();
        return process_.state() == QProcess::NotRunning &&
                       process_.exitStatus() == QProcess::NormalExit
                   ? process_.exitCode()
                   : -1;
    }

    void Read() {
        if (!file_.isOpen()) {
            file_.setFileName(path_);
            if (!file_.open(QIODevice::ReadOnly))
                return;
        }
        pending_ += file_.readAll();
        qsizetype end = 0;
        while ((end = pending_.indexOf('\n')) >= 0) {
            Take(pending_.left(end));
            pending_.remove(0, end + 1);
        }
    }

    // The index of the first answered record made after the given time, once there is one.
    // An invalid time stands for any.
    std::optional<qsizetype> AnsweredSince(const QDateTime& time) const {
        for (qsizetype i = records.size() - 1;
             i >= 0 && (!time.isValid() || records[i].time >= time); --i) {
            if (!records[i].answer.isEmpty())
                return i;
        }
        return std::nullopt;
    }

    QList<PollRecord> records;
    QStringList unreadable; // lines that are no record

private:
    void Take(const QByteArray& line) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.isEmpty()) {
            unreadable << QString::fromUtf8(line);
            return;
        }
        records << PollRecord{
            QDateTime::fromString(object[RecordField::Time].toString(), Qt::ISODateWithMs),
            object[RecordField::Address].toInt(-1), object[RecordField::Request].toString(),
            object[RecordField::Answer].toString(), object[RecordField::Result].toString()};
    }

    QString path_;
    QString errorsPath_;
    QProcess process_;
    QFile file_;
    QByteArray pending_;
};

} // namespace orvale
