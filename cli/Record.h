#pragma once

#include "Options.h"
#include "ResponseDecoder.h"

#include <QDateTime>
#include <QList>
#include <QVariant>

#include <optional>

namespace orvale {

// One request and what came of it: a record of the companion.
struct Exchange {
    QDateTime sentAt; // local time
    QString port;
    QString device;
    int address = 0;
    QString command;
    Frame request;
    std::optional<DecodedAnswer> answer; // nothing: no answer within the timeout
    double latencyMs = 0;                // from the request to its answer's delivery
};

// The record's one-word verdict: "ok", "no answer", "check error" or "sensor fault".
[[nodiscard]] QString Verdict(const Exchange& exchange);
[[nodiscard]] bool IsBadAnswer(const Exchange& exchange);

// A record's fields by name, in their fixed order; an empty QVariant is a field without value.
struct Field {
    QString name;
    QVariant value;
};
[[nodiscard]] QList<Field> RecordFields(const Exchange& exchange);
[[nodiscard]] QStringList RecordFieldNames();

[[nodiscard]] QByteArray JsonLine(const QList<Field>& fields);
[[nodiscard]] QByteArray CsvLine(const QStringList& cells);
[[nodiscard]] QByteArray CsvHeader();
[[nodiscard]] QByteArray CsvRecord(const QList<Field>& fields);
[[nodiscard]] QByteArray TextLine(const Exchange& exchange);

[[nodiscard]] QByteArray FormatRecord(RecordFormat format, const Exchange& exchange);

[[nodiscard]] QString HexBytes(const Frame& bytes);

} // namespace orvale
