#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace orvale {

// A sensor's run as the results store keeps it, whatever made it.
struct StoredCheck {
    QString what;
    QString limit;
    QString measured;
    bool passed = false;
};

struct StoredStep {
    QString name;
    QString command; // empty for an operator step
    QString outcome; // "passed", "failed", "error", "not run"
    int judged = 0;  // answers judged
    QString reason;
    QList<StoredCheck> checks;
};

struct StoredRun {
    QString uuid; // without braces
    QString serial;
    int address = 0;
    QString port;
    QString device;
    QString bench;
    QString operatorName;
    QString planName;
    QString planFile;
    QString planSha256;
    std::optional<QString> planText; // none when the file changed after it was read
    QString version;
    QDateTime start;
    QDateTime end;
    QString outcome; // "PASS", "FAIL", "ERROR", "ABORTED"
    QString reason;
    QByteArray reportJson;
    QList<StoredStep> steps;
};

// The figure of a measured text such as "12.5", "3 ms" or "49.8 %"; none for a range, a list or
// words.
[[nodiscard]] std::optional<double> MeasuredValue(const QString& measured);

} // namespace orvale
