/*
 * Shows live or replayed observations as a panel per address and a trend chart, and can record
 * live exchanges to a file. Both Take() overloads end in Observe(), which updates the model, the
 * outage list and the trend levels, and only marks the trend as due. Drawing is separate: a timer
 * calls Tick(), which refreshes panels and record status each time and the chart at a slower pace.
 * The span selector's index picks both the entry in TrendSpans and the matching level of each
 * trend, so the two must keep the same order.
 */
#include "watch/WatchWindow.h"

#include "charts/ChartMarks.h"
#include "charts/TimeAxis.h"
#include "options/OptionValues.h"
#include "watch/AccessibleText.h"
#include "watch/WatchSettings.h"

#include <QApplication>
#include <QAreaSeries>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegendMarker>
#include <QLineEdit>
#include <QLineSeries>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScatterSeries>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTranslator>
#include <QVBoxLayout>
#include <QValueAxis>

#include <memory>

namespace orvale {

namespace {

// Redraws are paced: a replay at full speed brings far more records than a screen can show,
// and the ages count in seconds.
constexpr std::chrono::milliseconds RepaintInterval{1000};
constexpr std::chrono::milliseconds TrendPace{2000};
// Fits a bench laptop's 1024 x 768 and a 1280 x 720 screen with room for the title bar.
constexpr QSize DefaultSize{1000, 680};

constexpr int MostTimeTicks = 7;

// Each access makes a short-lived object; when it is destroyed at the end of the statement,
// QSettings writes pending changes to the file.
WatchSettings Settings() {
    return {};
}

// By MarkKind, translated; the shape tells the kind, the colour the address.
const std::array<const char*, 3> MarkNames{
    QT_TRANSLATE_NOOP("orvale::WatchWindow", "check error"),
    QT_TRANSLATE_NOOP("orvale::WatchWindow", "sensor fault"),
    QT_TRANSLATE_NOOP("orvale::WatchWindow", "no answer"),
};

// Call this after the series has been added to the chart: the legend has no marker for it before.
void HideFromLegend(QChart* chart, QAbstractSeries* series) {
    for (QLegendMarker* marker : chart->legend()->markers(series))
        marker->setVisible(false);
}

QList<QPointF> PointsOf(std::span<const TrendPoint> points) {
    QList<QPointF> shown;
    shown.reserve(qsizetype(points.size()));
    for (const TrendPoint& point : points)
        shown.append(QPointF(double(point.time), point.value));
    return shown;
}

} // namespace

// Needs the QApplication to exist, as it becomes the translator's parent. If no translation loads
// for the locale, the unique_ptr deletes the translator and the caller gets null; otherwise
// release() leaves it to its parent.
QTranslator* InstallTranslations(const QLocale& locale) {
    auto translator = std::make_unique<QTranslator>(qApp);
    if (!translator->load(locale, QStringLiteral("orvale-watch"), QStringLiteral("_"),
                          QStringLiteral(":/i18n")))
        return nullptr;
    QCoreApplication::installTranslator(translator.get());
    return translator.release();
}

WatchWindow::WatchWindow(const WatchSetup& setup, QWidget* parent)
    : QWidget(parent)
    , model_(setup.addresses, setup.every)
    , replay_(setup.replay)
    , clock_([] { return QDateTime::currentDateTimeUtc(); }) {
    setWindowTitle(tr("orvale watch: %1").arg(setup.source));
    resize(DefaultSize.boundedTo(screen()->availableGeometry().size() - QSize(0, TitleBarRoom)));
    // The controls come first: BuildChart() needs chartView to show the chart in and the panels to
    // give each its key.
    BuildControls(setup);
    BuildChart();
    for (const int address : setup.addresses) {
        Trend& trend = trends_[address];
        // One level for each span, in the order of TrendSpans, so that DrawTrend() can use the
        // selector's index for both.
        for (const TrendSpan& span : TrendSpans)
            trend.levels.emplace_back(span.ms);
    }
    if (!setup.out.isEmpty()) {
        // Unlike StartRecording(), this catches nothing: a UsageError leaves the constructor and
        // reaches whoever makes the window.
        recording_ = std::make_unique<RecordOutput>(std::nullopt, setup.outFormat, setup.out,
                                                    RecordOutput::Screen::None);
        RecordingStarted();
    }
    ShowRecordStatus();
    repaint_.setInterval(RepaintInterval);
    connect(&repaint_, &QTimer::timeout, this, &WatchWindow::Tick);
    repaint_.start();
    Refresh();
}

WatchWindow::~WatchWindow() = default;

void WatchWindow::BuildControls(const WatchSetup& setup) {
    lineState = new QLabel(this);
    lineState->setWordWrap(true);
    SetText(lineState,
            replay_ ? tr("Replay of %1").arg(setup.source) : tr("Opening %1").arg(setup.source));

    pauseButton = new QPushButton(this);
    SetText(pauseButton, tr("&Pause"));
    connect(pauseButton, &QPushButton::clicked, this, &WatchWindow::TogglePause);

    recordButton = new QPushButton(this);
    SetText(recordButton, tr("&Record"));
    recordPath = new QLineEdit(DefaultRecordPath(), this);
    auto* recordPathLabel = new QLabel(tr("Record &to:"), this);
    recordPathLabel->setBuddy(recordPath);
    recordPath->setAccessibleName(tr("Record to:"));
    recordStatus = new QLabel(this);
    recordStatus->setWordWrap(true);
    connect(recordButton, &QPushButton::clicked, this, &WatchWindow::ToggleRecording);
    // Return in the path field can start a recording but does not stop a running one.
    connect(recordPath, &QLineEdit::returnPressed, this, [this] {
        if (!recording_)
            ToggleRecording();
    });
    // A replay's records are already on disk; only the live line records.
    recordButton->setEnabled(!replay_);
    recordPath->setEnabled(!replay_);

    spanSelector = new QComboBox(this);
    for (const TrendSpan& span : TrendSpans)
        spanSelector->addItem(tr(span.name));
    auto* spanLabel = new QLabel(tr("&Span:"), this);
    spanLabel->setBuddy(spanSelector);
    spanSelector->setAccessibleName(tr("Span:"));
    // The stored index may be text or out of range: toInt() turns text into 0, and the clamp
    // brings a 99 down to the last span.
    spanSelector->setCurrentIndex(std::clamp(Settings().value(QStringLiteral("span"), 0).toInt(), 0,
                                             int(TrendSpans.size()) - 1));
    // Connected after the stored span is set, so that restoring it draws nothing before the chart
    // exists. trendDue_ has to be set here because DrawTrend() returns at once when no new data
    // have come.
    connect(spanSelector, &QComboBox::currentIndexChanged, this, [this] {
        trendDue_ = true;
        DrawTrend();
    });

    auto* controls = new QHBoxLayout;
    controls->addWidget(pauseButton);
    controls->addWidget(recordButton);
    controls->addWidget(recordPathLabel);
    controls->addWidget(recordPath, 1);
    controls->addWidget(spanLabel);
    controls->addWidget(spanSelector);

    // Panels wrap into rows, and scroll when the rows do not fit beside a whole trend.
    panelArea = new QScrollArea(this);
    panelArea->setWidgetResizable(true);
    panelArea->setFrameShape(QFrame::NoFrame);
    panelArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* panelHolder = new QWidget(panelArea);
    panelGrid_ = new QGridLayout(panelHolder);
    panelGrid_->setContentsMargins(0, 0, 0, 0);
    for (const int address : setup.addresses)
        panels[address] = new SensorPanel(address, panelHolder);
    panelArea->setWidget(panelHolder);

    chartView = new QChartView(this);
    chartView->setRenderHint(QPainter::Antialiasing);
    chartView->setMinimumHeight(260);
    chartView->setAccessibleName(tr("Filling over time"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lineState);
    layout->addLayout(controls);
    layout->addWidget(recordStatus);
    layout->addWidget(panelArea, 1);
    layout->addWidget(chartView, 1);
    setTabOrder(pauseButton, recordButton);
    setTabOrder(recordButton, recordPath);
    setTabOrder(recordPath, spanSelector);
    // Must stay last: it reads the margins of the window's layout and the size hints of the
    // panels, all made above.
    WrapPanels();
}

void WatchWindow::BuildChart() {
    chart_ = new QChart;
    chart_->setTitle(tr("Filling, %"));
    chart_->legend()->setMarkerShape(QLegend::MarkerShapeFromSeries);
    timeAxis_ = new QCategoryAxis;
    auto* percentAxis = new QValueAxis;
    percentAxis->setRange(0, 100);
    percentAxis->setLabelFormat(QStringLiteral("%.0f"));
    chart_->addAxis(timeAxis_, Qt::AlignBottom);
    chart_->addAxis(percentAxis, Qt::AlignLeft);
    // The order matters: a series can be attached to an axis only once both belong to the chart.
    const auto add = [&](QAbstractSeries* series) {
        chart_->addSeries(series);
        series->attachAxis(timeAxis_);
        series->attachAxis(percentAxis);
    };
    // Beneath the lines.
    outageArea_ = new QAreaSeries(new QLineSeries(this));
    outageArea_->setBrush(QColor(0x80, 0x80, 0x80, 0x50));
    outageArea_->setPen(Qt::NoPen);
    add(outageArea_);
    // Kept for DrawLine(), which attaches further pieces to the same axis later.
    percentAxis_ = percentAxis;
    // Many lines' names would not fit the legend: the panels carry the key.
    const bool keyInLegend = model_.Addresses().size() <= 6;
    if (model_.Addresses().size() > qsizetype(DistinctLooks))
        chart_->setTitle(tr("Filling, % (beyond %1 addresses the lines' looks repeat: --address "
                            "watches fewer)")
                             .arg(DistinctLooks));
    std::size_t index = 0;
    for (const int address : model_.Addresses()) {
        const QPen pen = AddressPen(index++);
        Trend& trend = trends_[address];
        auto* line = new QLineSeries;
        line->setName(tr("address %1").arg(address));
        line->setPen(pen);
        add(line);
        // The first piece stays for good: it carries the address's legend entry, and DrawLine()
        // copies its pen for further pieces, so `pieces` must not be empty.
        trend.pieces.push_back(line);
        if (!keyInLegend)
            HideFromLegend(chart_, line);
        if (const auto panel = panels.find(address); panel != panels.end())
            panel->second->ShowKey(pen);
        for (const MarkKind kind : MarkKinds) {
            QScatterSeries* marks =
                MarkSeries(tr("address %1: %2").arg(address).arg(tr(MarkNames[std::size_t(kind)])),
                           pen.color(), kind, 10);
            trend.marks[std::size_t(kind)] = marks;
            add(marks);
            HideFromLegend(chart_, marks);
        }
    }
    // The legend's key to the shapes, in no address's colour.
    for (const MarkKind kind : MarkKinds)
        add(MarkSeries(tr(MarkNames[std::size_t(kind)]), MarkKeyColour, kind, 10));
    // The view lets go of the empty chart it was made with, without deleting it.
    const std::unique_ptr<QChart> empty(chartView->chart());
    chartView->setChart(chart_);
}

void WatchWindow::Take(const Exchange& exchange) {
    if (recording_) {
        // A failed write ends the recording, not the watching: the exchange is still observed
        // below, and the status line tells the reason.
        if (recording_->Write(exchange))
            ++recorded_;
        else
            StopRecording(recording_->Failure());
        ShowRecordStatus();
    }
    Observe(ObservationOf(exchange));
}

// A replay comes in here, past the recording, since its records are already in a file.
void WatchWindow::Take(const Observation& observation) {
    Observe(observation);
}

void WatchWindow::Observe(const Observation& observation) {
    model_.Take(observation);
    const std::int64_t time = observation.time.toMSecsSinceEpoch();
    // Taken as minimum and maximum, not as first and latest arrival, so a record that steps back
    // in time cannot shorten the range.
    firstTime_ = std::min(firstTime_.value_or(time), time);
    lastTime_ = std::max(lastTime_.value_or(time), time);
    // Comes before the return below, as LineLost and LineBack concern outages but no single trend.
    // They carry address 0, which may also be a key in trends_, hence the OfTheLine() test.
    NoteOutage(observation);
    const auto found = trends_.find(observation.address);
    if (observation.OfTheLine() || found == trends_.end())
        return;
    // A mark sits on its sensor's line, at its latest trusted reading.
    Trend& trend = found->second;
    std::optional<MarkKind> mark;
    switch (observation.kind) {
    case RecordKind::Answer:
        // An answer without a percentage adds no point and leaves the level for later marks as it
        // was.
        if (observation.percent) {
            trend.level = *observation.percent;
            for (TrendLevel& level : trend.levels)
                level.Add(TrendPoint{time, double(*observation.percent)});
        }
        break;
    case RecordKind::CheckError:
        mark = MarkKind::CheckError;
        break;
    case RecordKind::SensorFault:
        mark = MarkKind::SensorFault;
        break;
    case RecordKind::NoAnswer:
        mark = MarkKind::NoAnswer;
        break;
    default:
        break;
    }
    if (mark) {
        // Every level gets the mark, so changing the span needs no rebuilding. Before the first
        // good reading there is no level yet, and the mark sits at 0.
        for (TrendLevel& level : trend.levels)
            level.Add(TrendMark{time, trend.level.value_or(0), *mark});
    }
    trendDue_ = true;
}

// Outages a slot apart or less are one: a line down for an hour is one span, not 3600.
void WatchWindow::NoteOutage(const Observation& observation) {
    const std::int64_t time = observation.time.toMSecsSinceEpoch();
    const std::int64_t every = model_.Every().count();
    const auto extend = [&](std::int64_t from, std::int64_t to) {
        // With a slot of 1000 ms and an outage ending at 5000, one from 6000 lengthens it and one
        // from 6001 opens a new one. Only the last outage is compared, so this counts on records
        // coming in time order.
        if (!outages_.empty() && from <= outages_.back().to + every)
            outages_.back().to = std::max(outages_.back().to, to);
        else
            outages_.push_back({from, to});
        trendDue_ = true;
    };
    switch (observation.kind) {
    case RecordKind::LineLost:
        lineDown_ = true;
        return extend(time, time);
    case RecordKind::LineBack:
        lineDown_ = false;
        // The line is back now, not a slot after its last "no line".
        if (!outages_.empty() && time >= outages_.back().from &&
            time <= outages_.back().to + every) {
            // With a slot of 1000 ms, a NoLine at 10000 made the outage last until 11000; a
            // LineBack at 10400 pulls the end back to 10400. One at 11800 is still within a slot
            // of the end and moves it on to 11800.
            outages_.back().to = time;
            trendDue_ = true;
            return;
        }
        return extend(time, time);
    case RecordKind::NoLine:
    case RecordKind::NotSent:
        // The sensor went unasked for the whole slot, so the outage covers it; the next slot's
        // record then starts where this one ends and joins it.
        return extend(time, time + every);
    default:
        // Until LineBack comes, records of other kinds carry the outage on to their own time.
        if (lineDown_)
            extend(time, time);
    }
}

void WatchWindow::ShowLineState(const QString& text) {
    SetText(lineState, text);
}

void WatchWindow::TogglePause() {
    paused_ = !paused_;
    SetText(pauseButton, paused_ ? tr("Res&ume") : tr("&Pause"));
    // The window stops nothing itself: whoever feeds it has to listen. WatchReplay does so in
    // Hold(), which also freezes the clock the panels read.
    emit pausedChanged(paused_);
}

void WatchWindow::ToggleRecording() {
    if (recording_)
        StopRecording();
    else
        StartRecording(recordPath->text().trimmed());
    ShowRecordStatus();
}

void WatchWindow::StartRecording(const QString& path) {
    if (path.isEmpty()) {
        recordNote_ = tr("Name the file to record to.");
        return;
    }
    try {
        // If the constructor throws, nothing is assigned: recording_ stays empty and the button
        // still offers to record. The caller shows the note.
        recording_ = std::make_unique<RecordOutput>(std::nullopt, std::nullopt, path,
                                                    RecordOutput::Screen::None,
                                                    RecordOutput::Chosen::InWindow);
    } catch (const UsageError& error) {
        recordNote_ = tr("Not recording: %1").arg(error.Message());
        return;
    }
    RecordingStarted();
}

void WatchWindow::RecordingStarted() {
    const QString path = recording_->Path();
    recorded_ = 0;
    recordNote_.clear();
    recordPath->setText(path);
    recordPath->setReadOnly(true);
    SetText(recordButton, tr("Stop &recording"));
    // DefaultRecordPath() reads this folder back, so the next recording is offered beside this
    // one.
    Settings().setValue(QStringLiteral("outputFolder"), QFileInfo(path).absolutePath());
}

// Records still on their way get a moment to reach the file; a file that takes none does not
// hold the window.
void WatchWindow::StopRecording(const QString& why) {
    const QString name = QFileInfo(recording_->Path()).fileName();
    // Records that cannot be finished turn a normal stop into a failed one by a second call with
    // the reason. That reason must not be empty, or the call would come back here.
    if (why.isEmpty() && !recording_->Finish())
        return StopRecording(recording_->Failure());
    // Set once and not cleared by a later recording that goes well, so FinishRecording() reports
    // any failure in the window's life.
    recordFailed_ |= !why.isEmpty();
    recording_.reset();
    recordNote_ =
        why.isEmpty()
            ? tr("Recorded %n records to %1", nullptr, int(recorded_)).arg(name)
            : tr("Recording stopped after %n records: %1", nullptr, int(recorded_)).arg(why);
    recordPath->setReadOnly(false);
    // A fresh path carries the present time, so that the next recording is not offered the file
    // just written.
    recordPath->setText(DefaultRecordPath());
    SetText(recordButton, tr("&Record"));
}

bool WatchWindow::FinishRecording() {
    if (recording_) {
        StopRecording();
        ShowRecordStatus();
    }
    return !recordFailed_;
}

void WatchWindow::ShowRecordStatus() {
    if (recording_) {
        QString text = tr("Recording to %1: %n records", nullptr, int(recorded_))
                           .arg(QFileInfo(recording_->Path()).fileName());
        // Tick() comes here too, so a stall shows and its seconds count on even while no record
        // arrives.
        if (const auto stall = recording_->Stalled())
            text += u' ' + tr("STUCK: the file has taken no record for %1 s, %2 records wait")
                               .arg(stall->lasting.count() / 1000)
                               .arg(stall->waiting);
        SetText(recordStatus, text);
    } else
        SetText(recordStatus, recordNote_.isEmpty() ? tr("Not recording") : recordNote_);
}

QString WatchWindow::DefaultRecordPath() const {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The remembered folder wins; without one it is the documents folder if that exists, else the
    // home folder.
    const QString folder = Settings()
                               .value(QStringLiteral("outputFolder"),
                                      QDir(documents).exists() ? documents : QDir::homePath())
                               .toString();
    return QDir(folder).filePath(
        QStringLiteral("watch-%1.jsonl")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
}

void WatchWindow::Refresh() {
    ShowPanels();
    DrawTrend();
}

// Painting the chart is the window's largest cost: it is redrawn about when its newest reading
// has moved a pixel column, not at every tick.
void WatchWindow::Tick() {
    // Done at every tick, with or without new records, because readings age and can turn stale by
    // time alone.
    ShowPanels();
    ShowRecordStatus();
    if (!lastTime_ || !firstTime_)
        return;
    const TrendSpan& span = TrendSpans[std::size_t(spanSelector->currentIndex())];
    const std::int64_t shown = std::min(span.ms.value_or(INT64_MAX), *lastTime_ - *firstTime_);
    // An hour of data on a plot 900 pixels wide moves a column every 3600000 / 900 = 4000 ms, so
    // the chart is redrawn every 4 s or so. Ten minutes give 666 ms, and TrendPace holds it to 2
    // s. The floor of 100 keeps the divisor from being zero while the plot has no width yet.
    const qint64 columnMs = shown / std::max(100, int(chart_->plotArea().width()));
    if (!drawn_.isValid() || drawn_.elapsed() >= std::max<qint64>(TrendPace.count(), columnMs))
        DrawTrend();
}

void WatchWindow::ShowPanels() {
    // Read once, so that all panels judge their age at the same moment.
    const QDateTime now = clock_();
    for (const auto& [address, panel] : panels)
        panel->Show(model_.Sensor(address), model_.FreshnessOf(address, now), now);
}

void WatchWindow::DrawTrend() {
    if (!trendDue_ || !lastTime_)
        return;
    trendDue_ = false;
    drawn_.start();
    const std::size_t level = std::size_t(spanSelector->currentIndex());
    const TrendSpan& span = TrendSpans[level];
    // The right edge is the newest record, not the clock, so the chart stands still when nothing
    // arrives.
    const std::int64_t to = *lastTime_;
    // Until the data fill the span, the span fits the data.
    const std::int64_t from = span.ms ? std::max(*firstTime_, to - *span.ms) : *firstTime_;
    const int columns = std::max(100, int(chart_->plotArea().width()));
    for (auto& [address, trend] : trends_) {
        const TrendLevel& kept = trend.levels[level];
        DrawLine(address, trend, Decimate(kept.Points(), from, to, columns));
        std::array<QList<QPointF>, 3> marks;
        for (const TrendMark& mark : DecimateMarks(kept.Marks(), from, to, columns))
            marks[std::size_t(mark.kind)].append(QPointF(double(mark.time), mark.value));
        // Replaced even when the list is empty, or marks that have left the span would stay on the
        // chart.
        for (std::size_t kind = 0; kind < marks.size(); ++kind)
            trend.marks[kind]->replace(marks[kind]);
    }
    DrawOutages(from, to);
    // A single record gives `from` equal to `to`; the axis still gets a second of width.
    ShowTimeTicks(*timeAxis_, from, std::max(to, from + 1000), MostTimeTicks);
}

// The line breaks where plot's does: at an outage and at a gap of GapSlots slots. Pieces are
// made as a line first needs them and kept for the next drawing.
void WatchWindow::DrawLine(int address, Trend& trend, std::span<const TrendPoint> points) {
    const auto runs = Segments(points, outages_, GapSlots * model_.Every().count());
    while (trend.pieces.size() < runs.size()) {
        auto* piece = new QLineSeries;
        piece->setName(tr("address %1").arg(address));
        piece->setPen(trend.pieces.front()->pen());
        chart_->addSeries(piece);
        piece->attachAxis(timeAxis_);
        piece->attachAxis(percentAxis_);
        // The first piece already names the address in the legend; each further one would repeat
        // it.
        HideFromLegend(chart_, piece);
        trend.pieces.push_back(piece);
    }
    // Runs over the pieces, not the runs: with five pieces from an earlier drawing and three runs
    // now, the last two are emptied so that their old points vanish.
    for (std::size_t i = 0; i < trend.pieces.size(); ++i) {
        QLineSeries* piece = trend.pieces[i];
        const std::span<const TrendPoint> run =
            i < runs.size() ? runs[i] : std::span<const TrendPoint>();
        piece->replace(PointsOf(run));
        // A reading alone between two breaks is drawn as a dot.
        piece->setPointsVisible(run.size() == 1);
        piece->setMarkerSize(2 * piece->pen().widthF());
    }
}

// Shaded from top to bottom; the legend counts them all, also those before the span.
void WatchWindow::DrawOutages(std::int64_t from, std::int64_t to) {
    QList<QPointF> edge;
    for (const TimeRange& outage : outages_) {
        if (outage.to < from || outage.from > to)
            continue;
        const double start = double(std::max(outage.from, from));
        const double end = double(std::min(outage.to, to));
        // Each outage adds a box to one edge: up at its start, across at 100, down at its end.
        // Between boxes the edge runs along 0, so nothing is shaded there.
        edge << QPointF(start, 0) << QPointF(start, 100) << QPointF(end, 100) << QPointF(end, 0);
    }
    outageArea_->upperSeries()->replace(edge);
    outageArea_->setName(tr("line down or not asked: %n times", nullptr, int(outages_.size())));
}

void WatchWindow::RememberSettings() const {
    // Stored as an index, not a length: reordering TrendSpans would change what a remembered value
    // selects.
    Settings().setValue(QStringLiteral("span"), spanSelector->currentIndex());
}

// As many panels to a row as the width takes; the area shows at least one row whole and grows
// no taller than all of them.
void WatchWindow::WrapPanels() {
    int panelWidth = 0;
    int panelHeight = 0;
    for (const auto& [address, panel] : panels) {
        panelWidth = std::max(panelWidth, panel->sizeHint().width());
        panelHeight = std::max(panelHeight, panel->sizeHint().height());
    }
    const int spacing = panelGrid_->spacing();
    // The window's own width: the area's is laid out only after this.
    const int width = contentsRect().width() - layout()->contentsMargins().left() -
                      layout()->contentsMargins().right() -
                      panelArea->verticalScrollBar()->sizeHint().width();
    // One spacing is added because n panels have only n - 1 gaps: 980 wide, panels of 240 and a
    // spacing of 6 give 986 / 246 = 4. There must be at least one panel, as std::clamp needs its
    // upper bound no lower than 1; AddressesOf() gives {0} for that reason among others.
    const int columns =
        std::clamp((width + spacing) / (panelWidth + spacing), 1, int(panels.size()));
    if (columns != panelColumns_) {
        panelColumns_ = columns;
        // takeAt() hands over the layout item, which must be deleted here; the panel itself is not
        // the item's and lives on to be placed again.
        while (QLayoutItem* item = panelGrid_->takeAt(0))
            delete item;
        int index = 0;
        for (const auto& [address, panel] : panels) {
            panelGrid_->addWidget(panel, index / columns, index % columns);
            ++index;
        }
    }
    // Rounded up: ten panels in four columns give 13 / 4 = 3 rows, with two spacings between them
    // in the height below.
    const int rows = (int(panels.size()) + columns - 1) / columns;
    panelArea->setMinimumHeight(panelHeight);
    panelArea->setMaximumHeight(rows * panelHeight + (rows - 1) * spacing);
}

void WatchWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    WrapPanels();
}

void WatchWindow::closeEvent(QCloseEvent* event) {
    // The settings are saved before closing() goes out, so they are kept whatever its receivers
    // do.
    RememberSettings();
    emit closing();
    event->accept();
}

} // namespace orvale
