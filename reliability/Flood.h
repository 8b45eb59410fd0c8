#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

namespace orvale {

// The monitor window against a line that brings more than it can show: a device that ignores
// the baud rate (USB CDC, a bridge) sending without pause.
struct FloodFigures {
    int seconds = 0;
    double targetMBps = 0;
    qint64 bytesWritten = 0; // by the flooding side, until the window closed
    int ticks = 0;
    qint64 largestTickGapMs = 0;
    int requestsHeard = 0; // by the flooding side until the close: the window kept polling
    qint64 startKiB = -1;  // connected, before the flood
    qint64 peakKiB = -1;
    qint64 twoThirdsKiB = -1;
    qint64 endKiB = -1; // when the flood ended, before the close
    std::size_t mostQueuedBytes = 0;
    std::uint64_t droppedBytes = 0;
    int deliveries = 0; // that reached the window
    qint64 slowestDeliveryMs = 0;
    qint64 closeMs = -1;           // from closing the window to the component's threads ended
    bool settingsRestored = false; // the line's settings after the close are those before
    bool lockRemoved = false;

    [[nodiscard]] QString Problems(qint64 tickGapLimitMs) const;
    [[nodiscard]] QString Report() const;
};

// Floods COM1 (a pseudo-terminal) at megabytesPerSecond for the given time while the window
// polls it, then closes the window.
[[nodiscard]] FloodFigures RunFlood(int seconds, double megabytesPerSecond);

// The flood run as a command: prints the figures and the verdict; 0 when every target is met.
[[nodiscard]] int RunFloodCommand(int seconds);

} // namespace orvale
