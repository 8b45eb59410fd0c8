#pragma once

#include "records/Recording.h"
#include "watch/WatchModel.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <optional>
#include <vector>

namespace orvale {

class WatchWindow;

// The addresses a recording's records name, lowest first; {0} when they name none.
[[nodiscard]] QList<int> AddressesOf(const std::vector<Observation>& observations);
// The recording's slot: the commonest time from one record of an address to its next, so that
// a replay ages readings as the live run did; one second when the recording cannot tell.
[[nodiscard]] std::chrono::milliseconds SlotOf(const std::vector<Observation>& observations);

// Hands a recording's records to the window at their recorded offsets from the first, sped up
// `speed` times, or as fast as the window takes them (no speed). The window's pause holds it.
class WatchReplay : public QObject {
    Q_OBJECT

public:
    // `name`: the recording's, for the window's line of progress.
    WatchReplay(QString name, std::vector<Observation> observations, std::optional<double> speed,
                WatchWindow& window);

    void Start();
    [[nodiscard]] std::size_t Shown() const { return next_; }
    [[nodiscard]] bool Finished() const { return next_ == observations_.size(); }
    // The time the replay has reached in the recording.
    [[nodiscard]] QDateTime Now() const;

signals:
    void finished();

private:
    void Feed();
    void Hold(bool paused);
    [[nodiscard]] qint64 DueMs(std::size_t index) const;
    [[nodiscard]] qint64 PositionMs() const;
    void TellProgress();

    QString name_;
    std::vector<Observation> observations_;
    std::optional<double> speed_;
    WatchWindow& window_;
    std::size_t next_ = 0;
    std::size_t leftOut_ = 0; // records stamped far from the rest
    QElapsedTimer clock_;
    qint64 heldAt_ = -1; // recording time at the pause, ms from the first record
    qint64 offset_ = 0;  // recording ms before the clock started
    QTimer timer_;
};

} // namespace orvale
