#pragma once

#include "charts/Trend.h"

#include <QColor>
#include <QPen>
#include <QScatterSeries>
#include <QString>

#include <array>

namespace orvale {

// The colours of the addresses' lines and marks, the same in a plot, the live view and the
// report: chosen to stay apart for the common colour-vision deficiencies, none too pale on
// white.
inline const std::array<QColor, 8> AddressColours{
    QColor(0x00, 0x72, 0xB2), QColor(0x00, 0x9E, 0x73), QColor(0xE6, 0x9F, 0x00),
    QColor(0x56, 0xB4, 0xE9), QColor(0xD5, 0x5E, 0x00), QColor(0xCC, 0x79, 0xA7),
    QColor(0x00, 0x00, 0x00), QColor(0x99, 0x99, 0x33)};

// Up to this many addresses each have a line of their own look; beyond, looks repeat.
inline constexpr std::size_t DistinctLooks = 16;

// An address's line by its place among the addresses drawn (0 first). Lines that lie on one
// level all stay seen: each later one is narrower and broken by a dash of its own, so the
// ones beneath show through its gaps, and no two of the first DistinctLooks look alike.
inline QPen AddressPen(std::size_t index) {
    static constexpr std::array<qreal, 4> Widths{4, 3, 2.5, 2};
    const std::size_t colour = index % AddressColours.size();
    const std::size_t dashes = (index + index / AddressColours.size()) % Widths.size();
    QPen pen(AddressColours[colour], Widths[dashes]);
    pen.setCapStyle(Qt::FlatCap);
    // In widths of the pen: long dashes, short dashes, dots and dashes.
    static const std::array<QList<qreal>, 4> Patterns{QList<qreal>{}, QList<qreal>{4, 2},
                                                      QList<qreal>{1, 2}, QList<qreal>{5, 2, 1, 2}};
    if (!Patterns[dashes].isEmpty())
        pen.setDashPattern(Patterns[dashes]);
    return pen;
}

// The marks of bad and missed answers: each kind a shape of its own, filled in its address's
// colour and outlined in black, so that it stands out on any line and reads in black and
// white.
inline QScatterSeries::MarkerShape MarkShape(MarkKind kind) {
    switch (kind) {
    case MarkKind::CheckError:
        return QScatterSeries::MarkerShapeCircle;
    case MarkKind::SensorFault:
        return QScatterSeries::MarkerShapeRectangle;
    case MarkKind::NoAnswer:
        break;
    }
    return QScatterSeries::MarkerShapeTriangle;
}

inline QString MarkName(MarkKind kind) {
    switch (kind) {
    case MarkKind::CheckError:
        return QStringLiteral("check error");
    case MarkKind::SensorFault:
        return QStringLiteral("sensor fault");
    case MarkKind::NoAnswer:
        break;
    }
    return QStringLiteral("no answer");
}

inline constexpr std::array<MarkKind, 3> MarkKinds{MarkKind::CheckError, MarkKind::SensorFault,
                                                   MarkKind::NoAnswer};
inline const QColor MarkOutline(0x00, 0x00, 0x00);
// The legend's key to the shapes: in no address's colour.
inline const QColor MarkKeyColour(0xFF, 0xFF, 0xFF);

inline QScatterSeries* MarkSeries(const QString& name, const QColor& fill, MarkKind kind,
                                  qreal size) {
    auto* series = new QScatterSeries;
    series->setName(name);
    series->setColor(fill);
    series->setPen(QPen(MarkOutline, 1.5));
    series->setMarkerShape(MarkShape(kind));
    series->setMarkerSize(size);
    return series;
}

// The report's marks until it takes its colours from the table above.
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
