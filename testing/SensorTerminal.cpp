/*
 * Wraps the pseudo-terminal of posix/ for tests that work with Qt's types, converting byte strings
 * and paths on the way through. A failed open is swallowed in the constructor, so a test has to
 * ask IsValid() before it uses the line.
 */
#include "testing/SensorTerminal.h"

#include <QFile>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace orvale {

namespace {

constexpr std::chrono::milliseconds FullLinePatience{5000};

QByteArray ToBytes(const std::string& bytes) {
    // The size is passed along, so zero bytes inside sensor data survive.
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

} // namespace

SensorTerminal::SensorTerminal() {
    try {
        terminal_.Open();
    } catch (const std::runtime_error&) {
        // IsValid() says so.
    }
}

QString SensorTerminal::SlavePath() const {
    return QFile::decodeName(terminal_.DevicePath().c_str());
}

bool SensorTerminal::Send(const QByteArray& bytes) {
    return terminal_.WriteAll(bytes, FullLinePatience);
}

// Each pause is measured from the end of one Send to just before the next, leaving out the writing
// itself: a 20 ms sleep that wakes after 23 ms counts as 23. With fewer than two pieces the result
// is zero, not nothing.
std::optional<std::chrono::steady_clock::duration>
SensorTerminal::SendWithPauses(const QList<QByteArray>& pieces, std::chrono::milliseconds pause) {
    using Clock = std::chrono::steady_clock;
    Clock::duration longest{};
    Clock::time_point sent;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(pause);
            longest = std::max(longest, Clock::now() - sent);
        }
        if (!Send(pieces[i]))
            return std::nullopt;
        sent = Clock::now();
    }
    return longest;
}

QByteArray SensorTerminal::Receive(qsizetype count, std::chrono::milliseconds timeout) {
    // A negative count would turn into a huge unsigned one, so it is raised to 0.
    return ToBytes(
        terminal_.Read(static_cast<std::size_t>(std::max<qsizetype>(count, 0)), timeout));
}

QByteArray SensorTerminal::ReceiveAvailable() {
    return ToBytes(terminal_.ReadAvailable());
}

} // namespace orvale
