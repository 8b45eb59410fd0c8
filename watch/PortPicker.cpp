/*
 * Asks for a port and the sensor addresses on it in a dialog, and closes with OK only when both
 * can be used. The constructor builds the widgets and fills the table through ListPorts, which
 * "Look again" runs once more. OK and a double click both lead to accept, which parses the
 * addresses and puts them through the caller's check. A UsageError from either is shown in the
 * dialog, which then stays open. Port and Addresses are meant to be read after the dialog was
 * accepted.
 */
#include "watch/PortPicker.h"

#include "link/ComPorts.h"
#include "options/OptionValues.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace orvale {

PortPicker::PortPicker(const QString& addresses, std::function<void(const QList<int>&)> check,
                       QWidget* parent)
    : QDialog(parent)
    , ports(new QTableWidget(0, 3, this))
    , addressList(new QLineEdit(addresses, this))
    , problem(new QLabel(this))
    , lookAgain(new QPushButton(tr("&Look again"), this))
    , check_(std::move(check)) {
    setWindowTitle(tr("orvale watch: which port?"));
    auto* intro = new QLabel(tr("No port was watched before. Pick the port the sensors are on "
                                "and their addresses; they are remembered for the next start."),
                             this);
    intro->setWordWrap(true);
    ports->setHorizontalHeaderLabels({tr("Port"), tr("Device"), tr("State")});
    ports->setSelectionBehavior(QAbstractItemView::SelectRows);
    ports->setSelectionMode(QAbstractItemView::SingleSelection);
    ports->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ports->verticalHeader()->hide();
    ports->horizontalHeader()->setStretchLastSection(true);
    ports->setAccessibleName(tr("Ports"));
    addressList->setAccessibleName(tr("Addresses:"));
    problem->setWordWrap(true);
    problem->setStyleSheet(QStringLiteral("color: #C00000"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("&Watch"));
    // The action role closes nothing: a button of this role emits neither accepted nor rejected.
    buttons->addButton(lookAgain, QDialogButtonBox::ActionRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &PortPicker::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PortPicker::reject);
    connect(lookAgain, &QPushButton::clicked, this, &PortPicker::ListPorts);
    connect(ports, &QTableWidget::cellDoubleClicked, this, &PortPicker::accept);

    auto* form = new QFormLayout;
    form->addRow(tr("&Addresses:"), addressList);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(ports, 1);
    layout->addLayout(form);
    layout->addWidget(problem);
    layout->addWidget(buttons);
    resize(640, 480);
    ListPorts();
}

// Each port is opened and closed to tell its state, so only when asked: at the start and on
// "Look again", after an adapter is plugged in.
void PortPicker::ListPorts() {
    // The name is kept rather than the row, because the new list may hold the same port in another
    // row. It is read before the items are replaced, since setItem deletes the old ones.
    const QString picked =
        ports->currentRow() >= 0 ? ports->item(ports->currentRow(), 0)->text() : QString();
    const QList<ComPort> found = ComPorts();
    ports->setRowCount(int(found.size()));
    int select = -1;
    for (int row = 0; row < found.size(); ++row) {
        const ComPort& port = found[row];
        ports->setItem(row, 0, new QTableWidgetItem(port.name));
        ports->setItem(row, 1, new QTableWidgetItem(port.check.devicePath));
        ports->setItem(row, 2,
                       new QTableWidgetItem(StateWord(port.check.state) + Details(port.check)));
        // A port picked before is selected again even if it is no longer free. With none picked,
        // the first free one is taken: for busy, free, free that is row 1. If the picked port is
        // gone, select stays -1.
        if (port.name == picked ||
            (picked.isEmpty() && select < 0 && port.check.state == PortState::Free))
            select = row;
    }
    ports->resizeColumnsToContents();
    if (select >= 0)
        ports->selectRow(select);
}

void PortPicker::accept() {
    const int row = ports->currentRow();
    if (row < 0) {
        problem->setText(tr("Pick a port."));
        return;
    }
    try {
        addresses_ = ParseAddresses(addressList->text());
        check_(addresses_);
    } catch (const UsageError& error) {
        problem->setText(error.Message());
        return;
    }
    // Set last, so a refused try leaves the port as it was. addresses_ may already hold the
    // refused list by then.
    port_ = ports->item(row, 0)->text();
    QDialog::accept();
}

} // namespace orvale
