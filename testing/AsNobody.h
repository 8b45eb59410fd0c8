#pragma once

#include <QByteArray>

#include <functional>

namespace orvale {

// Runs `work` in a child process as the unprivileged user nobody (uid and gid 65534, no
// supplementary groups) and returns what it returned; "(could not become nobody)" when the child
// cannot drop its rights (the test then does not run as root).
[[nodiscard]] QByteArray RunAsNobody(const std::function<QByteArray()>& work);

} // namespace orvale
