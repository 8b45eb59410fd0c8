#pragma once

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace orvale {

// watch's first start, with no port named or remembered: the COM names as `orvale ports` sees
// them, each with its device and state, and the addresses to ask there.
class PortPicker : public QDialog {
    Q_OBJECT

public:
    // `addresses`: the list to offer; `check` throws UsageError for addresses that cannot be
    // watched as the command line asks.
    PortPicker(const QString& addresses, std::function<void(const QList<int>&)> check,
               QWidget* parent = nullptr);

    // Taken only with a port picked and addresses that can be watched; else says why.
    void accept() override;

    [[nodiscard]] QString Port() const { return port_; }
    [[nodiscard]] QList<int> Addresses() const { return addresses_; }

    QTableWidget* ports;
    QLineEdit* addressList;
    QLabel* problem;
    QPushButton* lookAgain;

private:
    void ListPorts();

    std::function<void(const QList<int>&)> check_;
    QString port_;
    QList<int> addresses_;
};

} // namespace orvale
