#pragma once

#include <QColor>
#include <QScatterSeries>
#include <QString>

#include <array>

namespace orvale {

// The marks of bad and missed answers, the same in a plot and in the live view; colours that
// colour-blind readers tell apart, each mark also in a shape of its own.
inline const QColor CheckErrorColour(0xD5, 0x5E, 0x00);
inline const QColor FaultColour(0xCC, 0x79, 0xA7);
inline const QColor MissedColour(0x40, 0x40, 0x40);

// Each address's line, in the order of the addresses, the same in a plot and in the live view;
// colours chosen to stay apart for the common colour-vision deficiencies.
inline const std::array<QColor, 6> AddressColours{
    QColor(0x00, 0x72, 0xB2), QColor(0x00, 0x9E, 0x73), QColor(0xE6, 0x9F, 0x00),
    QColor(0x56, 0xB4, 0xE9), QColor(0x00, 0x00, 0x00), QColor(0xF0, 0xE4, 0x42)};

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
