#pragma once

#include "testplan/Judge.h"
#include "testplan/RunTrace.h"

#include <QJsonObject>

#include <vector>

namespace orvale {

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

    [[nodiscard]] bool Passed() const;
};

[[nodiscard]] QJsonObject ReportJson(const SensorReport& report);
// One test suite per sensor, one test case per step.
[[nodiscard]] QByteArray JUnitXml(const QList<SensorReport>& reports);

// A file name part from a serial number: no path separator, no leading dot, no control
// character, never empty.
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

// The PDF of a report: A4, black and white.
[[nodiscard]] QByteArray ReportPdf(const SensorReport& report);

} // namespace orvale
