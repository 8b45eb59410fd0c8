#pragma once

#include "results/Database.h"

#include <QStringList>

#include <memory>

namespace orvale {

class CommandParser;

// `orvale history SERIAL`, `orvale results [filters]` and `orvale results sync`.
[[nodiscard]] int RunHistory(const QStringList& arguments);
[[nodiscard]] int RunResults(const QStringList& arguments);

// `orvale history`'s arguments and options, for the program that draws it (--plot) too.
[[nodiscard]] std::unique_ptr<CommandParser> HistoryParser();

// The store a command asks: the lab's PostgreSQL with --db, else the bench's own.
[[nodiscard]] std::unique_ptr<Database> OpenStore(const CommandParser& parser);

} // namespace orvale
