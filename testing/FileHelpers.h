#pragma once

#include "posix/UniqueFd.h"

#include <QByteArray>
#include <QString>

namespace orvale {

// The whole file; empty when it cannot be read.
[[nodiscard]] QByteArray ReadAll(const QString& path);

// Replaces the file's content; false when it could not be written whole.
[[nodiscard]] bool WriteFile(const QString& path, const QByteArray& content);

// Makes `path` a FIFO and opens its reading end, to be held and never read: a reader that
// stopped reading. Invalid when either fails.
[[nodiscard]] UniqueFd StuckFifoReader(const QString& path);
// Cuts a pipe's buffer to one page, so that a few records fill it; false when it cannot be.
[[nodiscard]] bool OnePagePipe(int fd);
// Reads a pipe until every writer has closed it (Patience at most); what it held.
[[nodiscard]] QByteArray ReadToEnd(int fd);

} // namespace orvale
