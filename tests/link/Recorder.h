#pragma once

#include "link/SerialComm.h"
#include "testing/StandardErrorCapture.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <thread>

namespace orvale {

// Keeps what a TSerialComm hands to its creating thread.
struct Recorder {
    QList<QByteArray> deliveries;
    int hangups = 0;

    void Attach(TSerialComm& comm) {
        comm.OnReceiveData = [this](TSerialComm*, const std::uint8_t* buffer,
                                    std::uint16_t length) {
            deliveries.append(QByteArray(reinterpret_cast<const char*>(buffer), length));
        };
        comm.OnRequestHangup = [this](TSerialComm*) {
            ++hangups;
        };
    }
};

// The text of the error that OpenPort raises; "(opened)" or "(false)" when it raises none.
[[nodiscard]] inline QString OpenFailureText(TSerialComm& comm) {
    try {
        return comm.OpenPort() ? QStringLiteral("(opened)") : QStringLiteral("(false)");
    } catch (const ESerialError& error) {
        return error.Message();
    }
}

// Waits without running the event loop, so that what is queued for it stays queued, until done()
// holds; false when it does not within the timeout.
template <typename Condition>
[[nodiscard]] bool
WaitWithoutEvents(Condition done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace orvale
