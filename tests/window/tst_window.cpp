/*
 * Drives a real TForm1 through its controls, with pseudo-terminals in place of serial ports, and
 * checks what reaches the screen, the log and the wire. A test makes its SensorTerminals first,
 * then a Monitor, which maps COM numbers to their slave paths and runs the form's whole start,
 * about box and port probe included, before the test body goes on. Requests are read at the
 * terminal's end with Receive; answers go in with Send and arrive through the event loop, so their
 * effects are awaited with a timeout. Timer1 polls by itself while mode is checked, so a test that
 * needs an exact count of frames stops the timer or unticks mode.
 */
#include "link/PortLock.h"
#include "protocol/FrameFormat.h"
#include "protocol/ResponseDecoder.h"
#include "testing/ModalBoxes.h"
#include "testing/SensorTerminal.h"
#include "testing/StandardErrorCapture.h"
#include "testing/TemporaryPortMap.h"
#include "window/AboutBox.h"
#include "window/ErrorBox.h"
#include "window/MonitorFont.h"
#include "window/Unit1.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <termios.h>
#include <unistd.h>

using namespace orvale;

using namespace std::chrono_literals;

namespace {

// Both the selector's first entry and the text it shows at start, when no entry is selected and
// currentIndex is -1.
const QString TankFillingEntry = QStringLiteral("заполнение резервуара [0x05]");
// What the operator sees at start: the tank-filling request for any address.
const QByteArray TankFillingRequest = QByteArray::fromHex("B5000025");
// Start byte B5, address 01, three data bytes, A5 whose low half is command 5, data 32 00 1A,
// check byte 3A. The value table shows the data as 32 (50) and 001A (26), and panel 1 stays empty
// because the check byte is accepted.
const QByteArray FillingAnswer = QByteArray::fromHex("B50103A532001A3A");

// A started monitor: its ports mapped to pseudo-terminals (or to nothing), every modal box closed
// as soon as it opens.
struct Monitor {
    // With no ports given the start finds nothing to open, so two boxes are seen: the about box
    // and the open error. A test that expects just the about box must map at least one port that
    // opens.
    explicit Monitor(const QMap<int, QString>& ports = {},
                     std::function<void(QMessageBox&)> onBox = {})
        : portMap(ports)
        , closer(std::move(onBox)) {
        // Made in the body, after the members, because building the form already shows the about
        // box and probes the ports: without the closer in place the box would stay open, and
        // without the map the probe would not see the test's ports.
        form.emplace();
    }

    // The order of the members matters. They are destroyed from last to first, so the form lets go
    // of its port while the map and the closer still exist.
    TemporaryPortMap portMap;
    // Its list "seen" holds the boxes in the order they opened. Entry 0 is the start's about box,
    // so a size of 1 later in a test means that no error box has come up.
    ModalBoxCloser closer;
    // Optional so that it can be built after the other members and, in
    // lockFileGoneAfterWindowCloses, destroyed ahead of them.
    std::optional<TForm1> form;
};

// The log as lines: the last one is the empty line where the next entry goes.
QStringList LogLines(const TForm1& form) {
    // An entry ends with a line break, so a log holding just "kept" gives {"kept", ""}, and an
    // empty log gives one empty string, not an empty list.
    return form.txt1->toPlainText().split(QLatin1Char('\n'));
}

// Takes the texts from DecodeResponse, so a comparison with it checks the way from the wire to the
// log, not the decoding. A test that cares about the wording adds literals of its own, as
// answerLandsInLogTableAndStatus does.
QStringList ExpectedLogLines(const QByteArray& delivery) {
    QString text;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(delivery.constData());
    for (const DisplayWrite& write : DecodeResponse({bytes, std::size_t(delivery.size())})) {
        // Writes meant for other targets are left out. A CR LF inside a write becomes one break,
        // as the text field gives it back, and each write then gets a closing break: the six log
        // writes of FillingAnswer become seven strings, the last one empty.
        if (write.target == DisplayTarget::Log)
            text += QString::fromStdString(write.text).replace("\r\n", "\n") + "\n";
    }
    return text.split(QLatin1Char('\n'));
}

// Column 0 holds the labels, column 1 the values, and row 0 is the heading, so values start at row
// 1. item() gives null for a cell without an item; valueTable checks that the eight rows have
// theirs.
QString ValueCellText(const TForm1& form, int row) {
    return form.list->item(row, 1)->text();
}

// The operator opens the selector's list and picks the entry at index.
void PickFromList(QComboBox& box, int index) {
    // Goes through the open list because a pick must count even when the entry is already the
    // current one. setCurrentIndex on the box would change nothing in that case and so signal
    // nothing. The index counts the listed entries, not COM numbers: with COM2 and COM5 listed, 1
    // is COM5.
    box.showPopup();
    QAbstractItemView* view = box.view();
    view->setCurrentIndex(view->model()->index(index, 0));
    QTest::keyClick(view, Qt::Key_Return);
}

// wait() runs the event loop and comes back once the timeout signal has been fully handled, so
// what the form does directly in its tick can be checked right after. Three seconds cover the
// one-second interval with room to spare; with the timer stopped the result is false.
bool WaitForTick(TForm1& form) {
    QSignalSpy tick(form.Timer1, &QTimer::timeout);
    return tick.wait(3000);
}

} // namespace

// Has no fields: what a test needs lives in its locals. What the tests do share is the process,
// namely the loaded application fonts, which missingTahomaIsSaid removes and must load again, and
// the application's event loop, which two tests run until the window closes.
class TestWindow : public QObject {
    Q_OBJECT

private slots:
    void initialState_data();
    void initialState();
    void windowFrame();
    void missingTahomaIsSaid_data();
    void missingTahomaIsSaid();
    void valueTable();
    void commandSelectorEntries();
    void commandCodeOfEachEntry_data();
    void commandCodeOfEachEntry();
    void commandSelectorShowsTextFromItsStart_data();
    void commandSelectorShowsTextFromItsStart();
    void tabOrder();
    void screenReadersNameEachControl_data();
    void screenReadersNameEachControl();
    void accessibleNameBeginsWithVisibleText_data();
    void accessibleNameBeginsWithVisibleText();
    void closingEndsProgram();
    void lockFileGoneAfterWindowCloses();

    void aboutBox();
    void fullStopRule_data();
    void fullStopRule();
    void errorBoxShowsMessageUnderApplicationTitle();
    void errorBoxTitleIgnoresTheNameStartedBy();

    void aboutBoxComesFirstAndTicksGoOn();
    void probeListsPortsThatOpenAndOpensFirst();
    void noPortShowsErrorAndStaysNotConnected();
    void choosingPortReopens_data();
    void choosingPortReopens();
    void pickingMissingPortDisconnects();
    void typingReopensOnEveryEdit();
    void enterAfterTypingDoesNotReopen_data();
    void enterAfterTypingDoesNotReopen();
    void hangUpDisconnects();
    void backAfterLostLine_data();
    void backAfterLostLine();
    void noRetryWithoutLoss_data();
    void noRetryWithoutLoss();

    void enablingRuleFollowsSelection_data();
    void enablingRuleFollowsSelection();
    void disabledBoxesKeepTheirTicks();
    void enablingRuleRunsOnEveryEdit();

    void tick_data();
    void tick();
    void sendSendsExactlyOneFrame();
    void sendReadsControls_data();
    void sendReadsControls();
    void answerLandsInLogTableAndStatus();
    void deliveryQueuedBeforeReopenIsDropped();
    void nextTickEmptiesPanel1();
    void silenceShown_data();
    void silenceShown();
};

void TestWindow::initialState_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("expected");

    // Controls and properties are given by name, so a misspelt one is not caught by the compiler
    // but by the two QVERIFY2 checks in initialState. The row's name joins both, and a failure
    // reads like "txt1.readOnly".
    const auto row = [](const char* control, const char* property, const QVariant& expected) {
        QTest::addRow("%s.%s", control, property) << control << QByteArray(property) << expected;
    };
    row("Form1", "windowTitle", "  quon_test Orvale");
    row("Form1", "size", QSize(534, 197));
    // Equal minimum and maximum sizes keep the operator from resizing the window, whose controls
    // sit at fixed places.
    row("Form1", "minimumSize", QSize(534, 197));
    row("Form1", "maximumSize", QSize(534, 197));
    row("Label1", "text", "Адрес:");
    row("Label1", "geometry", QRect(87, 12, 35, 13));
    row("Label2", "text", "Команда:");
    row("Label2", "geometry", QRect(8, 130, 48, 13));
    row("txt1", "plainText", "");
    row("txt1", "readOnly", false);
    row("txt1", "lineWrapMode", int(QPlainTextEdit::WidgetWidth));
    row("txt1", "verticalScrollBarPolicy", int(Qt::ScrollBarAlwaysOn));
    // The empty line after the last entry is a block too, so 100001 blocks leave room for 100000
    // blocks of entries.
    row("txt1", "maximumBlockCount", 100001);
    row("txt1", "geometry", QRect(8, 39, 291, 82));
    row("lcom", "editable", true);
    row("lcom", "toolTip", "Select number COM port to device...");
    row("lcom", "geometry", QRect(8, 8, 73, 21));
    row("command", "editable", true);
    // Nothing is selected although the text reads like the first entry. CommandCodeAt takes -1 for
    // tank filling, so the request still matches what the operator sees.
    row("command", "currentIndex", -1);
    row("command", "currentText", TankFillingEntry);
    row("command", "count", 7);
    row("command", "toolTip", "Select command...");
    row("command", "geometry", QRect(62, 127, 179, 21));
    row("adr", "value", 0);
    row("adr", "minimum", 0);
    row("adr", "maximum", 254);
    row("adr", "singleStep", 1);
    row("adr", "toolTip", "0 - any address");
    row("adr", "geometry", QRect(128, 8, 41, 22));
    row("mode", "text", "постоянный опрос");
    row("mode", "checked", true);
    row("mode", "toolTip", "Timeout 1 sec");
    row("mode", "geometry", QRect(175, 10, 117, 17));
    row("Button1", "text", "send");
    row("Button1", "geometry", QRect(247, 127, 52, 21));
    row("list", "geometry", QRect(305, 8, 224, 139));
    // The panels' places count from the bar's own corner: 305 + 229 fills its width of 534, and
    // 178 + 19 ends at the window's height of 197.
    row("StatusBar1", "geometry", QRect(0, 178, 534, 19));
    // Expected even though initialState maps a port that opens: the panel is set at ticks, and
    // none has come since the open.
    row("StatusPanel0", "text", "not connected...");
    row("StatusPanel0", "geometry", QRect(0, 0, 305, 19));
    row("StatusPanel1", "text", "");
    row("StatusPanel1", "geometry", QRect(305, 0, 229, 19));
    row("Timer1", "interval", 1000);
    row("Timer1", "active", true);
    for (int i = 0; i < 25; ++i) {
        const QByteArray name = "ch" + QByteArray::number(i);
        // Two runs of boxes, 21 pixels apart. Boxes 0 to 13 start at x = 8, so box 13 is at 8 +
        // 273 = 281; boxes 14 to 24 start at 305, the table's left edge, so box 24 is at 305 + 210
        // = 515.
        const int left = i < 14 ? 8 + 21 * i : 305 + 21 * (i - 14);
        // Box 18 alone sits one pixel higher than its neighbours. The layout is checked as it
        // stands, so evening it out fails this row.
        row(name, "geometry", QRect(left, i == 18 ? 153 : 154, 15, 17));
        row(name, "enabled", false);
        row(name, "checked", false);
        row(name, "text", "");
    }
}

void TestWindow::initialState() {
    QFETCH(QString, control);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, expected);

    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}});
    // findChild searches below the form and does not return the form itself, hence the separate
    // case.
    QObject* object =
        control == "Form1" ? &*monitor.form : monitor.form->findChild<QObject*>(control);
    QVERIFY2(object != nullptr, qPrintable(control));
    const QVariant actual = object->property(property.constData());
    QVERIFY2(actual.isValid(), property.constData());
    // A row gives an enumeration as int, while property() returns it under the enumeration's own
    // type. Turning both into numbers keeps the check independent of how QVariant compares unlike
    // types.
    if (expected.typeId() == QMetaType::Int && actual.typeId() != QMetaType::Int)
        QCOMPARE(actual.toInt(), expected.toInt()); // enumerations
    else
        QCOMPARE(actual, expected);
}

void TestWindow::windowFrame() {
    Monitor monitor;
    TForm1& form = *monitor.form;
    const Qt::WindowFlags flags = form.windowFlags();
    // Window types share bits, so the masked value is compared as a whole. testFlag(Qt::Tool)
    // would also hold for a splash screen, whose value contains all the bits of Tool.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    // QFontInfo tells which face is really used. The font's own family() would repeat the
    // requested name even when another face had been put in its place.
    QCOMPARE(QFontInfo(form.font()).family(), QStringLiteral("Tahoma"));
    QCOMPARE(form.font().pixelSize(), 11);
    QCOMPARE(form.command->font(), form.font());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Centring has to halve what may be an odd remainder, and QRect::center() rounds as well, so
    // one pixel either way is accepted.
    QVERIFY(qAbs(form.geometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(form.geometry().center().y() - screen.center().y()) <= 1);
}

void TestWindow::missingTahomaIsSaid_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("loaded");
    QTest::newRow("face file present") << QString::fromLatin1(orvale::TahomaFile) << true;
    QTest::newRow("face file missing") << "/nonexistent/tahoma.ttf" << false;
    // A file that exists and holds a font, but of another family: loading some face is not enough,
    // the result must be false unless Tahoma came with it.
    QTest::newRow("another face") << "/usr/share/wine/fonts/courier.ttf" << false;
}

// The face is not among fontconfig's; when it cannot be loaded, one line on standard error names
// the package that brings it, and nothing is said when it loads.
void TestWindow::missingTahomaIsSaid() {
    QFETCH(QString, file);
    QFETCH(bool, loaded);
    // The path under /nonexistent/ is missing on purpose. Any other missing file means that the
    // font package is absent, and then the row can prove nothing.
    if (!QFileInfo::exists(file) && !file.startsWith("/nonexistent/"))
        QSKIP("fonts-wine is not installed");
    // A face loaded earlier in this process would still be listed and make the next check take it
    // for an installed one. Whatever is listed after this call comes from the system.
    QFontDatabase::removeAllApplicationFonts();
    if (QFontDatabase::families().contains("Tahoma"))
        QSKIP("Tahoma is installed where fontconfig finds it");

    orvale::StandardErrorCapture said;
    const bool result = orvale::LoadTahoma(file);
    // Read before the face is loaded again below, so that just the call under test is counted.
    const QStringList lines = said.Text().split('\n', Qt::SkipEmptyParts);
    // Stands ahead of the comparisons because a failed QCOMPARE returns from the function at once,
    // and the later tests would then run without the face.
    QVERIFY(orvale::LoadTahoma()); // for the tests that follow

    QCOMPARE(result, loaded);
    if (loaded) {
        QCOMPARE(lines, QStringList());
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains("fonts-wine") && lines[0].contains("Tahoma"),
                 qPrintable(lines[0]));
    }
}

void TestWindow::valueTable() {
    Monitor monitor;
    const QTableWidget& list = *monitor.form->list;
    const QStringList labels{"Наименование:", "Стартовый байт", "Адрес Orvale",  "Кол-во данных",
                             "Команда",       "Заполнение, %",  "Заполнение, л", "CRC"};
    QCOMPARE(list.rowCount(), 8);
    QCOMPARE(list.columnCount(), 2);
    for (int row = 0; row < 8; ++row) {
        QCOMPARE(list.item(row, 0)->text(), labels[row]);
        // Row 0 is a heading made of ordinary cells, so its second cell has a text from the start,
        // while the other values stay empty until an answer comes.
        QCOMPARE(list.item(row, 1)->text(),
                 row == 0 ? QStringLiteral("Значение, HEX (DEC):") : QString());
        QCOMPARE(list.rowHeight(row), 16);
        QVERIFY(!list.item(row, 0)->flags().testFlag(Qt::ItemIsEditable));
        QVERIFY(!list.item(row, 1)->flags().testFlag(Qt::ItemIsEditable));
    }
    // The other cells are checked for editing alone; the heading of the value column must also
    // refuse selection.
    QVERIFY(!list.item(0, 1)->flags().testFlag(Qt::ItemIsSelectable));
    QCOMPARE(list.columnWidth(0), 100);
    QCOMPARE(list.horizontalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    QCOMPARE(list.editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(list.selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(list.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(list.showGrid());
}

void TestWindow::commandSelectorEntries() {
    Monitor monitor;
    const QComboBox& command = *monitor.form->command;
    QStringList entries;
    for (int index = 0; index < command.count(); ++index)
        entries << command.itemText(index);
    // The order is part of the rule, not just the texts: CommandCodeAt turns the position into the
    // command code, so an entry moved here without its code would send the wrong request. The
    // entries marked as not implemented have codes as well.
    QCOMPARE(entries,
             QStringList({TankFillingEntry, "чтение данных измерений", "чтение настроек",
                          "чтение списка параметров", "запись параметров (не реализовано)",
                          "чтение таблицы (не реализовано)", "запись таблицы (не реализовано)"}));
}

void TestWindow::commandCodeOfEachEntry_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<std::optional<std::uint8_t>>("code");

    // -1 is what QComboBox reports when no entry is selected, which is the state at start.
    QTest::newRow("no entry selected stands for filling")
        << -1 << std::optional(CommandCode::TankFilling);
    QTest::newRow("filling") << 0 << std::optional(CommandCode::TankFilling);
    QTest::newRow("measurement data") << 1 << std::optional(CommandCode::MeasurementData);
    QTest::newRow("settings") << 2 << std::optional(CommandCode::Settings);
    QTest::newRow("parameter list") << 3 << std::optional(CommandCode::ParameterList);
    QTest::newRow("parameter write") << 4 << std::optional(CommandCode::ParameterWrite);
    QTest::newRow("table read") << 5 << std::optional(CommandCode::TableRead);
    QTest::newRow("table write") << 6 << std::optional(CommandCode::TableWrite);
    // Seven entries make 6 the last index. 7 and -2 are the nearest values outside on either side,
    // and both must give no code instead of a neighbour's.
    QTest::newRow("index past the entries") << 7 << std::optional<std::uint8_t>();
    QTest::newRow("index below -1") << -2 << std::optional<std::uint8_t>();
}

void TestWindow::commandCodeOfEachEntry() {
    QFETCH(int, index);
    QFETCH(std::optional<std::uint8_t>, code);
    QCOMPARE(CommandCodeAt(index), code);
}

void TestWindow::commandSelectorShowsTextFromItsStart_data() {
    QTest::addColumn<int>("picked"); // -1: as at start
    QTest::newRow("at start") << -1;
    QTest::newRow("the longest entry picked") << 4;
    QTest::newRow("the first entry picked") << 0;
}

// The selector is narrower than its longest texts: the field must show the first character, not
// the end scrolled into view.
void TestWindow::commandSelectorShowsTextFromItsStart() {
    QFETCH(int, picked);
    Monitor monitor;
    TForm1& form = *monitor.form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The row with -1 leaves the selector as the start set it; index 0 is a real pick of the first
    // entry, although its text is already shown.
    if (picked >= 0)
        PickFromList(*form.command, picked);
    QLineEdit* field = form.command->lineEdit();
    field->grab(); // lays the text out as painted
    // Two conditions together: the cursor stands before the first character, and its rectangle
    // lies within one average character of the field's left edge. So the beginning of the text is
    // what the field shows.
    QCOMPARE(field->cursorPosition(), 0);
    QVERIFY(field->inputMethodQuery(Qt::ImCursorRectangle).toRect().left() <
            field->fontMetrics().averageCharWidth());
}

void TestWindow::screenReadersNameEachControl_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    const auto row = [](const char* control, QAccessible::Role role, const QString& name) {
        QTest::newRow(control) << control << int(role) << name;
    };
    row("Form1", QAccessible::Window, "  quon_test Orvale");
    // The selector's name must stay apart from its text: with COM1 open, "COM1" is its value, and
    // a reader needs to hear what the value belongs to.
    row("lcom", QAccessible::ComboBox, "COM-порт");
    row("adr", QAccessible::SpinBox, "Адрес датчика");
    row("mode", QAccessible::CheckBox, "постоянный опрос");
    row("txt1", QAccessible::EditableText, "журнал ответов");
    row("list", QAccessible::Table, "таблица значений");
    row("command", QAccessible::ComboBox, "Команда");
    row("Button1", QAccessible::Button, "send");
    // The boxes count from 0, the spoken parameters from 1: ch0 is "параметр 1" and ch24 is
    // "параметр 25".
    for (int i = 0; i < 25; ++i)
        QTest::addRow("ch%d", i) << QStringLiteral("ch%1").arg(i) << int(QAccessible::CheckBox)
                                 << QStringLiteral("параметр %1").arg(i + 1);
    row("StatusBar1", QAccessible::StatusBar, "строка состояния");
    row("StatusPanel0", QAccessible::StaticText, "not connected..."); // the state itself is read
}

void TestWindow::screenReadersNameEachControl() {
    QFETCH(QString, control);
    QFETCH(int, role);
    QFETCH(QString, name);
    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}}); // the port selector's text reads "COM1"
    QObject* object =
        control == "Form1" ? &*monitor.form : monitor.form->findChild<QObject*>(control);
    QVERIFY(object != nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
    QVERIFY(accessible != nullptr);
    QCOMPARE(int(accessible->role()), role);
    QCOMPARE(accessible->text(QAccessible::Name), name);
    const QString description = accessible->text(QAccessible::Description);
    // A description equal to the name would just be read twice, so it has to add something.
    QVERIFY(!description.isEmpty() && description != name);
    if (auto* selector = qobject_cast<QComboBox*>(object)) {
        // A name set by hand must not displace the current text as the value, and the action that
        // opens the list must still be offered to assistive tools.
        QCOMPARE(accessible->text(QAccessible::Value), selector->currentText());
        QVERIFY(accessible->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::showMenuAction()));
    }
}

void TestWindow::accessibleNameBeginsWithVisibleText_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("shownBy"); // the control itself, or the label beside it
    const auto row = [](const char* control, const char* shownBy) {
        QTest::newRow(control) << control << shownBy;
    };
    // Every control that shows a text of its own or has a label. The selectors' and the address's
    // texts are their values, which screen readers read as such.
    row("Form1", "Form1");
    row("Label1", "Label1");
    row("Label2", "Label2");
    row("adr", "Label1");
    row("command", "Label2");
    row("mode", "mode");
    row("Button1", "Button1");
    row("StatusPanel0", "StatusPanel0");
    row("StatusPanel1", "StatusPanel1");
}

// What is seen must be what can be said: a voice-control user says the text on the screen.
void TestWindow::accessibleNameBeginsWithVisibleText() {
    QFETCH(QString, control);
    QFETCH(QString, shownBy);
    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}});
    TForm1& form = *monitor.form;
    // This panel is empty after the start, and an empty text would fail the check below that there
    // is something to say.
    form.StatusPanels[1]->setText("Ошибка CRC");
    const auto find = [&](const QString& name) -> QWidget* {
        return name == "Form1" ? &form : form.findChild<QWidget*>(name);
    };
    QWidget* widget = find(control);
    QWidget* shown = find(shownBy);
    QVERIFY(widget != nullptr && shown != nullptr);

    QString visible;
    // Three sources of visible text are known here: labels, buttons (which include the check box)
    // and, for everything else, the window title. A row whose "shownBy" is another kind of control
    // needs a branch of its own.
    if (auto* label = qobject_cast<QLabel*>(shown))
        visible = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(shown))
        visible = button->text();
    else
        visible = shown->windowTitle();
    // Removes what nobody pronounces: blanks at both ends, one closing colon, and letter case.
    // "Адрес:" becomes "адрес", with which "Адрес датчика" begins once folded; the window title
    // loses its two leading blanks.
    const auto spoken = [](QString text) {
        text = text.trimmed();
        if (text.endsWith(':'))
            text.chop(1);
        return text.toCaseFolded();
    };
    // Every string starts with the empty one, so without this check a control that shows nothing
    // would pass the comparison below.
    QVERIFY(!spoken(visible).isEmpty());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(accessible != nullptr);
    const QString name = accessible->text(QAccessible::Name);
    QVERIFY2(spoken(name).startsWith(spoken(visible)),
             qPrintable(QString("\"%1\" shows \"%2\"").arg(name, visible)));

    if (shown != widget) { // the label is announced with its control
        // The link is checked on both sides: buddy() is the widgets' own connection, the relation
        // below is what assistive tools get to see.
        QCOMPARE(qobject_cast<QLabel*>(shown)->buddy(), widget);
        const auto labels = accessible->relations(QAccessible::Label);
        QVERIFY(std::any_of(labels.begin(), labels.end(), [&](const auto& relation) {
            return relation.first->object() == shown;
        }));
    }
}

void TestWindow::tabOrder() {
    Monitor monitor;
    TForm1& form = *monitor.form;
    form.command->setCurrentIndex(3); // the parameter boxes take the focus only when enabled
    form.show();
    // Needs an active window, not just an exposed one: without it the application has no focus
    // widget to follow.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.txt1->setFocus();

    // Begins at txt1 because the focus was put there; the walk goes on from it, one Tab per entry.
    QStringList expected{"txt1", "lcom", "list", "command", "adr", "mode", "Button1"};
    // The boxes are not visited in the order of their numbers: 3 to 13 come first, then 0, 1 and
    // 2, then 14 to 24, which makes 25 in all.
    for (int i :
         {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 1, 2, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24})
        expected << QStringLiteral("ch%1").arg(i);
    QStringList visited;
    for (int step = 0; step < expected.size(); ++step) {
        QWidget* focused = QApplication::focusWidget();
        // The focus may rest on a part inside a control, so the search climbs to the form's direct
        // child, which carries the name. It ends at null if the focus has left the form.
        while (focused != nullptr && focused->parentWidget() != &form)
            focused = focused->parentWidget();
        QVERIFY(focused != nullptr);
        visited << focused->objectName();
        // The key goes to the widget that really has the focus, which may be a part of the control
        // named above.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(visited, expected);
}

void TestWindow::closingEndsProgram() {
    Monitor monitor;
    monitor.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(&*monitor.form));
    // Queued for the moment exec() starts to run events. Closing the window before that would
    // leave no last window whose closing could end the loop.
    QTimer::singleShot(0, &*monitor.form, [&] { monitor.form->close(); });
    QTimer stuck;
    stuck.setSingleShot(true);
    // Turns a loop that does not end into a failed comparison after ten seconds, 99 against 0,
    // instead of a hanging test run.
    connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    stuck.start(10000);
    // Worth a test because a Qt::Tool window does not, by Qt's defaults, count among the windows
    // whose closing ends the program.
    QCOMPARE(QApplication::exec(), 0);
}

// As the program ends: the window is closed, the event loop returns, the window goes. The lock
// file the serial component took for the open port goes with it.
void TestWindow::lockFileGoneAfterWindowCloses() {
    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}});
    // The temporary port map keeps its own lock folder.
    const QDir locks(qEnvironmentVariable("ORVALE_LOCK_DIR"));
    // The file's name is derived from the device path, not from the COM number.
    const QString lock = locks.filePath(orvale::LockFileName(sensor.SlavePath()));
    QVERIFY(monitor.form->IsConnected);
    // Seen to exist first, so that its absence at the end means removal and not a wrong path.
    QVERIFY(QFileInfo::exists(lock));

    monitor.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(&*monitor.form));
    QTimer::singleShot(0, &*monitor.form, [&] { monitor.form->close(); });
    QCOMPARE(QApplication::exec(), 0);
    // Destroys the form while the port map still lives: the file has to go because the port was
    // released, not because its folder was cleared away.
    monitor.form.reset();
    QVERIFY(!QFileInfo::exists(lock));
}

void TestWindow::aboutBoxComesFirstAndTicksGoOn() {
    bool formHiddenAndUnconnected = false;
    bool tickedMeanwhile = false;
    SensorTerminal sensor;
    // Runs while Monitor is still being built, so it must not touch "monitor"; the form is reached
    // as the box's parent instead.
    Monitor monitor({{1, sensor.SlavePath()}}, [&](QMessageBox& box) {
        auto* form = qobject_cast<TForm1*>(box.parentWidget());
        if (form == nullptr || box.windowTitle() != "О программе...")
            return;
        // At this moment the serial component does not exist yet, so no port can have been tried
        // before the operator has dismissed the box.
        formHiddenAndUnconnected = !form->isVisible() && form->Comm == nullptr;
        // Marks both panels so that a tick can be recognised: it has to replace "old" with an
        // empty text and with "not connected...". The wait below runs events while the box is
        // still open.
        form->StatusPanels[0]->setText("old");
        form->StatusPanels[1]->setText("old");
        tickedMeanwhile =
            QTest::qWaitFor([&] { return form->StatusPanels[1]->text().isEmpty(); }, 3000) &&
            form->StatusPanels[0]->text() == "not connected...";
    });
    QCOMPARE(monitor.closer.seen.size(), 1);
    QCOMPARE(monitor.closer.seen[0].title, QStringLiteral("О программе..."));
    QVERIFY(formHiddenAndUnconnected);
    QVERIFY(tickedMeanwhile);
    // Checked after the box is gone: the port is opened in the later part of the same start.
    QVERIFY(monitor.form->IsConnected);
}

void TestWindow::probeListsPortsThatOpenAndOpensFirst() {
    SensorTerminal com2;
    SensorTerminal com5;
    Monitor monitor({{2, com2.SlavePath()}, {5, com5.SlavePath()}});
    TForm1& form = *monitor.form;
    QCOMPARE(monitor.closer.seen.size(), 1); // the about box only
    QCOMPARE(form.lcom->count(), 2);
    // Only numbers that open are listed, in rising order, so an entry's index says nothing about
    // its COM number.
    QCOMPARE(form.lcom->itemText(0), QStringLiteral("COM2"));
    QCOMPARE(form.lcom->itemText(1), QStringLiteral("COM5"));
    QCOMPARE(form.lcom->currentText(), QStringLiteral("COM2"));
    QVERIFY(form.IsConnected);
    QCOMPARE(form.txt1->toPlainText(), QString());

    // With polling off, the frame read below can only come from the button.
    form.mode->setChecked(false);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(com2.Receive(4), TankFillingRequest);
    // Waits 300 ms for a byte that must not come; COM5 is listed but must not receive the request.
    QCOMPARE(com5.Receive(1, 300ms), QByteArray());
}

void TestWindow::noPortShowsErrorAndStaysNotConnected() {
    // Starts as true, so the test also fails if no error box ever comes up.
    bool windowShownAtError = true;
    Monitor monitor({}, [&](QMessageBox& box) {
        // The about box passes through here too; the icon tells the error box from it.
        if (box.icon() == QMessageBox::Critical)
            windowShownAtError = box.parentWidget()->isVisible();
    });
    TForm1& form = *monitor.form;
    QVERIFY(!windowShownAtError);
    QCOMPARE(monitor.closer.seen.size(), 2);
    QCOMPARE(monitor.closer.seen[0].title, QStringLiteral("О программе..."));
    const SeenBox& error = monitor.closer.seen[1];
    QCOMPARE(error.title, QCoreApplication::applicationName());
    QCOMPARE(error.text, QStringLiteral("Ошибка открытия порта."));
    QCOMPARE(error.icon, QMessageBox::Critical);
    QCOMPARE(form.lcom->count(), 0);
    QCOMPARE(form.lcom->currentText(), QString());
    QVERIFY(!form.IsConnected);
    QCOMPARE(form.txt1->toPlainText(), QString());
    // The panel already reads this at start, so a tick is awaited to show that it stays so.
    QVERIFY(WaitForTick(form));
    QCOMPARE(form.StatusPanels[0]->text(), QStringLiteral("not connected..."));
}

// Ways in which the selector's text can change. The first three are the operator's and must reopen
// the port, the last is the program's and must not.
enum class PortChoice { PickAnother, PickShown, ArrowDown, SetByProgram };

void TestWindow::choosingPortReopens_data() {
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("openPort");
    QTest::addColumn<bool>("reopened");
    QTest::newRow("another entry picked") << int(PortChoice::PickAnother) << 5 << true;
    QTest::newRow("the entry shown picked again") << int(PortChoice::PickShown) << 2 << true;
    QTest::newRow("arrow key to the next entry") << int(PortChoice::ArrowDown) << 5 << true;
    // The text then reads COM5 while COM2 stays open, which is why the row expects the request at
    // port 2.
    QTest::newRow("text set by the program") << int(PortChoice::SetByProgram) << 2 << false;
}

void TestWindow::choosingPortReopens() {
    QFETCH(int, choice);
    QFETCH(int, openPort);
    QFETCH(bool, reopened);

    SensorTerminal com2;
    SensorTerminal com5;
    Monitor monitor({{2, com2.SlavePath()}, {5, com5.SlavePath()}});
    TForm1& form = *monitor.form;
    form.mode->setChecked(false);
    // Serves as a marker: a reopen empties the log. That makes it visible even when the same port
    // is opened again and nothing else differs.
    form.AppendLogEntry("before");

    switch (PortChoice(choice)) {
    case PortChoice::PickAnother:
        PickFromList(*form.lcom, 1);
        break;
    case PortChoice::PickShown:
        PickFromList(*form.lcom, 0);
        break;
    case PortChoice::ArrowDown:
        QTest::keyClick(form.lcom, Qt::Key_Down);
        break;
    case PortChoice::SetByProgram:
        form.lcom->setEditText("COM5");
        break;
    }
    QVERIFY(form.IsConnected);
    QCOMPARE(form.txt1->toPlainText().isEmpty(), reopened);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    // Both ends are checked, so a request that reached the right port and also the previous one
    // would be noticed.
    SensorTerminal& open = openPort == 2 ? com2 : com5;
    SensorTerminal& closed = openPort == 2 ? com5 : com2;
    QCOMPARE(open.Receive(4), TankFillingRequest);
    QCOMPARE(closed.Receive(1, 300ms), QByteArray());
    QCOMPARE(monitor.closer.seen.size(), 1);
}

void TestWindow::pickingMissingPortDisconnects() {
    SensorTerminal com2;
    SensorTerminal com5;
    Monitor monitor({{2, com2.SlavePath()}, {5, com5.SlavePath()}});
    TForm1& form = *monitor.form;
    form.mode->setChecked(false);
    form.AppendLogEntry("before");

    // Pulled after the probe has listed it, so the entry is still there to pick but can no longer
    // be opened.
    com5.Unplug();
    PickFromList(*form.lcom, 1);
    QCOMPARE(monitor.closer.seen.size(), 2);
    QCOMPARE(monitor.closer.seen[1].text, QStringLiteral("Ошибка открытия порта."));
    QVERIFY(!form.IsConnected);
    // The log is emptied although the open failed, so the old port's entries do not stay beside a
    // port that is not connected.
    QCOMPARE(form.txt1->toPlainText(), QString());
    // Pressed while nothing is open. COM2, the port before the failed pick, must receive nothing
    // from it, as the last check shows.
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QVERIFY(WaitForTick(form));
    QCOMPARE(form.StatusPanels[0]->text(), QStringLiteral("not connected..."));
    QCOMPARE(com2.Receive(1, 300ms), QByteArray());
}

void TestWindow::typingReopensOnEveryEdit() {
    SensorTerminal com2;
    SensorTerminal com5;
    Monitor monitor({{2, com2.SlavePath()}, {5, com5.SlavePath()}});
    TForm1& form = *monitor.form;
    form.mode->setChecked(false);

    QLineEdit* text = form.lcom->lineEdit();
    text->selectAll();
    QTest::keyClick(text, Qt::Key_Backspace); // "" fails
    QTest::keyClicks(text, "COM5");           // "C", "CO", "COM" fail, "COM5" opens
    QStringList errors;
    // Skips the start's about box. Four failures are due, for the texts "", "C", "CO" and "COM";
    // the fifth edit gives a name that opens and adds no box.
    for (const SeenBox& box : monitor.closer.seen.mid(1))
        errors << box.text;
    QCOMPARE(errors, QStringList(4, QStringLiteral("Ошибка открытия порта.")));
    QVERIFY(form.IsConnected);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(com5.Receive(4), TankFillingRequest);
    QCOMPARE(com2.Receive(1, 300ms), QByteArray());
}

void TestWindow::enterAfterTypingDoesNotReopen_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter);
    QTest::newRow("Tab, leaving the field") << int(Qt::Key_Tab);
}

// Typing a listed name opens it; finishing the edit then makes the selector pick that entry, which
// must not close and reopen the port once more (the log stays, the next pick still reopens).
void TestWindow::enterAfterTypingDoesNotReopen() {
    QFETCH(int, key);
    SensorTerminal com2;
    SensorTerminal com5;
    Monitor monitor({{2, com2.SlavePath()}, {5, com5.SlavePath()}});
    TForm1& form = *monitor.form;
    form.mode->setChecked(false);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.lcom->setFocus();

    // The keys must go where the operator's would, to whatever widget got the focus when the
    // selector was given it.
    QWidget* typedInto = QApplication::focusWidget();
    QVERIFY(typedInto != nullptr);
    form.lcom->setEditText("COM"); // the program's change: no reopen, no error box
    // One typed key completes "COM5", so a single open is due and no box for half-typed names.
    QTest::keyClick(typedInto, Qt::Key_5);
    QCOMPARE(monitor.closer.seen.size(), 1);
    QVERIFY(form.IsConnected);
    form.AppendLogEntry("kept");
    QTest::keyClick(typedInto, Qt::Key(key));
    // The index moves from 0 to 1, which proves that the key did make the selector pick the entry.
    // Without that, the surviving "kept" would show nothing.
    QCOMPARE(form.lcom->currentIndex(), 1);
    QCOMPARE(LogLines(form), QStringList({"kept", ""}));
    QCOMPARE(form.lcom->currentText(), QStringLiteral("COM5"));

    // Whatever suppresses the second open must apply to that one finish of the edit alone; the
    // next real pick has to empty the log again.
    PickFromList(*form.lcom, 1); // a pick of the entry shown still reopens
    QCOMPARE(form.txt1->toPlainText(), QString());
    QVERIFY(form.IsConnected);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QCOMPARE(com5.Receive(4), TankFillingRequest);
}

void TestWindow::hangUpDisconnects() {
    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}});
    TForm1& form = *monitor.form;
    QVERIFY(form.IsConnected);
    QVERIFY(WaitForTick(form));
    QCOMPARE(form.StatusPanels[0]->text(), QStringLiteral("connected!"));

    sensor.Unplug();
    QTRY_VERIFY_WITH_TIMEOUT(!form.IsConnected, 3000);
    QVERIFY(WaitForTick(form));
    QCOMPARE(form.StatusPanels[0]->text(), QStringLiteral("not connected..."));
    QVERIFY(!form.Comm->WriteData("x", 1)); // the port was closed, not just forgotten

    // The same COM number now leads to another device, so the pick has to look the name up anew.
    SensorTerminal pluggedBackIn;
    QVERIFY(monitor.portMap.Map(1, pluggedBackIn.SlavePath()));
    PickFromList(*form.lcom, 0); // the same port as before
    QVERIFY(form.IsConnected);
}

// The two ways to lose the line: the device stays and output is blocked, or the device disappears
// and the COM name later leads to another one.
enum class Loss { Stalled, Replugged };

void TestWindow::backAfterLostLine_data() {
    QTest::addColumn<int>("loss");
    // Output held: the write times out, the device stays where it was.
    QTest::newRow("line stalled, same device") << int(Loss::Stalled);
    // The adapter comes back as another device; the port map's link now leads there.
    QTest::newRow("unplugged, back under a new device path") << int(Loss::Replugged);
}

// A lost line comes back at a tick by itself: no error box, the log kept, polling going on.
void TestWindow::backAfterLostLine() {
    QFETCH(int, loss);
    SensorTerminal sensor;
    SensorTerminal replugged; // made now, so that its device path differs from the sensor's
    Monitor monitor({{1, sensor.SlavePath()}});
    TForm1& form = *monitor.form;
    QVERIFY(form.IsConnected);
    QVERIFY(form.mode->isChecked());
    form.AppendLogEntry("kept");

    // The terminal at which the form is expected afterwards; the checks at the end are the same
    // for both kinds of loss.
    SensorTerminal* back = &sensor;
    if (Loss(loss) == Loss::Stalled) {
        // TCOOFF suspends output on the terminal, so the form's next polling request cannot be
        // written. TCOON releases it again once the loss has been noticed.
        QCOMPARE(::tcflow(sensor.SlaveDescriptor(), TCOOFF), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!form.IsConnected, 5000); // the tick's request timed out
        QCOMPARE(::tcflow(sensor.SlaveDescriptor(), TCOON), 0);
    } else {
        sensor.Unplug();
        QTRY_VERIFY_WITH_TIMEOUT(!form.IsConnected, 5000);
        QVERIFY(WaitForTick(form)); // tries the port, which is missing
        QVERIFY(!form.IsConnected);
        QCOMPARE(form.StatusPanels[0]->text(), QStringLiteral("not connected..."));
        QVERIFY(monitor.portMap.Map(1, replugged.SlavePath()));
        back = &replugged;
    }
    QTRY_VERIFY_WITH_TIMEOUT(form.IsConnected, 5000);
    // Read at once, without waiting for another tick: the panel has to change in the same tick
    // that reopened the port.
    QCOMPARE(form.StatusPanels[0]->text(), QStringLiteral("connected!"));
    QCOMPARE(monitor.closer.seen.size(), 1); // the about box only
    QCOMPARE(form.lcom->currentText(), QStringLiteral("COM1"));

    QCOMPARE(back->Receive(4), TankFillingRequest);
    QVERIFY(back->Send(FillingAnswer));
    const QStringList answer = ExpectedLogLines(FillingAnswer);
    // "kept" alone gives two strings and the whole answer brings the log to eight, against seven
    // in "answer", so the wait ends only when all its lines are there.
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).size() > answer.size(), 3000);
    QCOMPARE(LogLines(form), QStringList{"kept"} + answer);
}

// Three ways to be without a port where no retry is due. In the second, a failed pick comes after
// a real loss and must cancel the retry of the lost port.
enum class NoRetry { FailedPick, FailedPickAfterLoss, NothingFoundAtStart };

void TestWindow::noRetryWithoutLoss_data() {
    QTest::addColumn<int>("scenario");
    QTest::newRow("a pick that failed") << int(NoRetry::FailedPick);
    QTest::newRow("a pick that failed after a lost line") << int(NoRetry::FailedPickAfterLoss);
    QTest::newRow("no port found at start") << int(NoRetry::NothingFoundAtStart);
}

// Only the port of a lost line is tried again: one that failed to open, or that nobody chose,
// stays closed when it comes up later.
void TestWindow::noRetryWithoutLoss() {
    QFETCH(int, scenario);
    SensorTerminal com2;
    SensorTerminal com5;
    SensorTerminal comingUp;
    const bool atStart = NoRetry(scenario) == NoRetry::NothingFoundAtStart;
    Monitor monitor(atStart ? QMap<int, QString>{}
                            : QMap<int, QString>{{2, com2.SlavePath()}, {5, com5.SlavePath()}});
    TForm1& form = *monitor.form;
    if (!atStart) {
        QVERIFY(form.IsConnected);
        if (NoRetry(scenario) == NoRetry::FailedPickAfterLoss) {
            // Loses the open port first, so a retry of COM2 is pending when the pick below fails.
            com2.Unplug();
            QTRY_VERIFY_WITH_TIMEOUT(!form.IsConnected, 5000);
        }
        com5.Unplug();
        PickFromList(*form.lcom, 1);
    }
    // Two boxes in each scenario, by different routes: the second comes from the start when no
    // port is found, and from the failed pick otherwise.
    QCOMPARE(monitor.closer.seen.size(), 2); // the about box, the failed open's box
    QVERIFY(!form.IsConnected);

    // Makes each number that could be tried openable: 1, which was never there, 2, which was lost
    // or replaced, and 5, which failed. If the form stays closed now, it is because it tries none
    // of them.
    for (const int number : {1, 2, 5})
        QVERIFY(monitor.portMap.Map(number, comingUp.SlavePath()));
    // A lost line is retried at a tick, so two ticks are let pass before the port counts as left
    // alone.
    QVERIFY(WaitForTick(form));
    QVERIFY(WaitForTick(form));
    QVERIFY(!form.IsConnected);
    QCOMPARE(form.StatusPanels[0]->text(), QStringLiteral("not connected..."));
    QCOMPARE(monitor.closer.seen.size(), 2);
    QCOMPARE(comingUp.Receive(1, 300ms), QByteArray());
}

void TestWindow::enablingRuleFollowsSelection_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("enabled");
    for (int index = 0; index < 7; ++index)
        QTest::addRow("entry %d", index) << index << (index == 3);
}

void TestWindow::enablingRuleFollowsSelection() {
    QFETCH(int, index);
    QFETCH(bool, enabled);
    Monitor monitor;
    TForm1& form = *monitor.form;
    // Goes first to an entry with the opposite result, so that the boxes have to switch: for entry
    // 3 from disabled to enabled, for the others from enabled to disabled.
    form.command->setCurrentIndex(index == 3 ? 0 : 3);
    form.command->setCurrentIndex(index);
    for (QCheckBox* box : form.ch)
        QCOMPARE(box->isEnabled(), enabled);
}

void TestWindow::disabledBoxesKeepTheirTicks() {
    Monitor monitor;
    TForm1& form = *monitor.form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.command->setCurrentIndex(3);
    QTest::mouseClick(form.ch[0], Qt::LeftButton);
    QTest::mouseClick(form.ch[24], Qt::LeftButton);
    QVERIFY(form.ch[0]->isChecked() && form.ch[24]->isChecked());

    form.command->setCurrentIndex(1);
    QVERIFY(!form.ch[0]->isEnabled());
    // Clicks on disabled boxes must do nothing: box 0 keeps its tick and box 5 does not gain one.
    QTest::mouseClick(form.ch[0], Qt::LeftButton);
    QTest::mouseClick(form.ch[5], Qt::LeftButton);
    QVERIFY(form.ch[0]->isChecked() && form.ch[24]->isChecked());
    QVERIFY(!form.ch[5]->isChecked());

    form.command->setCurrentIndex(3);
    QVERIFY(form.ch[0]->isEnabled());
    QVERIFY(form.ch[0]->isChecked() && form.ch[24]->isChecked());
}

void TestWindow::enablingRuleRunsOnEveryEdit() {
    Monitor monitor;
    TForm1& form = *monitor.form;
    form.command->setCurrentIndex(3);
    QTest::keyClick(form.command->lineEdit(), Qt::Key_End); // erase from the end of the text
    for (const int edited : {0, 7, 24}) {
        // Disabled by hand so that the rule's run can be seen: only the rule enables it again. The
        // first, a middle and the last box are tried, one per keystroke.
        form.ch[std::size_t(edited)]->setEnabled(false);
        QTest::keyClick(form.command->lineEdit(), Qt::Key_Backspace);
        // The text no longer matches an entry after the first Backspace, yet the index stays at 3,
        // and the rule has to go by the index.
        QCOMPARE(form.command->currentIndex(), 3);
        QVERIFY(form.ch[std::size_t(edited)]->isEnabled());
    }
}

void TestWindow::tick_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("polling");
    QTest::addColumn<QString>("panel0");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("connected, polling") << true << true << "connected!" << TankFillingRequest;
    QTest::newRow("connected, not polling") << true << false << "connected!" << QByteArray();
    QTest::newRow("not connected, polling") << false << true << "not connected..." << QByteArray();
    QTest::newRow("not connected, not polling")
        << false << false << "not connected..." << QByteArray();
}

void TestWindow::tick() {
    QFETCH(bool, connected);
    QFETCH(bool, polling);
    QFETCH(QString, panel0);
    QFETCH(QByteArray, sent);

    SensorTerminal sensor;
    // An empty path leaves COM1 leading nowhere, which gives the rows that are not connected.
    Monitor monitor({{1, connected ? sensor.SlavePath() : QString()}});
    TForm1& form = *monitor.form;
    QCOMPARE(form.IsConnected, connected);
    // Stopped while the panels are marked, so that no tick can come in between; starting it again
    // gives a full interval.
    form.Timer1->stop();
    form.mode->setChecked(polling);
    form.StatusPanels[0]->setText("old");
    form.StatusPanels[1]->setText("old");

    form.Timer1->start();
    QVERIFY(WaitForTick(form));
    // Stopped right after the first tick, otherwise a second request could arrive during the 500
    // ms below.
    form.Timer1->stop();
    QCOMPARE(form.StatusPanels[0]->text(), panel0);
    QCOMPARE(form.StatusPanels[1]->text(), QString());
    // Asks for one byte more than expected, so the call waits out its time and a second frame
    // would show. For the rows that send nothing it waits for one byte and must get none.
    QCOMPARE(sensor.Receive(sent.size() + 1, 500ms), sent);
}

void TestWindow::sendSendsExactlyOneFrame() {
    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}});
    TForm1& form = *monitor.form;
    form.mode->setChecked(false);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QVERIFY(WaitForTick(form)); // a tick without polling adds nothing
    // Five bytes are asked for where four are due, so any start of a second frame fails the
    // comparison.
    QCOMPARE(sensor.Receive(TankFillingRequest.size() + 1, 500ms), TankFillingRequest);
}

void TestWindow::sendReadsControls_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("addressKeepsFocus");
    QTest::addColumn<QByteArray>("sent");
    // Parameters count from 1 and boxes from 0, so boxes 0 and 24 go out as 01 and hex 19, which
    // is 25. The two numbers give the count byte 02, and the low half of 2F is the command's F.
    QTest::newRow("parameter list, boxes 0 and 24, address 7")
        << "7" << 3 << false << QByteArray::fromHex("B507022F011919");
    // 254 is the field's maximum and goes out as FE.
    QTest::newRow("settings, address 254")
        << "254" << 2 << false << QByteArray::fromHex("B5FE0022");
    QTest::newRow("address text emptied counts as 0")
        << "" << 1 << false << QByteArray::fromHex("B5000021");
    // The text as typed is read, not the value the field last accepted (9).
    QTest::newRow("address text emptied, field still focused, counts as 0")
        << "" << 1 << true << QByteArray::fromHex("B5000021");
    QTest::newRow("address 12 typed, field still focused")
        << "12" << 1 << true << QByteArray::fromHex("B50C0021");
}

void TestWindow::sendReadsControls() {
    QFETCH(QString, address);
    QFETCH(int, index);
    QFETCH(bool, addressKeepsFocus);
    QFETCH(QByteArray, sent);

    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}});
    TForm1& form = *monitor.form;
    form.Timer1->stop();
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // A value unlike any row's address, so that sending the last accepted number instead of the
    // typed text would show as 09.
    form.adr->setValue(9);
    form.adr->setFocus();
    auto* addressText = form.adr->findChild<QLineEdit*>();
    addressText->selectAll();
    QTest::keyClick(addressText, Qt::Key_Backspace);
    QTest::keyClicks(addressText, address);
    form.command->setCurrentIndex(3);
    // Ticked in every row, but only the parameter list may send them. The other rows show that
    // ticks left on disabled boxes do not get into their frames.
    form.ch[0]->setChecked(true);
    form.ch[24]->setChecked(true);
    form.command->setCurrentIndex(index);
    if (addressKeepsFocus) {
        // click() triggers the button without moving the focus, unlike the other branch, where the
        // address field has lost it before the request is built.
        form.Button1->click(); // pressed without taking the focus from the address
        QVERIFY(form.adr->hasFocus());
    } else {
        form.Button1->setFocus(); // pressing "send" takes the focus from the address
        QTest::mouseClick(form.Button1, Qt::LeftButton);
    }
    QCOMPARE(sensor.Receive(sent.size() + 1, 500ms), sent);
}

void TestWindow::answerLandsInLogTableAndStatus() {
    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}});
    TForm1& form = *monitor.form;
    form.Timer1->stop();

    QVERIFY(sensor.Send(FillingAnswer));
    const QStringList expected = ExpectedLogLines(FillingAnswer);
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(form), expected, 3000);
    QCOMPARE(expected.first(), QStringLiteral("B5 01 03 A5 32 00 1A 3A "));
    QCOMPARE(expected.size(), 7); // six entries, the last one empty, and the next line
    // A value reads as hex with the decimal number in brackets. The litres join two bytes, high
    // byte first, 00 1A as 001A (26); the check byte has no decimal.
    const QStringList rows{"B5 (181)", "1 (1)", "3 (3)", "5 (5)", "32 (50)", "001A (26)", "3A"};
    for (int row = 1; row <= 7; ++row)
        QCOMPARE(ValueCellText(form, row), rows[row - 1]);
    QCOMPARE(form.StatusPanels[1]->text(), QString());

    // A parameter-list answer with a wrong check byte; its parameter line ends in CR LF.
    const QByteArray parameters = QByteArray::fromHex("B50104AF0100123400");
    // Four data bytes, 01 00 12 34, after command F. The log and table must be filled even though
    // the check fails; panel 1 is what tells the operator.
    QVERIFY(sensor.Send(parameters));
    QTRY_COMPARE_WITH_TIMEOUT(form.StatusPanels[1]->text(), QStringLiteral("Ошибка CRC"), 3000);
    // The last string of the first answer is the empty line where the second answer starts, so it
    // is dropped before joining the two.
    QStringList both = expected.mid(0, expected.size() - 1) + ExpectedLogLines(parameters);
    QCOMPARE(LogLines(form), both);
    QVERIFY(!form.txt1->toPlainText().contains('\r'));
    QCOMPARE(ValueCellText(form, 4), QStringLiteral("F (15)"));
    QCOMPARE(ValueCellText(form, 5), QStringLiteral("32 (50)")); // kept from the filling answer
}

void TestWindow::deliveryQueuedBeforeReopenIsDropped() {
    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}});
    TForm1& form = *monitor.form;
    form.Timer1->stop();
    form.AppendLogEntry("before");
    QVERIFY(sensor.Send(FillingAnswer));
    // No events run meanwhile: the delivery waits in the window's queue.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Sleeps instead of using a Qt wait, because a Qt wait would run events and hand the delivery
    // to the form before the reopen. The bytes can be counted meanwhile since they are queued
    // without this thread's event loop.
    while (form.Comm->QueuedDeliveryBytes() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    QVERIFY(form.Comm->QueuedDeliveryBytes() > 0);

    // Called directly, with no events run in between, so the old delivery is still in the queue
    // when the port is closed and opened again.
    form.lcomChange(form.lcom);
    QVERIFY(form.IsConnected);
    QCOMPARE(form.txt1->toPlainText(), QString());
    // The old open's bytes are no answer of the new one: the log stays empty once they are gone.
    QTRY_COMPARE_WITH_TIMEOUT(form.Comm->QueuedDeliveryBytes(), std::size_t(0), 3000);
    // One more round of events, so that a log entry still waiting would be seen.
    QCoreApplication::processEvents();
    QCOMPARE(form.txt1->toPlainText(), QString());
}

void TestWindow::nextTickEmptiesPanel1() {
    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}});
    TForm1& form = *monitor.form;
    form.Timer1->stop();
    // With polling off the tick sends nothing, so the emptied panel cannot be due to a new answer.
    form.mode->setChecked(false);
    QVERIFY(sensor.Send(QByteArray::fromHex("B50100A1FF")));
    QTRY_COMPARE_WITH_TIMEOUT(form.StatusPanels[1]->text(), QStringLiteral("Ошибка CRC"), 3000);
    form.Timer1->start();
    QVERIFY(WaitForTick(form));
    QCOMPARE(form.StatusPanels[1]->text(), QString());
}

void TestWindow::silenceShown_data() {
    QTest::addColumn<bool>("polling");
    QTest::addColumn<bool>("pressSend");
    QTest::addColumn<QByteArray>("answer"); // after the slot's requests; empty: none
    QTest::addColumn<bool>("sendAfterAnswer");
    QTest::addColumn<QString>("panel1"); // at the next tick
    QTest::addColumn<QByteArray>("lateAnswer");
    QTest::addColumn<QString>("panel1Late");

    // Written only when a tick finds the latest request without a delivery; a form that sent
    // nothing must not show it.
    const QString silence = QStringLiteral("Нет ответа");
    const QByteArray wrongCheck = QByteArray::fromHex("B50100A1FF");
    QTest::newRow("polled, answered")
        << true << false << FillingAnswer << false << "" << QByteArray() << "";
    QTest::newRow("polled, silent")
        << true << false << QByteArray() << false << silence << FillingAnswer << "";
    // A measurement answer with a right check byte writes nothing into the panel itself.
    QTest::newRow("polled, silent, late answer that leaves the panel alone")
        << true << false << QByteArray() << false << silence
        << QByteArray::fromHex("B50102A1123436") << "";
    QTest::newRow("polled, silent, late answer with a wrong check")
        << true << false << QByteArray() << false << silence << wrongCheck << "Ошибка CRC";
    QTest::newRow("sent, silent") << false << true << QByteArray() << false << silence
                                  << QByteArray() << "";
    QTest::newRow("sent, answered")
        << false << true << FillingAnswer << false << "" << QByteArray() << "";
    QTest::newRow("polled and sent, one answer for both")
        << true << true << FillingAnswer << false << "" << QByteArray() << "";
    // The answer covers only requests made before it. The second press opens a new wait, and the
    // next tick has to report that one as silent.
    QTest::newRow("answered, then sent again, silent")
        << true << false << FillingAnswer << true << silence << QByteArray() << "";
    QTest::newRow("nothing sent") << false << false << QByteArray() << false << "" << QByteArray()
                                  << "";
}

// A slot whose latest request got no delivery says so at the next tick, until a delivery comes.
void TestWindow::silenceShown() {
    QFETCH(bool, polling);
    QFETCH(bool, pressSend);
    QFETCH(QByteArray, answer);
    QFETCH(bool, sendAfterAnswer);
    QFETCH(QString, panel1);
    QFETCH(QByteArray, lateAnswer);
    QFETCH(QString, panel1Late);

    SensorTerminal sensor;
    Monitor monitor({{1, sensor.SlavePath()}});
    TForm1& form = *monitor.form;
    form.Timer1->stop(); // ticks come only when the test says
    form.mode->setChecked(polling);
    (void)sensor.ReceiveAvailable(); // polled before the timer stopped

    // A failed comparison in here returns from the lambda only: the test is marked as failed, but
    // its remaining steps still run.
    const auto send = [&] {
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        QCOMPARE(sensor.Receive(TankFillingRequest.size()), TankFillingRequest);
    };
    // The first tick begins the slot and sends the request if polling is on; the second, further
    // down, judges whether a delivery has come since.
    form.Timer1Timer(form.Timer1);
    if (polling)
        QCOMPARE(sensor.Receive(TankFillingRequest.size()), TankFillingRequest);
    if (pressSend)
        send();
    if (!answer.isEmpty()) {
        QVERIFY(sensor.Send(answer));
        // Waits for the log to fill, because the next tick must not come before the form has
        // handled the answer.
        QTRY_VERIFY_WITH_TIMEOUT(!form.txt1->toPlainText().isEmpty(), 3000);
    }
    if (sendAfterAnswer)
        send();

    form.Timer1Timer(form.Timer1);
    QCOMPARE(form.StatusPanels[1]->text(), panel1);
    QCOMPARE(form.StatusPanels[0]->text(), QStringLiteral("connected!"));
    if (!lateAnswer.isEmpty()) {
        QVERIFY(sensor.Send(lateAnswer));
        // Any late delivery removes the silence text, even one that writes nothing into the panel;
        // one with a wrong check byte puts its error there.
        QTRY_COMPARE_WITH_TIMEOUT(form.StatusPanels[1]->text(), panel1Late, 3000);
    }
}

void TestWindow::fullStopRule_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ends in a letter") << "Ошибка открытия порта"
                                      << "Ошибка открытия порта.";
    QTest::newRow("ends in a blank") << "Неверный указатель. "
                                     << "Неверный указатель. ";
    QTest::newRow("ends in a full stop") << "Stream write error."
                                         << "Stream write error.";
    QTest::newRow("ends in a digit") << "COM5"
                                     << "COM5.";
    // The rows lie on both sides of the full stop in character order. The slash is hex 2F, one
    // above the stop's 2E, and gets a stop added; the comma at 2C and the blank at 20 lie below
    // and are left alone.
    QTest::newRow("ends in a slash, just above") << "/dev/"
                                                 << "/dev/.";
    QTest::newRow("ends in a comma, just below") << "a,"
                                                 << "a,";
    // There is no last character to look at, and an empty message must stay empty instead of
    // becoming a lone full stop.
    QTest::newRow("empty") << ""
                           << "";
}

void TestWindow::fullStopRule() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(WithFullStop(message), shown);
}

void TestWindow::errorBoxShowsMessageUnderApplicationTitle() {
    QWidget owner;
    ModalBoxCloser closer;
    // Returns only once the box is closed, which the closer does; it must therefore exist before
    // this call.
    ShowErrorBox(&owner, "Ошибка открытия порта");
    QCOMPARE(closer.seen.size(), 1);
    // The executable's file name. errorBoxTitleIgnoresTheNameStartedBy relies on this literal when
    // it runs this test in a second process.
    QCOMPARE(closer.seen[0].title, QStringLiteral("tst_window"));
    QCOMPARE(closer.seen[0].text, QStringLiteral("Ошибка открытия порта."));
    QCOMPARE(closer.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(closer.seen[0].buttons, QMessageBox::Ok);
    QCOMPARE(closer.seen[0].owner.data(), &owner);
}

void TestWindow::aboutBox() {
    QWidget owner;
    ModalBoxCloser closer;
    ShowAboutBox(&owner);
    QCOMPARE(closer.seen.size(), 1);
    QCOMPARE(closer.seen[0].title, QStringLiteral("О программе..."));
    QCOMPARE(closer.seen[0].text, QStringLiteral("Тестовый монитор датчика уровня жидкости Orvale\n"
                                                 "Автор: разработчики orvale-monitor\n") +
                                      QString::fromLatin1(WebAddress));
    QCOMPARE(closer.seen[0].icon, QMessageBox::NoIcon);
    QCOMPARE(closer.seen[0].buttons, QMessageBox::Ok);
    QCOMPARE(closer.seen[0].owner.data(), &owner);
}

// Started through a link of another name, the program's name in the toolkit follows the link;
// the box's title stays the executable's file name.
void TestWindow::errorBoxTitleIgnoresTheNameStartedBy() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString link = folder.filePath("another-name");
    QVERIFY(QFile::link(QCoreApplication::applicationFilePath(), link));
    QProcess renamed;
    renamed.setProcessChannelMode(QProcess::MergedChannels);
    // Runs just that one test in the child. Its comparison with "tst_window" fails if the title
    // follows the link's name, so exit code 0 is the proof.
    renamed.start(link, {"errorBoxShowsMessageUnderApplicationTitle"});
    QVERIFY(renamed.waitForFinished(60000));
    // The exit kind is checked as well, because a crashed child has no meaningful exit code. With
    // both channels merged, the child's own report becomes the failure text.
    QVERIFY2(renamed.exitStatus() == QProcess::NormalExit && renamed.exitCode() == 0,
             renamed.readAll().constData());
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
