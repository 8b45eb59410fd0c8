// The window's paint pacing: changes after a quiet spell show at once, a stream of changes shows
// at the pace, and the last change always reaches the screen.
#include "window/PaintPacing.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QTest>
#include <QWidget>

using namespace orvale;

namespace {

// Paints a number; remembers how often it painted and the last number it showed.
class NumberView : public QWidget {
public:
    using QWidget::QWidget;

    void Show(int number) {
        number_ = number;
        update();
    }

    int paints = 0;
    int shown = -1;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).drawText(rect(), Qt::AlignCenter, QString::number(number_));
        ++paints;
        shown = number_;
    }

private:
    int number_ = 0;
};

constexpr int IntervalMs = int(PaintPacing::Interval.count());

} // namespace

class TestPaintPacing : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void changeAfterQuietSpellShowsAtOnce();
    void streamOfChangesShowsAtThePace();

private:
    QWidget* window_ = nullptr;
    NumberView* view_ = nullptr;
};

void TestPaintPacing::init() {
    window_ = new QWidget;
    window_->resize(200, 100);
    view_ = new NumberView(window_);
    view_->setGeometry(10, 10, 100, 40);
    new PaintPacing(window_);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    QTRY_VERIFY(view_->paints > 0);
}

void TestPaintPacing::cleanup() {
    delete window_;
}

void TestPaintPacing::changeAfterQuietSpellShowsAtOnce() {
    for (int number = 1; number <= 3; ++number) {
        QTest::qWait(2 * IntervalMs); // the quiet spell itself
        view_->Show(number);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(view_->shown, number);
    }
}

void TestPaintPacing::streamOfChangesShowsAtThePace() {
    const int paintsBefore = view_->paints;
    QElapsedTimer streaming;
    streaming.start();
    int number = 0;
    // A machine that holds this process up for most of the stream gets a longer one.
    const auto streamGoesOn = [&] {
        return streaming.elapsed() < 10 * IntervalMs ||
               (view_->paints - paintsBefore < 2 && streaming.elapsed() < 100 * IntervalMs);
    };
    while (streamGoesOn()) {
        view_->Show(++number);
        QTest::qWait(2);
    }
    const int paintsWhileStreaming = view_->paints - paintsBefore;
    QTRY_COMPARE(view_->shown, number);
    const qint64 elapsed = streaming.elapsed();

    // Held changes are shown while the stream goes on, not only once it ends.
    QVERIFY2(paintsWhileStreaming >= 2, qPrintable(QString::number(paintsWhileStreaming)));
    // At most one paint per interval, the first at once: a slow machine only paints less.
    const int paints = view_->paints - paintsBefore;
    QVERIFY2(paints <= elapsed / IntervalMs + 2,
             qPrintable(QStringLiteral("%1 paints for %2 changes in %3 ms")
                            .arg(paints)
                            .arg(number)
                            .arg(elapsed)));
}

QTEST_MAIN(TestPaintPacing)
#include "tst_paintpacing.moc"
