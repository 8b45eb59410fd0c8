#pragma once

#include <QString>

// The record's fields by name, as every form writes them (CSV's header, JSON Lines' keys, the
// text form's words). The writer, the reader and the reliability runs take the names from here,
// so a field renamed in one of them is renamed in all.
namespace orvale::RecordField {

inline const QString Time = QStringLiteral("time");
inline const QString Port = QStringLiteral("port");
inline const QString Device = QStringLiteral("device");
inline const QString Address = QStringLiteral("address");
inline const QString Command = QStringLiteral("command");
inline const QString Request = QStringLiteral("request");
inline const QString Answer = QStringLiteral("answer");
inline const QString Result = QStringLiteral("result");
inline const QString LatencyMs = QStringLiteral("latency_ms");
inline const QString StartByte = QStringLiteral("start_byte");
inline const QString AnswerAddress = QStringLiteral("answer_address");
inline const QString DataCount = QStringLiteral("data_count");
inline const QString CommandCode = QStringLiteral("command_code");
inline const QString WorkingMode = QStringLiteral("working_mode");
inline const QString ReservedBit = QStringLiteral("reserved_bit");
inline const QString FromSensor = QStringLiteral("from_sensor");
inline const QString Data = QStringLiteral("data");
inline const QString Parameters = QStringLiteral("parameters");
inline const QString FillingPercent = QStringLiteral("filling_percent");
inline const QString FaultCode = QStringLiteral("fault_code");
inline const QString Litres = QStringLiteral("litres");
inline const QString CheckValue = QStringLiteral("check_value");
inline const QString CheckByte = QStringLiteral("check_byte");
inline const QString Check = QStringLiteral("check");
inline const QString Fault = QStringLiteral("fault");
inline const QString Frames = QStringLiteral("frames");

// The words of the check field.
inline const QString CheckRight = QStringLiteral("right");
inline const QString CheckWrong = QStringLiteral("wrong");

} // namespace orvale::RecordField
