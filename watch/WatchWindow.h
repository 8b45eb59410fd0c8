#pragma once

#include "charts/Trend.h"
#include "records/RecordOutput.h"
#include "watch/SensorPanel.h"
#include "watch/WatchModel.h"

#include <QElapsedTimer>
#include <QGroupBox>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QAbstractAxis;
class QAreaSeries;
class QCategoryAxis;
class QChart;
class QChartView;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QLineSeries;
class QPushButton;
class QScatterSeries;
class QScrollArea;
class QTranslator;

namespace orvale {

// The spans the trend can show, shortest first; nothing: everything since the start.
struct TrendSpan {
    const char* name; // for the selector, translated
    std::optional<std::int64_t> ms;
};
inline constexpr std::array<TrendSpan, 4> TrendSpans{{
    {QT_TRANSLATE_NOOP("orvale::WatchWindow", "10 min"), 600'000},
    {QT_TRANSLATE_NOOP("orvale::WatchWindow", "1 h"), 3'600'000},
    {QT_TRANSLATE_NOOP("orvale::WatchWindow", "8 h"), 28'800'000},
    {QT_TRANSLATE_NOOP("orvale::WatchWindow", "all"), std::nullopt},
}};

// Left on the screen's height for the window's title bar.
inline constexpr int TitleBarRoom = 40;

// The window's texts in the desktop's language, where a translation exists: the translator
// installed (the application owns it), or nothing.
QTranslator* InstallTranslations(const QLocale& locale);

struct WatchSetup {
    QString source; // the port, or the replayed recording
    QList<int> addresses;
    std::chrono::milliseconds every{1000};
    bool replay = false;
    QString out; // recording from the start
    std::optional<RecordFormat> outFormat;
};

// The live view of one line's sensors: a panel each, their trend, recording and pause. It is
// handed the records of poll's loop (or of a replay) and never touches the line itself.
class WatchWindow : public QWidget {
    Q_OBJECT

public:
    // Throws UsageError when the setup's --out cannot take records.
    explicit WatchWindow(const WatchSetup& setup, QWidget* parent = nullptr);
    ~WatchWindow() override;

    // A record of the live line: counted, drawn and, while recording, written.
    void Take(const Exchange& exchange);
    // What a replayed record tells.
    void Take(const Observation& observation);

    // The clock that ages the readings; the wall clock unless a replay sets its own.
    void SetClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }
    void ShowLineState(const QString& text);

    [[nodiscard]] bool Paused() const { return paused_; }
    [[nodiscard]] const WatchModel& Model() const { return model_; }
    [[nodiscard]] qint64 Recorded() const { return recorded_; }
    // Stops the recording, if one runs, giving its records a moment to be written; false when
    // some recording of this window could not write its records.
    [[nodiscard]] bool FinishRecording();

    // Draws what is due at once instead of at the next repaint tick.
    void Refresh();

    std::map<int, SensorPanel*> panels;
    QLabel* lineState;
    QPushButton* pauseButton;
    QPushButton* recordButton;
    QLineEdit* recordPath;
    QLabel* recordStatus;
    QComboBox* spanSelector;
    QScrollArea* panelArea;
    QChartView* chartView;

signals:
    void closing();
    void pausedChanged(bool paused);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Trend {
        std::vector<TrendLevel> levels; // one per TrendSpans entry
        // The line's pieces between outages and gaps; the first one stands in the legend.
        std::vector<QLineSeries*> pieces;
        std::array<QScatterSeries*, 3> marks{}; // by MarkKind, in the line's colour
        std::optional<double> level;            // the latest trusted reading
    };

    void BuildControls(const WatchSetup& setup);
    void BuildChart();
    void WrapPanels();
    void Observe(const Observation& observation);
    void NoteOutage(const Observation& observation);
    void DrawOutages(std::int64_t from, std::int64_t to);
    void DrawLine(int address, Trend& trend, std::span<const TrendPoint> points);
    void TogglePause();
    void ToggleRecording();
    void StartRecording(const QString& path);
    void RecordingStarted();
    void StopRecording(const QString& why = {});
    void ShowRecordStatus();
    void ShowPanels();
    void Tick();
    void DrawTrend();
    void RememberSettings() const;
    [[nodiscard]] QString DefaultRecordPath() const;

    WatchModel model_;
    bool replay_;
    std::function<QDateTime()> clock_;
    std::map<int, Trend> trends_;
    // The times the line was down or a slot's requests did not go out: in time order, apart.
    std::vector<TimeRange> outages_;
    bool lineDown_ = false; // the last outage lasts until the line is back
    QAreaSeries* outageArea_ = nullptr;
    QGridLayout* panelGrid_ = nullptr;
    int panelColumns_ = 0;
    QChart* chart_ = nullptr;
    QCategoryAxis* timeAxis_ = nullptr;
    QAbstractAxis* percentAxis_ = nullptr;
    std::optional<std::int64_t> firstTime_;
    std::optional<std::int64_t> lastTime_;
    bool paused_ = false;
    std::unique_ptr<RecordOutput> recording_;
    QString recordNote_; // how the latest recording ended, or why none started
    qint64 recorded_ = 0;
    bool recordFailed_ = false;
    QTimer repaint_;
    bool trendDue_ = false;
    QElapsedTimer drawn_;
};

} // namespace orvale
