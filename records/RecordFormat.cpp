/*
 * Maps an option's word to a record form by exact, case-sensitive comparison, with no default.
 */
#include "records/RecordFormat.h"

#include "options/OptionValues.h"

namespace orvale {

RecordFormat ParseFormat(const QString& text, const QString& option) {
    if (text == u"text")
        return RecordFormat::Text;
    if (text == u"jsonl")
        return RecordFormat::JsonLines;
    if (text == u"csv")
        return RecordFormat::Csv;
    // Empty text and "CSV" in capitals end here too.
    throw UsageError(option + QStringLiteral(" wants text, jsonl or csv, not ") + Quoted(text));
}

} // namespace orvale
