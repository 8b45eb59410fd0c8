#pragma once

#include <QList>
#include <QtGlobal>

#include <algorithm>

namespace orvale {

// Of a run's measurements; -1 when nothing was measured.
[[nodiscard]] inline qint64 Median(QList<qint64> values) {
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[nodiscard]] inline qint64 Largest(const QList<qint64>& values) {
    return values.isEmpty() ? -1 : *std::max_element(values.begin(), values.end());
}

} // namespace orvale
