/*
 * Pins down the results of the bit and hex helpers for ordinary, boundary and malformed input,
 * where a bad argument must give a fixed result instead of an error. A slot ending in _data fills
 * a table with typed columns, and QTest runs the slot of the same name without that ending once
 * per row, where QFETCH reads the columns back by name. The tests share no state, so their order
 * does not matter.
 */
#include "protocol/BitFunctions.h"
#include "protocol/HexForms.h"

#include <QTest>

// QTest finds tests through the meta-object, so a new one must be declared under private slots,
// and its table slot must carry the same name plus _data.
class TestBitFunctions : public QObject {
    Q_OBJECT

private slots:
    void setFlagBit_data();
    void setFlagBit();
    void testFlagBit_data();
    void testFlagBit();
    void extractBits_data();
    void extractBits();
    void hexTextToInt64_data();
    void hexTextToInt64();
    void hexForms_data();
    void hexForms();
    void shortHex_data();
    void shortHex();
};

// The sign of the flag decides: above zero sets the bit, zero or below clears it. Bits count from
// 0 at the low end, so setting bit 5 adds 0x20 and turns 0x0005 into 0x0025.
void TestBitFunctions::setFlagBit_data() {
    QTest::addColumn<quint16>("value");
    QTest::addColumn<quint8>("bit");
    QTest::addColumn<qint32>("flag");
    QTest::addColumn<quint16>("expected");

    QTest::newRow("set bit 5") << quint16(0x0005) << quint8(5) << 1 << quint16(0x0025);
    QTest::newRow("clear bit 7") << quint16(0x00A5) << quint8(7) << 0 << quint16(0x0025);
    QTest::newRow("clear a clear bit") << quint16(0x0025) << quint8(6) << 0 << quint16(0x0025);
    // Minus one is nonzero yet clears: 0xFFFF without bit 15 is 0x7FFF. A plain truth test on the
    // flag would fail here.
    QTest::newRow("negative flag clears") << quint16(0xFFFF) << quint8(15) << -1 << quint16(0x7FFF);
    QTest::newRow("large flag sets") << quint16(0x0000) << quint8(15) << 1000 << quint16(0x8000);
    QTest::newRow("most negative flag clears")
        << quint16(0x0001) << quint8(0) << std::numeric_limits<qint32>::min() << quint16(0);
    // The value has bits 0 to 15, so a higher bit number must leave it unchanged for either flag.
    QTest::newRow("bit 16 set is ignored") << quint16(0x1234) << quint8(16) << 1 << quint16(0x1234);
    QTest::newRow("bit 16 clear is ignored")
        << quint16(0x1234) << quint8(16) << 0 << quint16(0x1234);
    QTest::newRow("bit 31 is ignored") << quint16(0xFFFF) << quint8(31) << 0 << quint16(0xFFFF);
}

void TestBitFunctions::setFlagBit() {
    QFETCH(quint16, value);
    QFETCH(quint8, bit);
    QFETCH(qint32, flag);
    QFETCH(quint16, expected);
    QCOMPARE(SetFlagBit(value, bit, flag), expected);
}

void TestBitFunctions::testFlagBit_data() {
    QTest::addColumn<quint32>("value");
    QTest::addColumn<quint8>("bit");
    QTest::addColumn<bool>("expected");

    // Entry i is bit i, lowest first, so the array reads 0xA5 (1010 0101) from right to left.
    const bool bitsOfA5[] = {true, false, true, false, false, true, false, true};
    for (quint8 bit = 0; bit < 8; ++bit)
        QTest::addRow("0xA5 bit %d", bit) << quint32(0xA5) << bit << bitsOfA5[bit];
    QTest::newRow("top bit set") << quint32(0x80000000) << quint8(31) << true;
    QTest::newRow("top bit clear") << quint32(0x7FFFFFFF) << quint8(31) << false;
    // Shifting a 32-bit value by 32 is undefined in C++, so this bit number has to be answered
    // without such a shift.
    QTest::newRow("bit beyond the word") << quint32(0xFFFFFFFF) << quint8(32) << false;
}

void TestBitFunctions::testFlagBit() {
    QFETCH(quint32, value);
    QFETCH(quint8, bit);
    QFETCH(bool, expected);
    QCOMPARE(TestFlagBit(value, bit), expected);
}

// Both ends of the range are inclusive, and the result is moved down to bit 0. 0xA5 splits into
// 101 and 00101, so both of its rows give 5.
void TestBitFunctions::extractBits_data() {
    QTest::addColumn<qint32>("from");
    QTest::addColumn<qint32>("to");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<quint32>("expected");

    QTest::newRow("five low bits") << 0 << 4 << quint32(0xA5) << quint32(5);
    QTest::newRow("top three of a byte") << 5 << 7 << quint32(0xA5) << quint32(5);
    QTest::newRow("single bit") << 3 << 3 << quint32(0x08) << quint32(1);
    QTest::newRow("single clear bit") << 2 << 2 << quint32(0x08) << quint32(0);
    QTest::newRow("reversed range") << 4 << 3 << quint32(0xFFFFFFFF) << quint32(0);
    QTest::newRow("whole word") << 0 << 31 << quint32(0xDEADBEEF) << quint32(0xDEADBEEF);
    QTest::newRow("bits 16 to 31") << 16 << 31 << quint32(0xDEADBEEF) << quint32(0xDEAD);
    // Positions outside the word count as zeros: bits 28 to 31 give 0xF and bits 32 to 40 add
    // nothing.
    QTest::newRow("range past bit 31") << 28 << 40 << quint32(0xF0000000) << quint32(0xF);
    // Bit 0 of the result stands for position -2, so the value moves up by two and 0x3 becomes
    // 0xC.
    QTest::newRow("range below bit 0") << -2 << 1 << quint32(0x3) << quint32(0xC);
}

void TestBitFunctions::extractBits() {
    QFETCH(qint32, from);
    QFETCH(qint32, to);
    QFETCH(quint32, value);
    QFETCH(quint32, expected);
    QCOMPARE(ExtractBits(from, to, value), expected);
}

// One trailing H of either case is dropped, and after that a character that is no hex digit makes
// the whole result 0, not the digits read so far. "HH" therefore fails on the H that is left.
void TestBitFunctions::hexTextToInt64_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("upper case") << QByteArray("1A") << qint64(26);
    QTest::newRow("lower case") << QByteArray("1a") << qint64(26);
    QTest::newRow("trailing H") << QByteArray("1AH") << qint64(26);
    QTest::newRow("trailing h") << QByteArray("1ah") << qint64(26);
    QTest::newRow("four digits") << QByteArray("FFFF") << qint64(65535);
    QTest::newRow("leading zeros") << QByteArray("0000FF") << qint64(255);
    QTest::newRow("lone H") << QByteArray("H") << qint64(0);
    QTest::newRow("only one H is removed") << QByteArray("HH") << qint64(0);
    QTest::newRow("H before the last H") << QByteArray("1HH") << qint64(0);
    QTest::newRow("empty") << QByteArray("") << qint64(0);
    QTest::newRow("0x prefix") << QByteArray("0x1A") << qint64(0);
    QTest::newRow("inner space") << QByteArray("12 34") << qint64(0);
    QTest::newRow("leading space") << QByteArray(" 12") << qint64(0);
    QTest::newRow("minus sign") << QByteArray("-1") << qint64(0);
    QTest::newRow("letter after F") << QByteArray("1G") << qint64(0);
    QTest::newRow("invalid last digit") << QByteArray("FFFFFFZ") << qint64(0);
    QTest::newRow("non-ASCII byte") << QByteArray("1\xC0") << qint64(0);
    // The explicit length keeps the bytes after the NUL. An octal escape ends after three digits,
    // so the 2 is a character of its own.
    QTest::newRow("embedded NUL") << QByteArray("1\0002", 3) << qint64(0);
    // Sixteen digits fill all 64 bits, so the top digit reaches the sign. A seventeenth pushes the
    // first one out without an error.
    QTest::newRow("sixteen F") << QByteArray(16, 'F') << qint64(-1);
    QTest::newRow("sixteen digits, top digit 8")
        << QByteArray("8000000000000000") << std::numeric_limits<qint64>::min();
    QTest::newRow("sixteen digits, positive")
        << QByteArray("7FFFFFFFFFFFFFFF") << std::numeric_limits<qint64>::max();
    QTest::newRow("seventeen digits shift out the first")
        << QByteArray("1" + QByteArray(16, '0')) << qint64(0);
    QTest::newRow("seventeen digits keep the last sixteen")
        << QByteArray("F0000000000000012") << qint64(0x12);
}

void TestBitFunctions::hexTextToInt64() {
    QFETCH(QByteArray, text);
    QFETCH(qint64, expected);
    QCOMPARE(HexTextToInt64(text.toStdString()), expected);
}

// The forms every program shows bytes in: one digit pair per byte, upper case, zero-filled.
void TestBitFunctions::hexForms_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("spaced");
    QTest::addColumn<QString>("dump");

    // The spaced form puts blanks between pairs, the dump puts one after every pair, so they
    // differ in the final blank.
    QTest::newRow("none") << QByteArray() << ""
                          << "";
    QTest::newRow("one byte below 0x10") << QByteArray::fromHex("05") << "05"
                                         << "05 ";
    QTest::newRow("zero and high bytes") << QByteArray::fromHex("B5000aFF") << "B5 00 0A FF"
                                         << "B5 00 0A FF ";
}

void TestBitFunctions::hexForms() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, spaced);
    QFETCH(QString, dump);

    const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                         std::size_t(bytes.size()));
    QCOMPARE(QString::fromStdString(orvale::SpacedHex(data)), spaced);
    QCOMPARE(QString::fromStdString(orvale::HexDump(data)), dump);
    // Calling front() on an empty span is undefined, hence the guard.
    if (!bytes.isEmpty())
        QCOMPARE(QString::fromStdString(orvale::TwoDigitHex(data.front())), spaced.left(2));
}

// Unlike the pair forms, this one drops leading zeros but keeps at least one digit: 5 gives "5",
// not "05".
void TestBitFunctions::shortHex_data() {
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("zero is one digit") << 0u << "0";
    QTest::newRow("no leading zero") << 0x05u << "5";
    QTest::newRow("a byte") << 0xB5u << "B5";
    QTest::newRow("inner zeros kept") << 0x10Au << "10A";
    QTest::newRow("largest") << 0xFFFFFFFFu << "FFFFFFFF";
}

void TestBitFunctions::shortHex() {
    QFETCH(quint32, value);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(orvale::ShortHex(value)), expected);
}

// The main function made here creates no application object. The .moc include after it is needed
// because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(TestBitFunctions)
#include "tst_bitfunctions.moc"
