/*
 * Shows the state of one sensor as a column of labels in a group box. The constructor only lays
 * the labels out; Show fills them from the sensor's state, its freshness and the current time, and
 * ShowKey draws the sample of the trend's line. The age is worked out from the time handed in, so
 * it grows only when Show is called again. Labels whose text changes often go through
 * SetChangingText, which spares the window a new layout.
 */
#include "watch/SensorPanel.h"

#include "watch/AccessibleText.h"
#include "watch/WatchWindow.h"

#include <QFormLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>

namespace orvale {

namespace {

constexpr int PercentPointSize = 28;

// Each unit is kept until two of the next are full, and the division rounds down: 119 s stays "119
// s", 120 s becomes "2 min", 7199 s is "119 min" and 7200 s is "2 h". A reading later than now, as
// after the clock was set back, counts as 0 s.
QString AgeText(const QDateTime& time, const QDateTime& now) {
    const qint64 seconds = std::max<qint64>(0, time.secsTo(now));
    if (seconds < 120)
        return WatchWindow::tr("%n s ago", nullptr, int(seconds));
    if (seconds < 7200)
        return WatchWindow::tr("%n min ago", nullptr, int(seconds / 60));
    return WatchWindow::tr("%n h ago", nullptr, int(seconds / 3600));
}

struct StateLook {
    QString text;
    QColor colour;
};

StateLook LookOf(Freshness freshness) {
    // Without a default, a compiler that checks enum switches can point out a new Freshness value
    // that has no look yet.
    switch (freshness) {
    case Freshness::Current:
        return {WatchWindow::tr("current"), QColor(0x00, 0x70, 0x50)};
    case Freshness::Old:
        return {WatchWindow::tr("STALE: no new reading"), QColor(0xB0, 0x40, 0x00)};
    case Freshness::Unanswered:
        return {WatchWindow::tr("NO ANSWER to the last request"), QColor(0xC0, 0x00, 0x00)};
    case Freshness::NoLine:
        return {WatchWindow::tr("NO LINE: not asked"), QColor(0x60, 0x60, 0x60)};
    case Freshness::Waiting:
        break;
    }
    return {WatchWindow::tr("waiting for the first answer"), QColor(0x60, 0x60, 0x60)};
}

} // namespace

SensorPanel::SensorPanel(int address, QWidget* parent)
    : QGroupBox(WatchWindow::tr("Address %1").arg(address), parent)
    , percent(new QLabel(this))
    , litres(new QLabel(this))
    , age(new QLabel(this))
    , state(new QLabel(this))
    , answers(new QLabel(this))
    , checkErrors(new QLabel(this))
    , sensorFaults(new QLabel(this))
    , noAnswer(new QLabel(this))
    , lineLost(new QLabel(this))
    , notAsked(new QLabel(this))
    , key_(new QLabel(this)) {
    // The address makes the name unique among the panels, so that one can be found by it:
    // "panel-3" for address 3.
    setObjectName(QStringLiteral("panel-%1").arg(address));
    setAccessibleName(title());
    QFont big = percent->font();
    big.setPointSize(PercentPointSize);
    big.setBold(true);
    percent->setFont(big);
    state->setWordWrap(true);
    // Without this the label would not paint the background colour that Show puts in its palette.
    state->setAutoFillBackground(true);
    state->setMargin(4);
    auto* counters = new QFormLayout;
    counters->addRow(WatchWindow::tr("Answers:"), answers);
    counters->addRow(WatchWindow::tr("Check errors:"), checkErrors);
    counters->addRow(WatchWindow::tr("Sensor faults:"), sensorFaults);
    counters->addRow(WatchWindow::tr("No answer:"), noAnswer);
    counters->addRow(WatchWindow::tr("Line lost:"), lineLost);
    counters->addRow(WatchWindow::tr("Not asked:"), notAsked);
    // ShowKey takes the height of its pixmap from here.
    key_->setFixedHeight(8);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(key_);
    layout->addWidget(percent);
    layout->addWidget(litres);
    layout->addWidget(age);
    layout->addWidget(state);
    layout->addLayout(counters);
    layout->addStretch();
}

// The trend's line of this address, drawn across the top.
void SensorPanel::ShowKey(const QPen& pen) {
    QPixmap line(200, key_->height());
    line.fill(Qt::transparent);
    QPainter painter(&line);
    // The caller's pen keeps its width; colour and dash pattern are carried over to the copy.
    QPen thick = pen;
    thick.setWidth(4);
    painter.setPen(thick);
    painter.drawLine(0, line.height() / 2, line.width(), line.height() / 2);
    // The painter has to let go of the pixmap before the label takes it.
    painter.end();
    key_->setPixmap(line);
}

void SensorPanel::Show(const SensorState& sensor, Freshness freshness, const QDateTime& now) {
    // WatchModel replaces the filling only on a good answer, so an old number can stand here while
    // the state label says that it is stale or unanswered.
    SetChangingText(percent, sensor.percent ? QStringLiteral("%1 %").arg(*sensor.percent)
                                            : QStringLiteral("— %"));
    SetChangingText(litres, sensor.litres ? WatchWindow::tr("%1 l").arg(*sensor.litres)
                                          : WatchWindow::tr("— l"));
    SetChangingText(age, sensor.readingTime.isValid() ? AgeText(sensor.readingTime, now)
                                                      : WatchWindow::tr("no reading yet"));
    const StateLook look = LookOf(freshness);
    // This label wraps, so its height depends on the width the layout gives it; the fixed size of
    // SetChangingText would prevent that.
    SetText(state, look.text);
    // A new palette causes a repaint, so it is set only when the colour changes. The text is white
    // on each of them, so a colour added to LookOf must be dark enough.
    if (state->palette().color(QPalette::Window) != look.colour) {
        QPalette palette = state->palette();
        palette.setColor(QPalette::Window, look.colour);
        palette.setColor(QPalette::WindowText, Qt::white);
        state->setPalette(palette);
    }
    const SensorCounters& counters = sensor.counters;
    SetChangingText(answers, QString::number(counters.answers));
    SetChangingText(checkErrors, QString::number(counters.checkErrors));
    SetChangingText(sensorFaults, QString::number(counters.sensorFaults));
    SetChangingText(noAnswer, QString::number(counters.noAnswer));
    SetChangingText(lineLost, QString::number(counters.lineLost));
    SetChangingText(notAsked, QString::number(counters.notAsked));
}

} // namespace orvale
