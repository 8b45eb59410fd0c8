#pragma once

#include <QColor>
#include <QScatterSeries>
#include <QString>

namespace orvale {

// The marks of bad and missed answers, the same in a plot and in the live view; colours that
// colour-blind readers tell apart, each mark also in a shape of its own.
inline const QColor CheckErrorColour(0xD5, 0x5E, 0x00);
inline const QColor FaultColour(0xCC, 0x79, 0xA7);
inline const QColor MissedColour(0x40, 0x40, 0x40);

inline QScatterSeries* MarkSeries(const QString& name, const QColor& colour,
                                  QScatterSeries::MarkerShape shape, qreal size) {
    auto* series = new QScatterSeries;
    series->setName(name);
    series->setColor(colour);
    series->setBorderColor(colour);
    series->setMarkerShape(shape);
    series->setMarkerSize(size);
    return series;
}

} // namespace orvale
