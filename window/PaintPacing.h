#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

class QWidget;

namespace orvale {

// Repaints a window at most once per interval. Answers that come faster than anyone reads them
// would otherwise cost a whole repaint and its trip to the display each; the first change after
// a quiet spell still shows at once, and the changes that follow within the interval show
// together at its end. Nothing is dropped: the window's dirty region only waits.
class PaintPacing : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds Interval{100};

    explicit PaintPacing(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void PaintNow();

    QWidget* window_;
    QElapsedTimer sinceLastPaint_;
    QTimer held_;
    bool releasing_ = false;
};

} // namespace orvale
