#pragma once

#include "testplan/Judge.h"

#include <QJsonObject>

#include <vector>

namespace orvale {

// Pass; Fail: the sensor itself failed a limit; Error: a bench fault stopped the run or kept a
// step from being judged; Aborted: an interruption (Ctrl-C, SIGTERM) stopped the run. A failed
// limit is known whatever came after it: Fail wins over the others.
enum class SensorOutcome { Pass, Fail, Error, Aborted };
// "PASS", "FAIL", "ERROR", "ABORTED".
[[nodiscard]] QString SensorOutcomeText(SensorOutcome outcome);

// One sensor's run of a plan, as its reports tell it.
struct SensorReport {
    int address = 0;
    QString serial; // as given by --id, or made from bench, port and address
    QString port;
    QString device;
    QString bench;
    QString operatorName;
    QDateTime start;
    QDateTime end;
    QString planName;
    QString planPath;
    QByteArray planSha256;
    QString version;
    QList<StepVerdict> steps;
    RunTrace run;
    bool interrupted = false; // Ctrl-C or SIGTERM ended the run

    [[nodiscard]] SensorOutcome Outcome() const;
    // Why the outcome is not PASS: the failed steps, or the step the run could not judge and
    // why; empty for PASS.
    [[nodiscard]] QString Reason() const;
};

[[nodiscard]] QJsonObject ReportJson(const SensorReport& report);
// One test suite per sensor, one test case per step.
[[nodiscard]] QByteArray JUnitXml(const QList<SensorReport>& reports);

// A file name part from a serial number: no path separator, no leading dot, no control
// character, never empty, and at most LongestSerialBytes in UTF-8: with the start time, the
// "-N" of a name taken and the longest suffix, a report's name stays within the 255 bytes a
// file name may have.
inline constexpr qsizetype LongestSerialBytes = 255 - qsizetype(sizeof "-yyyyMMdd-HHmmss" - 1) -
                                                qsizetype(sizeof "-10000" - 1) -
                                                qsizetype(sizeof ".json" - 1);
[[nodiscard]] QString SafeFileName(const QString& serial);

// Writes each file whole under a new name in `folder`: `base` and its suffix, or `base`-2 and
// so on when one of the names is taken, the same base for all of them. An earlier file is never
// replaced, and a killed run leaves no part under a final name. The paths written, or nothing
// with the reason in `why`.
struct NewFile {
    QString suffix;
    QByteArray bytes;
};
[[nodiscard]] std::optional<QStringList> WriteNewFiles(const QString& folder, const QString& base,
                                                       const QList<NewFile>& files, QString& why);

// Writes `path` whole, through a new file beside it: never through a link, and an existing
// file only when `replace` (a rename, so that the name never holds a part). False with the
// reason in `why`.
[[nodiscard]] bool WriteWholeFile(const QString& path, const QByteArray& bytes, bool replace,
                                  QString& why);

// Removes the files a killed run left while writing into `folder`: the user's own, of processes
// that are gone.
void RemoveLeftovers(const QString& folder);

// The PDF of a report: A4, black and white.
[[nodiscard]] QByteArray ReportPdf(const SensorReport& report);

} // namespace orvale
