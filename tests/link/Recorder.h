#pragma once

#include "SerialComm.h"

#include <QByteArray>
#include <QList>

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
inline QString OpenFailureText(TSerialComm& comm) {
    try {
        return comm.OpenPort() ? QStringLiteral("(opened)") : QStringLiteral("(false)");
    } catch (const ESerialError& error) {
        return error.Message();
    }
}
