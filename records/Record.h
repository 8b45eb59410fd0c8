#pragma once

#include "protocol/ResponseDecoder.h"
#include "records/RecordFormat.h"
#include "records/Recording.h"

#include <QDateTime>
#include <QList>
#include <QVariant>

#include <optional>

namespace orvale {

// One request and what came of it, or what the line did instead: a record of the companion.
struct Exchange {
    // Request: a request went out. LineLost and LineBack tell the line's changes (no address);
    // NoLine and NotSent stand for an address's request of a slot that could not go out.
    enum class Event { Request, LineLost, NoLine, LineBack, NotSent };

    QDateTime sentAt; // local time
    QString port;
    QString device;
    int address = 0;
    QString command;
    Frame request;
    std::optional<DecodedAnswer> answer; // nothing: no answer within the timeout
    double latencyMs = 0;                // from the request to its answer's delivery
    Event event = Event::Request;
    QString reason; // why the line was lost
};

[[nodiscard]] RecordKind KindOf(const Exchange& exchange);
// The record's verdict: "ok", "no answer", "check error", "sensor fault", "several answers", or
// for the other events "line lost", "no line", "line back", "not sent".
[[nodiscard]] QString Verdict(const Exchange& exchange);
[[nodiscard]] bool IsBadAnswer(const Exchange& exchange);
// The whole frames of the answer's delivery: 1 for an answer as it should be.
[[nodiscard]] std::size_t FramesOf(const DecodedAnswer& answer);
// A delivery as it is recorded: the bytes as they came; of several whole frames at once, the
// fields those of the first, as the sensor that answered first sent it.
[[nodiscard]] DecodedAnswer DecodeDelivery(std::span<const std::uint8_t> delivery);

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
