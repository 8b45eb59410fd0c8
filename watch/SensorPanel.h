#pragma once

#include "watch/WatchModel.h"

#include <QGroupBox>

class QLabel;
class QPen;

namespace orvale {

// One sensor: its filling, the age of that reading, whether it is current, its counters.
class SensorPanel : public QGroupBox {
    Q_OBJECT

public:
    SensorPanel(int address, QWidget* parent);

    void Show(const SensorState& sensor, Freshness freshness, const QDateTime& now);
    void ShowKey(const QPen& pen);

    QLabel* percent;
    QLabel* litres;
    QLabel* age;
    QLabel* state;
    QLabel* answers;
    QLabel* checkErrors;
    QLabel* sensorFaults;
    QLabel* noAnswer;
    QLabel* lineLost;
    QLabel* notAsked;

private:
    QLabel* key_;
};

} // namespace orvale
