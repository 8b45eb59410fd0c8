#pragma once

#include "link/SerialComm.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStatusBar;
class QTableWidget;
class QTimer;

namespace orvale {
class MonitorLog;

// The command code of a command selector entry, or nothing past the entries. No entry selected
// (-1) stands for the tank-filling entry whose text the selector shows.
[[nodiscard]] std::optional<std::uint8_t> CommandCodeAt(int selectorIndex);
} // namespace orvale

// The monitor window: every control the operator sees, the polling timer, the serial
// component and the connection flag. Controls are public like a designer form's fields.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    // Builds the controls, starts the timer, then runs FormCreate (about box, probe, first open).
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    QLabel* Label1;
    QLabel* Label2;
    QPlainTextEdit* txt1;
    QComboBox* lcom;
    QStatusBar* StatusBar1;
    std::array<QLabel*, 2> StatusPanels; // panel 0 and panel 1 of StatusBar1
    QTableWidget* list;
    QComboBox* command;
    QSpinBox* adr;
    QCheckBox* mode;
    QPushButton* Button1;
    std::array<QCheckBox*, 25> ch;
    QTimer* Timer1;

    std::unique_ptr<TSerialComm> Comm;
    bool IsConnected = false;

    void FormCreate(QObject* Sender);
    void lcomChange(QObject* Sender);
    void commandChange(QObject* Sender);
    void Timer1Timer(QObject* Sender);
    void Button1Click(QObject* Sender);
    void SendRequest();
    void CommReceiveData(TSerialComm* Sender, const std::uint8_t* Buffer,
                         std::uint16_t BufferLength);
    // The line went away by itself: release it and count as not connected until a tick gets
    // that port back.
    void CommRequestHangup(TSerialComm* Sender);

    // Appends one entry to the log as a line of its own.
    void AppendLogEntry(const QString& entry);

private:
    orvale::MonitorLog* log_ = nullptr; // keeps txt1's lines within bounds; owned by txt1

    // The address as typed: a text that is no number counts as the minimum, 0.
    [[nodiscard]] int AddressValue() const;
    void CreateControls();
    void MakePortSelectorEditable();
    void DescribeForScreenReaders();
    void ConnectHandlers();
    void SetTabOrder();
    void CenterOnScreen();
    // Runs a handler; a serial error that escapes it is shown in the standard error box.
    void RunHandler(const std::function<void()>& handler);
    void ReopenLostPort();

    bool finishingPortEdit_ = false;
    // The port whose line was lost, tried again at every tick; only a loss sets it, so a port
    // the operator did not choose, or whose open failed at a pick, is never retried.
    std::optional<QString> lostPort_;
    bool requestSinceTick_ = false;
    bool requestUnanswered_ = false; // no delivery since the latest request
    bool silenceShown_ = false;
};
