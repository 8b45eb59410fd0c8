#pragma once

#include <QByteArray>

#include <functional>

namespace orvale {

// Makes this process the unprivileged user nobody (uid and gid 65534, no supplementary groups);
// false when it cannot drop its rights (it does not run as root). Meant for a child process.
[[nodiscard]] bool DropToNobody();

// Runs `work` in a child process as nobody and returns what it returned; "(could not become
// nobody)" when the child cannot drop its rights.
[[nodiscard]] QByteArray RunAsNobody(const std::function<QByteArray()>& work);

} // namespace orvale
