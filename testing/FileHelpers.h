#pragma once

#include <QByteArray>
#include <QString>

namespace orvale {

// The whole file; empty when it cannot be read.
[[nodiscard]] QByteArray ReadAll(const QString& path);

// Replaces the file's content; false when it could not be written whole.
[[nodiscard]] bool WriteFile(const QString& path, const QByteArray& content);

} // namespace orvale
