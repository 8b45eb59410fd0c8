/*
 * Checks the frames that request data from the sensor and the length rule by which the receiving
 * side cuts them. FormRequest builds a frame from a command code, an address and the ticked
 * parameters, or returns nothing for a code it does not send. RequestLength sees just the command
 * byte and the data count, and one test feeds it those two bytes from formed frames, so both must
 * agree on the layout: start, address, count, command, and for a parameter list also the numbers
 * and a check byte.
 */
#include "protocol/RequestFrame.h"

#include <QTest>

using namespace orvale;

namespace {

// Boxes count from 0 but the frame carries numbers from 1, so boxes 0, 2 and 9 become 01 03 0A.
// The braces clear the array first. A box must lie inside it, because the index operator does not
// check.
ParameterTicks Ticks(std::initializer_list<int> boxes) {
    ParameterTicks ticked{};
    for (const int box : boxes)
        ticked[static_cast<std::size_t>(box)] = true;
    return ticked;
}

ParameterTicks AllTicked() {
    ParameterTicks ticked;
    ticked.fill(true);
    return ticked;
}

// The count 0x19 is 25, and the closing check byte is the bitwise OR of the numbers 1 to 25, which
// together set the five low bits: 0x1F.
QByteArray AllParametersFrame() {
    QByteArray frame = QByteArray::fromHex("B501192F");
    for (char number = 1; number <= 25; ++number)
        frame.append(number);
    frame.append(char(0x1F));
    return frame;
}

} // namespace

class TestRequestFrame : public QObject {
    Q_OBJECT

private slots:
    void formsFrame_data();
    void formsFrame();
    void sendsNothingForUnsentCommands_data();
    void sendsNothingForUnsentCommands();
    void requestLengthAgreesWithTheFormer_data();
    void requestLengthAgreesWithTheFormer();
    void requestLengthRefuses_data();
    void requestLengthRefuses();
};

void TestRequestFrame::formsFrame_data() {
    QTest::addColumn<std::uint8_t>("code");
    QTest::addColumn<int>("address");
    QTest::addColumn<ParameterTicks>("ticked");
    QTest::addColumn<QByteArray>("expected");

    const ParameterTicks none{};
    const std::uint8_t Filling = CommandCode::TankFilling;
    const std::uint8_t Measurement = CommandCode::MeasurementData;
    const std::uint8_t Settings = CommandCode::Settings;
    const std::uint8_t Parameters = CommandCode::ParameterList;
    // The command byte holds the code in its low five bits plus 0x20, so code 5 is sent as 0x25.
    // Such a request ends after four bytes, without a check byte.
    QTest::newRow("filling, address 3") << Filling << 3 << none << QByteArray::fromHex("B5030025");
    QTest::newRow("measurement, address 0, zero bytes kept")
        << Measurement << 0 << none << QByteArray::fromHex("B5000021");
    QTest::newRow("settings, address 254")
        << Settings << 254 << none << QByteArray::fromHex("B5FE0022");
    QTest::newRow("address keeps its low byte")
        << Filling << 0x1FF << none << QByteArray::fromHex("B5FF0025");
    // A parameter list carries its check byte even with no numbers; the OR of nothing is 00, which
    // makes five bytes.
    QTest::newRow("parameter list, none ticked")
        << Parameters << 1 << none << QByteArray::fromHex("B501002F00");
    QTest::newRow("parameter list, some ticked")
        << Parameters << 1 << Ticks({0, 2, 9}) << QByteArray::fromHex("B501032F01030A0B");
    // Numbers go out in rising order, 0E 0F 19, and their OR is 1F.
    QTest::newRow("parameter list, numbers follow the box, not the order ticked")
        << Parameters << 1 << Ticks({24, 13, 14}) << QByteArray::fromHex("B501032F0E0F191F");
    QTest::newRow("parameter list, all ticked")
        << Parameters << 1 << AllTicked() << AllParametersFrame();
    QTest::newRow("boxes ignored for filling")
        << Filling << 1 << AllTicked() << QByteArray::fromHex("B5010025");
    QTest::newRow("boxes ignored for measurement")
        << Measurement << 1 << Ticks({0}) << QByteArray::fromHex("B5010021");
}

void TestRequestFrame::formsFrame() {
    QFETCH(std::uint8_t, code);
    QFETCH(int, address);
    QFETCH(ParameterTicks, ticked);
    QFETCH(QByteArray, expected);

    const auto frame = FormRequest(code, address, ticked);
    // A failed QVERIFY leaves the slot, so an empty result is not dereferenced below.
    QVERIFY(frame.has_value());
    const QByteArray actual(reinterpret_cast<const char*>(frame->data()),
                            static_cast<qsizetype>(frame->size()));
    QCOMPARE(actual.toHex(' '), expected.toHex(' '));
}

void TestRequestFrame::sendsNothingForUnsentCommands_data() {
    QTest::addColumn<std::uint8_t>("code");

    QTest::newRow("parameter write") << CommandCode::ParameterWrite;
    QTest::newRow("table read") << CommandCode::TableRead;
    QTest::newRow("table write") << CommandCode::TableWrite;
    QTest::newRow("a code no command uses") << std::uint8_t(0x03);
    // The low five bits of 0x25 are the filling code, so masking the argument would wrongly accept
    // it.
    QTest::newRow("a command byte, not a code") << std::uint8_t(0x25);
}

void TestRequestFrame::sendsNothingForUnsentCommands() {
    QFETCH(std::uint8_t, code);
    // With every box ticked, a refusal cannot be put down to an empty parameter list.
    QVERIFY(!FormRequest(code, 1, AllTicked()).has_value());
}

// The reader of requests on the sensor's side must cut exactly the frames the former makes.
void TestRequestFrame::requestLengthAgreesWithTheFormer_data() {
    QTest::addColumn<std::uint8_t>("code");
    QTest::addColumn<ParameterTicks>("ticked");

    // Ticks must not lengthen a filling request: its count stays 0 and its length 4.
    QTest::newRow("filling") << CommandCode::TankFilling << AllTicked();
    QTest::newRow("measurement") << CommandCode::MeasurementData << ParameterTicks{};
    QTest::newRow("settings") << CommandCode::Settings << ParameterTicks{};
    QTest::newRow("parameter list, none ticked") << CommandCode::ParameterList << ParameterTicks{};
    QTest::newRow("parameter list, some ticked") << CommandCode::ParameterList << Ticks({0, 2, 9});
    QTest::newRow("parameter list, all ticked") << CommandCode::ParameterList << AllTicked();
}

void TestRequestFrame::requestLengthAgreesWithTheFormer() {
    QFETCH(std::uint8_t, code);
    QFETCH(ParameterTicks, ticked);

    const auto frame = FormRequest(code, 1, ticked);
    QVERIFY(frame.has_value());
    QCOMPARE(RequestLength((*frame)[CommandOffset], (*frame)[DataCountOffset]), frame->size());
}

// A length of 0 means that the two bytes start no valid request. The first row differs from a
// filling request by bit 0x80 alone.
void TestRequestFrame::requestLengthRefuses_data() {
    QTest::addColumn<std::uint8_t>("commandByte");
    QTest::addColumn<std::uint8_t>("dataCount");

    QTest::newRow("an answer: direction bit set") << std::uint8_t(0xA5) << std::uint8_t(0);
    QTest::newRow("filling with data") << std::uint8_t(0x25) << std::uint8_t(1);
    // There are 25 parameters, so 26 is the first count to be refused.
    QTest::newRow("more parameters than there are") << std::uint8_t(0x2F) << std::uint8_t(26);
    QTest::newRow("parameter write") << std::uint8_t(0x31) << std::uint8_t(0);
    QTest::newRow("table read") << std::uint8_t(0x2A) << std::uint8_t(0);
    QTest::newRow("a code no command uses") << std::uint8_t(0x23) << std::uint8_t(0);
}

void TestRequestFrame::requestLengthRefuses() {
    QFETCH(std::uint8_t, commandByte);
    QFETCH(std::uint8_t, dataCount);
    QCOMPARE(RequestLength(commandByte, dataCount), std::size_t(0));
}

QTEST_APPLESS_MAIN(TestRequestFrame)
#include "tst_requestframe.moc"
