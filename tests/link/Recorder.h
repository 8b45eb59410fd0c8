#pragma once

#include "SerialComm.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QTemporaryFile>

#include <chrono>
#include <thread>

#include <unistd.h>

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

// Catches what this process writes on standard error while it lives.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        if (!file_.open())
            return;
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(file_.handle(), 2);
    }
    ~StandardErrorCapture() { Restore(); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // Everything written so far; standard error is given back.
    QString Text() {
        Restore();
        QFile written(file_.fileName());
        return written.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(written.readAll())
                                                 : QString();
    }

private:
    void Restore() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

    QTemporaryFile file_;
    int saved_ = -1;
};

} // namespace orvale
