#include "RequestFrame.h"

#include <QTest>

using namespace orvale;

namespace {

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
};

void TestRequestFrame::formsFrame_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("address");
    QTest::addColumn<ParameterTicks>("ticked");
    QTest::addColumn<QByteArray>("expected");

    const ParameterTicks none{};
    QTest::newRow("filling, address 3") << 0 << 3 << none << QByteArray::fromHex("B5030025");
    QTest::newRow("measurement, address 0, zero bytes kept")
        << 1 << 0 << none << QByteArray::fromHex("B5000021");
    QTest::newRow("settings, address 254") << 2 << 254 << none << QByteArray::fromHex("B5FE0022");
    QTest::newRow("no entry selected sends filling")
        << -1 << 7 << none << QByteArray::fromHex("B5070025");
    QTest::newRow("address keeps its low byte")
        << 0 << 0x1FF << none << QByteArray::fromHex("B5FF0025");
    QTest::newRow("parameter list, none ticked")
        << 3 << 1 << none << QByteArray::fromHex("B501002F00");
    QTest::newRow("parameter list, some ticked")
        << 3 << 1 << Ticks({0, 2, 9}) << QByteArray::fromHex("B501032F01030A0B");
    QTest::newRow("parameter list, numbers follow the box, not the order ticked")
        << 3 << 1 << Ticks({24, 13, 14}) << QByteArray::fromHex("B501032F0E0F191F");
    QTest::newRow("parameter list, all ticked") << 3 << 1 << AllTicked() << AllParametersFrame();
    QTest::newRow("boxes ignored for filling")
        << 0 << 1 << AllTicked() << QByteArray::fromHex("B5010025");
    QTest::newRow("boxes ignored for measurement")
        << 1 << 1 << Ticks({0}) << QByteArray::fromHex("B5010021");
    QTest::newRow("boxes ignored with no entry selected")
        << -1 << 1 << AllTicked() << QByteArray::fromHex("B5010025");
}

void TestRequestFrame::formsFrame() {
    QFETCH(int, index);
    QFETCH(int, address);
    QFETCH(ParameterTicks, ticked);
    QFETCH(QByteArray, expected);

    const auto frame = FormRequest(index, address, ticked);
    QVERIFY(frame.has_value());
    const QByteArray actual(reinterpret_cast<const char*>(frame->data()),
                            static_cast<qsizetype>(frame->size()));
    QCOMPARE(actual.toHex(' '), expected.toHex(' '));
}

void TestRequestFrame::sendsNothingForUnsentCommands_data() {
    QTest::addColumn<int>("index");

    QTest::newRow("parameter write") << 4;
    QTest::newRow("table read") << 5;
    QTest::newRow("table write") << 6;
    QTest::newRow("index past the table") << 7;
    QTest::newRow("index below -1") << -2;
}

void TestRequestFrame::sendsNothingForUnsentCommands() {
    QFETCH(int, index);
    QVERIFY(!FormRequest(index, 1, AllTicked()).has_value());
}

QTEST_APPLESS_MAIN(TestRequestFrame)
#include "tst_requestframe.moc"
