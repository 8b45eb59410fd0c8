#pragma once

#include "link/SerialComm.h"
#include "protocol/RequestFrame.h"

#include <QByteArray>
#include <QDateTime>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

#include <sys/stat.h>

namespace orvale {

class Interruption;

// A lost port is tried again no more often than this.
inline constexpr std::chrono::milliseconds ReopenInterval{1000};
// Deliveries that answer no request are shown one by one up to this many a second; the rest of
// that second is told in one line, so a babbling line cannot flood standard error.
inline constexpr int StrayLinesPerSecond = 10;
// Of a long stray delivery only its first bytes are shown.
inline constexpr int StrayBytesShown = 64;

// Tells standard error of deliveries that answer no request, within the bounds above.
class StrayReport {
public:
    StrayReport();
    ~StrayReport();
    StrayReport(const StrayReport&) = delete;
    StrayReport& operator=(const StrayReport&) = delete;

    void Note(const QString& port, const QByteArray& delivery);

private:
    void EndSecond();

    QTimer second_;
    QString port_;
    int shown_ = 0;
    qint64 moreDeliveries_ = 0;
    qint64 moreBytes_ = 0;
};

// The device a port name opens, links followed (a COM name's link, a /dev/serial/by-id name).
[[nodiscard]] QString ResolvedDevice(const QString& port, bool hostFallback = true);

// What a COM name's port map link and the pseudo-terminal it led to were when a run opened them.
// A pseudo-terminal's number is handed to the next terminal once its line is gone: a link left
// behind leads to whoever has it now. Only a link made anew, or the very terminal the run had,
// brings such a line back.
struct LinkedTerminal {
    struct stat link;
    struct stat device;

    // The link and its pseudo-terminal behind a COM name now; nothing for another name, a
    // missing link or a device of another kind.
    [[nodiscard]] static std::optional<LinkedTerminal> Of(const QString& port);
    // True when the link is the one the run opened but its terminal is another one.
    [[nodiscard]] bool LeadsToAnotherTerminal(const QString& port) const;
};

// The companion's side of the line: the monitor's serial component, one request at a time, and
// waits that end early on an answer, a lost line or Ctrl-C.
class LineSession {
public:
    explicit LineSession(const Interruption& interruption);

    // Opens the port as the monitor does; false when it does not open, with the port, its
    // device and the reason on standard error.
    [[nodiscard]] bool Open(const QString& port);
    [[nodiscard]] QString Port() const { return comm_.CommPort; }
    [[nodiscard]] QString Device() const { return device_; }

    enum class End { Answered, TimedOut, LineLost, Interrupted };
    struct Reply {
        End end;
        QDateTime sentAt;
        QByteArray bytes; // the first delivery that answers
        // From the request's last byte leaving the port to the answer's first byte coming in:
        // the sensor's response time, without the quiet that ends a delivery or this thread's
        // load.
        double latencyMs = 0;
    };
    // Which deliveries count as the answer; the others are noted on standard error.
    using AnswerTest = std::function<bool(const QByteArray& delivery)>;

    [[nodiscard]] Reply Ask(const Frame& request, std::chrono::milliseconds timeout,
                            const AnswerTest& isAnswer);
    // Waits, noting stray deliveries; TimedOut when the whole time passed. While the line is
    // lost only Ctrl-C ends it early.
    [[nodiscard]] End Idle(std::chrono::milliseconds time);

    // True from a lost line until it is open again.
    [[nodiscard]] bool LineLost() const { return lineLost_; }
    // What is known of why the line was lost.
    [[nodiscard]] QString LossReason() const;
    // Closes the lost port and opens it again through the same name lookup, so that a replugged
    // adapter under a new device is followed; not before ReopenInterval since the loss or the
    // last try. True when the line is back.
    [[nodiscard]] bool TryReopen();
    // How long until TryReopen may try again.
    [[nodiscard]] std::chrono::milliseconds UntilNextTry() const;

private:
    [[nodiscard]] bool OpenQuietly(const QString& port);
    [[nodiscard]] bool OpenBy(const QString& port,
                              const std::function<bool(TSerialComm&, const QString&)>& open);
    [[nodiscard]] bool TerminalReused(const QString& port);
    [[nodiscard]] End Wait(std::chrono::milliseconds time);
    void Lose();
    void Receive(const std::uint8_t* bytes, std::uint16_t count);

    const Interruption& interruption_;
    TSerialComm comm_;
    QString device_;
    QEventLoop* waiting_ = nullptr;
    AnswerTest isAnswer_;
    QByteArray answer_;
    std::chrono::steady_clock::time_point answeredAt_;
    bool lineLost_ = false;
    std::chrono::steady_clock::time_point lastTry_;
    std::optional<LinkedTerminal> opened_; // of the last open, when it was one
    bool reusedTold_ = false;
    StrayReport strays_;
};

} // namespace orvale
