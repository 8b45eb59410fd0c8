/*
 * Runs the monitor's window, from building its controls to polling a level sensor over a serial
 * port. The constructor lays out and connects the controls, then FormCreate looks for ports and
 * opens the first one. From then on a request leaves on a timer tick or a press of send, both
 * through SendRequest, and CommReceiveData spreads the decoded answer over the log, the value
 * table and the second status panel. IsConnected, lostPort_ and the request flags link these
 * steps: a hangup records the lost port and the ticks retry it. Comm exists only once FormCreate
 * has made it.
 */
#include "window/Unit1.h"

#include "link/Connection.h"
#include "protocol/RequestFrame.h"
#include "protocol/ResponseDecoder.h"
#include "window/AboutBox.h"
#include "window/ErrorBox.h"
#include "window/MonitorFont.h"
#include "window/MonitorLog.h"
#include "window/PaintPacing.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>

#include <span>

namespace orvale {
namespace {

constexpr int ClientWidth = 534;
// The status bar takes the bottom 19 pixels: it is placed at 178, and 178 + 19 = 197.
constexpr int ClientHeight = 197;
constexpr int PollingIntervalMs = 1000;
constexpr int StatusPanel0Width = 305;
// The lines kept in the log, plus the empty line where the next entry goes.
constexpr int LogBlockLimit = orvale::MonitorLog::LineLimit + 1;

constexpr QLatin1StringView NotConnectedText("not connected...");
const QString NoAnswerText = QStringLiteral("Нет ответа");

// One selector entry. Its place in the table below is its index in the selector, which
// CommandCodeAt turns back into the code.
struct CommandEntry {
    const char* selectorText; // UTF-8
    std::uint8_t code;
};

constexpr std::array<CommandEntry, 7> CommandEntries{{
    {"заполнение резервуара [0x05]", CommandCode::TankFilling},
    {"чтение данных измерений", CommandCode::MeasurementData},
    {"чтение настроек", CommandCode::Settings},
    {"чтение списка параметров", CommandCode::ParameterList},
    {"запись параметров (не реализовано)", CommandCode::ParameterWrite},
    {"чтение таблицы (не реализовано)", CommandCode::TableRead},
    {"запись таблицы (не реализовано)", CommandCode::TableWrite},
}};

// On Linux the toolkit names an editable selector after its text and leaves its name to a label
// beside it; the monitor's two selectors carry their own names, and their text is their value.
class NamedSelectorAccessible : public QAccessibleWidget {
public:
    explicit NamedSelectorAccessible(QComboBox* selector)
        : QAccessibleWidget(selector, QAccessible::ComboBox) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value)
            return selector()->currentText();
        return QAccessibleWidget::text(kind);
    }
    // The base interface has no action for opening the list, so it is added here; doAction must
    // handle the same name.
    QStringList actionNames() const override {
        return QAccessibleWidget::actionNames() << showMenuAction();
    }
    void doAction(const QString& action) override {
        if (action == showMenuAction())
            selector()->showPopup();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    QComboBox* selector() const { return static_cast<QComboBox*>(widget()); }
};

// Screen readers meet the monitor as a window, not as a bare client area.
QAccessibleInterface* MonitorAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(TForm1::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    auto* selector = qobject_cast<QComboBox*>(object);
    // Only selectors placed directly on the monitor's window qualify; others keep the toolkit's
    // interface.
    if (className == QLatin1String("QComboBox") && selector != nullptr &&
        qobject_cast<TForm1*>(selector->parentWidget()) != nullptr)
        return new NamedSelectorAccessible(selector);
    return nullptr;
}

// An empty name leaves the accessible name unset, so the toolkit goes on using the visible text,
// as for the window's title and the status panels.
void Describe(QWidget* control, const QString& name, const QString& description) {
    if (!name.isEmpty())
        control->setAccessibleName(name);
    control->setAccessibleDescription(description);
}

// Makes a label cell: enabled, so that it is not drawn greyed, but not selectable. The caller
// hands it to setItem, which takes ownership.
QTableWidgetItem* FixedCell(const QString& text, const QPalette& palette) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled);
    item->setBackground(palette.button());
    return item;
}

// Starts empty; CommReceiveData later sets its text in place, so the cell must stay in the table.
QTableWidgetItem* ValueCell() {
    auto* item = new QTableWidgetItem;
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

} // namespace

// Nothing means that the index names no command, and SendRequest then sends nothing. With the
// seven entries, -1 and 0 both give TankFilling, 6 gives TableWrite and 7 gives nothing.
std::optional<std::uint8_t> CommandCodeAt(int selectorIndex) {
    // The selector starts with no entry selected while its text reads like the first one, so that
    // state has to send the first command.
    if (selectorIndex == -1)
        selectorIndex = 0;
    if (selectorIndex < 0 || selectorIndex >= static_cast<int>(CommandEntries.size()))
        return std::nullopt;
    return CommandEntries[static_cast<std::size_t>(selectorIndex)].code;
}

} // namespace orvale

using namespace orvale;

// Controls come first, since the steps after them use them; handlers are connected only once the
// controls are filled, so filling them calls none. FormCreate is last because it opens message
// boxes and the port, and by then the window must be complete.
TForm1::TForm1(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    // A tool window would not end the program when closed; this one is the main window.
    setAttribute(Qt::WA_QuitOnClose, true);
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("  quon_test Orvale"));
    setFont(orvale::MonitorFont());
    setFixedSize(ClientWidth, ClientHeight);
    CreateControls();
    DescribeForScreenReaders();
    SetTabOrder();
    ConnectHandlers();
    CenterOnScreen();
    new orvale::PaintPacing(this);
    // Ticks start before FormCreate has made Comm and arrive while its about box is open; they
    // leave the port alone as long as IsConnected is false and lostPort_ is empty.
    Timer1->start();
    // A serial error raised here is shown in a box, and the window is still constructed.
    RunHandler([this] { FormCreate(this); });
}

TForm1::~TForm1() = default;

// Places the controls at fixed pixel positions, which go with the fixed client size and the
// 11-pixel font. The window is their parent and frees them.
void TForm1::CreateControls() {
    Label1 = new QLabel(QStringLiteral("Адрес:"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(87, 12, 35, 13);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Label2 = new QLabel(QStringLiteral("Команда:"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(8, 130, 48, 13);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    txt1 = new QPlainTextEdit(this);
    txt1->setObjectName(QStringLiteral("txt1"));
    txt1->setGeometry(8, 39, 291, 82);
    txt1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txt1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txt1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    txt1->setTabChangesFocus(true);
    // Also turns off the undo history, which would keep every removed line.
    txt1->setMaximumBlockCount(LogBlockLimit);
    txt1->setPlainText(QStringLiteral("тут ответ...\n"));
    log_ = new orvale::MonitorLog(txt1);

    lcom = new QComboBox(this);
    lcom->setObjectName(QStringLiteral("lcom"));
    lcom->setGeometry(8, 8, 73, 21);
    MakePortSelectorEditable();
    lcom->setInsertPolicy(QComboBox::NoInsert);
    // Every edit reopens: completion would open a port that the operator has not typed.
    lcom->setCompleter(nullptr);
    lcom->setToolTip(QStringLiteral("Select number COM port to device..."));
    // These entries last only until FormCreate replaces them with the ports that ProbePorts finds.
    for (int number = 1; number <= 14; ++number)
        lcom->addItem(QStringLiteral("COM%1").arg(number));
    lcom->setEditText(QStringLiteral("COM1"));

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setGeometry(0, 178, ClientWidth, 19);
    for (std::size_t panel = 0; panel < StatusPanels.size(); ++panel) {
        // The panels are plain children placed by hand, not added through addWidget, so the bar's
        // own layout does not move them.
        StatusPanels[panel] = new QLabel(StatusBar1);
        StatusPanels[panel]->setObjectName(QStringLiteral("StatusPanel%1").arg(panel));
        StatusPanels[panel]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        StatusPanels[panel]->setIndent(2);
    }
    StatusPanels[0]->setGeometry(0, 0, StatusPanel0Width, 19);
    StatusPanels[1]->setGeometry(StatusPanel0Width, 0, ClientWidth - StatusPanel0Width, 19);
    StatusPanels[0]->setText(NotConnectedText);

    list = new QTableWidget(8, 2, this);
    list->setObjectName(QStringLiteral("list"));
    list->setGeometry(305, 8, 224, 139);
    list->horizontalHeader()->hide();
    list->verticalHeader()->hide();
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Tab leaves the table for the next control instead of walking its cells.
    list->setTabKeyNavigation(false);
    // Lifts the style's minimum height, which could otherwise keep rows from shrinking to 16
    // pixels; eight such rows take 128 of the table's 139 pixels, so no scroll bar is needed.
    list->verticalHeader()->setMinimumSectionSize(0);
    list->verticalHeader()->setDefaultSectionSize(16);
    list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list->horizontalHeader()->setStretchLastSection(true);
    list->setColumnWidth(0, 100);
    const QStringList labels{
        QStringLiteral("Наименование:"), QStringLiteral("Стартовый байт"),
        QStringLiteral("Адрес Orvale"),  QStringLiteral("Кол-во данных"),
        QStringLiteral("Команда"),       QStringLiteral("Заполнение, %"),
        QStringLiteral("Заполнение, л"), QStringLiteral("CRC"),
    };
    // The headers are hidden, so row 0 serves as the heading with fixed cells in both columns;
    // rows 1 to 7 pair a label with a value cell.
    for (int row = 0; row < labels.size(); ++row) {
        list->setItem(row, 0, FixedCell(labels[row], palette()));
        list->setItem(row, 1,
                      row == 0 ? FixedCell(QStringLiteral("Значение, HEX (DEC):"), palette())
                               : ValueCell());
    }

    command = new QComboBox(this);
    command->setObjectName(QStringLiteral("command"));
    command->setGeometry(62, 127, 179, 21);
    command->setEditable(true);
    command->setInsertPolicy(QComboBox::NoInsert);
    command->setToolTip(QStringLiteral("Select command..."));
    for (const CommandEntry& entry : CommandEntries)
        command->addItem(QString::fromUtf8(entry.selectorText));
    // The text reads like the first entry while no entry is selected.
    command->setCurrentIndex(-1);
    command->setEditText(command->itemText(0));
    command->lineEdit()->home(false);

    adr = new QSpinBox(this);
    adr->setObjectName(QStringLiteral("adr"));
    adr->setGeometry(128, 8, 41, 22);
    adr->setRange(0, 254);
    // Leaving the selector keeps the value that its text spells: an erased text stays 0.
    adr->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    adr->setValue(0);
    adr->setToolTip(QStringLiteral("0 - any address"));

    mode = new QCheckBox(QStringLiteral("постоянный опрос"), this);
    mode->setObjectName(QStringLiteral("mode"));
    mode->setGeometry(175, 10, 117, 17);
    mode->setChecked(true);
    mode->setToolTip(QStringLiteral("Timeout 1 sec"));

    Button1 = new QPushButton(QStringLiteral("send"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(247, 127, 52, 21);

    for (int i = 0; i < ParameterBoxCount; ++i) {
        auto* box = new QCheckBox(this);
        box->setObjectName(QStringLiteral("ch%1").arg(i));
        // Boxes stand 21 pixels apart in two groups: box 0 at 8, box 13 at 8 + 21 * 13 = 281, and
        // box 14 starts the second group at 305, under the table.
        const int left = i < 14 ? 8 + 21 * i : 305 + 21 * (i - 14);
        box->setGeometry(left, i == 18 ? 153 : 154, 15, 17);
        // Matches the starting command; commandChange is not connected yet, and enables the boxes
        // once ParameterList is chosen.
        box->setEnabled(false);
        ch[static_cast<std::size_t>(i)] = box;
    }

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(PollingIntervalMs);
}

// Finishing an edit (Enter, leaving the field) makes the selector pick the entry typed, which
// that edit has opened already: such a pick must not reopen. The selector picks in its own
// handlers of the field's signals, connected when the field is set; ours run around them.
void TForm1::MakePortSelectorEditable() {
    auto* field = new QLineEdit;
    const auto finishing = {&QLineEdit::returnPressed, &QLineEdit::editingFinished};
    for (const auto finished : finishing)
        connect(field, finished, this, [this] { finishingPortEdit_ = true; });
    // Slots run in the order of connection, so this call has to stay between the two loops: the
    // flag rises before the selector's own handlers and falls after them.
    lcom->setLineEdit(field);
    for (const auto finished : finishing)
        connect(field, finished, this, [this] { finishingPortEdit_ = false; });
}

// What a screen reader says of each control; nothing visible changes. A name begins with the
// control's visible text or its label's, so that what is seen can be spoken to voice control.
// The status panels keep their texts as names, so that the state itself is read.
void TForm1::DescribeForScreenReaders() {
    // The factory serves the whole process, so a static installs it once however many windows are
    // made.
    static const bool installed = [] {
        QAccessible::installFactory(MonitorAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    Label1->setBuddy(adr);
    Label2->setBuddy(command);
    Describe(this, {}, QStringLiteral("Тестовый монитор датчика уровня жидкости Orvale"));
    Describe(lcom, QStringLiteral("COM-порт"),
             QStringLiteral("последовательный порт, к которому подключён датчик"));
    Describe(adr, QStringLiteral("Адрес датчика"),
             QStringLiteral("адрес датчика от 0 до 254; 0 - любой адрес"));
    Describe(mode, QStringLiteral("постоянный опрос"),
             QStringLiteral("отправлять выбранную команду раз в секунду"));
    Describe(txt1, QStringLiteral("журнал ответов"),
             QStringLiteral("ответы датчика: шестнадцатеричный вид и расшифровка"));
    Describe(list, QStringLiteral("таблица значений"),
             QStringLiteral("поля последнего ответа, шестнадцатеричное и десятичное значение"));
    Describe(command, QStringLiteral("Команда"),
             QStringLiteral("команда, которую монитор отправляет датчику"));
    Describe(Button1, QStringLiteral("send"),
             QStringLiteral("отправить выбранную команду один раз"));
    for (int i = 0; i < ParameterBoxCount; ++i)
        Describe(ch[std::size_t(i)], QStringLiteral("параметр %1").arg(i + 1),
                 QStringLiteral("включить параметр %1 в запрос списка параметров").arg(i + 1));
    Describe(StatusBar1, QStringLiteral("строка состояния"),
             QStringLiteral("состояние связи и ошибка последнего ответа"));
    Describe(StatusPanels[0], {}, QStringLiteral("состояние связи"));
    Describe(StatusPanels[1], {}, QStringLiteral("ошибка последнего ответа"));
}

// Tab visits boxes 3 to 13 before 0 to 2, and then 14 onward. Each call links only one control to
// the next, so the pairs have to be chained from the front.
void TForm1::SetTabOrder() {
    std::vector<QWidget*> order{txt1, lcom, list, command, adr, mode, Button1};
    for (int i = 3; i <= 13; ++i)
        order.push_back(ch[static_cast<std::size_t>(i)]);
    for (int i = 0; i <= 2; ++i)
        order.push_back(ch[static_cast<std::size_t>(i)]);
    for (int i = 14; i < ParameterBoxCount; ++i)
        order.push_back(ch[static_cast<std::size_t>(i)]);
    for (std::size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

void TForm1::ConnectHandlers() {
    // The operator's picks (also of the entry already shown, which reconnects) and edits reopen;
    // the program's own changes of the text do not.
    const auto reopen = [this] {
        RunHandler([this] { lcomChange(lcom); });
    };
    connect(lcom, &QComboBox::activated, this, [this, reopen] {
        if (!finishingPortEdit_)
            reopen();
    });
    connect(lcom->lineEdit(), &QLineEdit::textEdited, this, reopen);
    // The field is narrower than the longer entries: a picked one shows from its first character.
    connect(command, &QComboBox::currentIndexChanged, command->lineEdit(),
            [this] { command->lineEdit()->home(false); });
    // One pick can raise both signals; commandChange derives everything from the current index, so
    // a second run changes nothing more.
    connect(command, &QComboBox::currentIndexChanged, this, [this] { commandChange(command); });
    connect(command, &QComboBox::editTextChanged, this, [this] { commandChange(command); });
    connect(Timer1, &QTimer::timeout, this,
            [this] { RunHandler([this] { Timer1Timer(Timer1); }); });
    connect(Button1, &QPushButton::clicked, this,
            [this] { RunHandler([this] { Button1Click(Button1); }); });
}

void TForm1::CenterOnScreen() {
    // On an available area of 1920 by 1080 at the origin the centres are (959, 539) and (266, 98),
    // so the window moves to (693, 441). Without a screen it stays where the desktop puts it.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// Wraps handlers that may use the port, because an exception must not travel through the toolkit's
// event loop. Only ESerialError is caught; others pass on.
void TForm1::RunHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const ESerialError& error) {
        // The box runs its own event loop, so ticks go on while it is open: a handler must have
        // left the connection state consistent before it raises.
        ShowErrorBox(this, error.Message());
    }
}

// Waits for the about box to close, then makes the port object, fills the selector with the ports
// found and opens the first. The callbacks are set before that opening, so the first delivery
// already finds its handler.
void TForm1::FormCreate(QObject* /*Sender*/) {
    ShowAboutBox(this);

    Comm = std::make_unique<TSerialComm>();
    Comm->OnReceiveData = [this](TSerialComm* sender, const std::uint8_t* buffer,
                                 std::uint16_t length) {
        RunHandler([&] { CommReceiveData(sender, buffer, length); });
    };
    Comm->OnRequestHangup = [this](TSerialComm* sender) {
        CommRequestHangup(sender);
    };
    SetLineSettings(*Comm);

    const QStringList found = ProbePorts(*Comm);
    lcom->clear();
    lcom->addItems(found);
    // With no port found, value(0) gives an empty text where indexing the list would be invalid.
    lcom->setEditText(found.value(0));
    // Setting the text from the program raises no textEdited, so the first opening has to be asked
    // for here.
    lcomChange(nullptr);
}

// Switches to the port that the selector's text names, starting with an empty log. It runs on each
// edit, so a name typed by hand is tried at every keystroke.
void TForm1::lcomChange(QObject* /*Sender*/) {
    // The operator's choice ends the retries; otherwise a later tick could reopen the lost port in
    // place of the one chosen.
    lostPort_.reset();
    Comm->ClosePort();
    // Clearing the control directly makes MonitorLog mark its line count as stale, and its next
    // Append counts afresh.
    txt1->clear();
    IsConnected = false; // stays so when the open raises
    IsConnected = ReopenPort(*Comm, lcom->currentText());
}

void TForm1::commandChange(QObject* /*Sender*/) {
    // An index without a command compares unequal to ParameterList, so the boxes are then disabled
    // as well. Disabling keeps their ticks.
    ch[0]->setEnabled(CommandCodeAt(command->currentIndex()) == CommandCode::ParameterList);
    for (std::size_t i = 1; i < ch.size(); ++i)
        ch[i]->setEnabled(ch[0]->isEnabled());
}

// Each tick first judges the last slot, then retries a lost port, then sends. For example, a
// request sent at tick 1 and still unanswered at tick 2 makes tick 2 show the no-answer text while
// sending the next request; data arriving in between clears requestUnanswered_, and tick 2 empties
// the panel instead.
void TForm1::Timer1Timer(QObject* /*Sender*/) {
    // This tick's own request has had no time to be answered: only the slot before counts.
    const bool silent = requestSinceTick_ && requestUnanswered_;
    // Must follow the line above and precede SendRequest, which raises the flag again for the next
    // slot. A slot without a request then never counts as silent.
    requestSinceTick_ = false;
    // Only a port lost by a hangup is retried; one that failed to open waits for the operator. A
    // retry that succeeds lets this same tick report the connection and send.
    if (!IsConnected && lostPort_)
        ReopenLostPort();
    if (IsConnected) {
        StatusPanels[0]->setText(QStringLiteral("connected!"));
        if (mode->isChecked())
            SendRequest();
    } else {
        StatusPanels[0]->setText(NotConnectedText);
    }
    // Written on each tick, so an error text from a decoded answer stays only until the next one.
    StatusPanels[1]->setText(silent ? NoAnswerText : QString());
    silenceShown_ = silent;
}

void TForm1::ReopenLostPort() {
    // A failed retry keeps lostPort_, so the next tick tries again.
    IsConnected = RetryPort(*Comm, *lostPort_);
    if (IsConnected)
        lostPort_.reset();
}

void TForm1::Button1Click(QObject* /*Sender*/) {
    SendRequest();
}

// Sends the selected command once, for the timer and the button alike. It does nothing when there
// is no connection, no command for the index, or no frame from FormRequest.
void TForm1::SendRequest() {
    if (!IsConnected)
        return;
    ParameterTicks ticked{};
    // Ticks are read from disabled boxes too, so FormRequest gets the whole set whatever the
    // command.
    for (std::size_t i = 0; i < ch.size(); ++i)
        ticked[i] = ch[i]->isChecked();
    const std::optional<std::uint8_t> code = CommandCodeAt(command->currentIndex());
    const std::optional<Frame> frame =
        code ? FormRequest(*code, AddressValue(), ticked) : std::nullopt;
    // The flags rise only after a write that succeeded, so a request that never went out is not
    // reported as unanswered.
    if (frame && Comm->WriteData(frame->data(), static_cast<std::uint16_t>(frame->size()))) {
        requestSinceTick_ = true;
        requestUnanswered_ = true;
    }
}

// Reads the text instead of value(), which keeps the last valid number while the field is empty:
// after 17 is erased, value() still gives 17, but this gives the minimum, 0, which means any
// address.
int TForm1::AddressValue() const {
    bool isNumber = false;
    const int typed = adr->cleanText().toInt(&isNumber);
    return isNumber ? typed : adr->minimum();
}

void TForm1::CommReceiveData(TSerialComm* /*Sender*/, const std::uint8_t* Buffer,
                             std::uint16_t BufferLength) {
    // Any delivery ends the silence, even before it is known whether it decodes.
    requestUnanswered_ = false;
    // The no-answer text goes before decoding, so an error that the loop below writes to the same
    // panel is kept.
    if (silenceShown_) {
        StatusPanels[1]->clear();
        silenceShown_ = false;
    }
    QStringList entries;
    for (const DisplayWrite& write : DecodeResponse(std::span(Buffer, BufferLength))) {
        const QString text = QString::fromStdString(write.text);
        switch (write.target) {
        case DisplayTarget::Log:
            entries << text;
            break;
        case DisplayTarget::ValueCell:
            // The row must be one that CreateControls filled, as item() gives null for a cell that
            // does not exist.
            list->item(write.row, 1)->setText(text);
            break;
        case DisplayTarget::StatusPanel1:
            StatusPanels[1]->setText(text);
            break;
        }
    }
    // One edit and one scroll for the whole delivery.
    log_->Append(entries);
}

// Keeps the port's name for the retries and marks the connection as down, which stops SendRequest
// and turns the ticks to ReopenLostPort. The log is kept, unlike in lcomChange, and the first
// status panel follows at the next tick.
void TForm1::CommRequestHangup(TSerialComm* /*Sender*/) {
    lostPort_ = Comm->CommPort;
    Comm->ClosePort();
    IsConnected = false;
}

// Goes through log_ rather than txt1, so that the line count and the log's bounds are kept.
void TForm1::AppendLogEntry(const QString& entry) {
    log_->Append({entry});
}
