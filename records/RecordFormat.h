#pragma once

#include <QString>

namespace orvale {

enum class RecordFormat { Text, JsonLines, Csv };

// "text", "jsonl" or "csv" as an option gives it; throws UsageError naming the option otherwise.
[[nodiscard]] RecordFormat ParseFormat(const QString& text,
                                       const QString& option = QStringLiteral("--format"));

} // namespace orvale
