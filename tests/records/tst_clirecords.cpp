/*
 * Checks how command-line values are parsed, what record an exchange turns into, how recordings
 * are read back and how records reach an output file or FIFO. Many tests are table-driven: a
 * `_data` slot fills rows, and Qt Test calls the slot of the same name once per row. `Answered`
 * and `Unanswered` build the exchange the record tests start from, so its time, port and litres
 * recur in the expected texts. Recordings are mostly produced by the formatting functions and then
 * read back, which holds writer and reader to each other. The tests hand no results on to one
 * another.
 */
#include "records/Record.h"
#include "records/RecordFormat.h"
#include "records/RecordOutput.h"
#include "records/Recording.h"
#include "session/RequestOptions.h"
#include "testing/FileHelpers.h"
#include "testing/Waiting.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <csignal>
#include <sys/stat.h>

using namespace orvale;

namespace {

// Builds an exchange with fixed request data and the answer that DecodeDelivery makes of the hex
// bytes. `address` keeps its default, which the text form prints as address 0, while the answer
// carries an address of its own. The expected lines and times further down are spelled out from
// these values, so a change here changes them too.
Exchange Answered(const char* hex) {
    const QByteArray bytes = QByteArray::fromHex(hex);
    Exchange exchange;
    // The offset of 3600 seconds is fixed, so the time prints as +01:00 whatever time zone the
    // machine running the test is in.
    exchange.sentAt = QDateTime(QDate(2026, 12, 15), QTime(9, 30, 1, 250), QTimeZone(3600));
    exchange.port = QStringLiteral("COM3");
    exchange.device = QStringLiteral("/dev/pts/7");
    exchange.command = QStringLiteral("filling");
    exchange.request = {0xB5, 0x00, 0x00, 0x25};
    exchange.answer = DecodeDelivery(
        {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())});
    // 36.25 has an exact binary form, so the test of `latency_ms` can compare for equality.
    exchange.latencyMs = 36.25;
    return exchange;
}

// Takes the whole exchange from Answered and drops just the answer. `latencyMs` still holds 36.25,
// which lets the tests show that the record leaves `latency_ms` empty because no answer came, not
// because the number was missing.
Exchange Unanswered() {
    Exchange exchange = Answered("");
    exchange.answer.reset();
    return exchange;
}

// Turns the ordered list of fields into a map for lookup by name. The map sorts its keys and keeps
// one value per name, so neither the order of the fields nor a repeated name can be seen through
// it; fieldNamesAreStable checks those.
QVariantMap Fields(const Exchange& exchange) {
    QVariantMap map;
    for (const Field& field : RecordFields(exchange))
        map[field.name] = field.value;
    return map;
}

// A record's line made `length` bytes long, its line break included: blanks inside a JSON
// object, else more text in the last field.
QByteArray Padded(QByteArray line, qsizetype length) {
    // `length` must be at least the line's present size, since nothing is ever cut off.
    const qsizetype missing = length - line.size();
    if (line.startsWith('{'))
        return line.insert(1, QByteArray(missing, ' '));
    // The filler goes in just before the line break: two bytes from the end for CRLF, else one. A
    // line without a break would get it before its last character, which is why callers holding a
    // chopped text line add "\n" first.
    return line.insert(line.size() - (line.endsWith("\r\n") ? 2 : 1), QByteArray(missing, 'x'));
}

// The file name has no suffix, so a reader has to tell the form from the content. A later call for
// the same folder uses the same path. A null string means the write failed, and callers test for
// that with isEmpty.
QString WriteRecording(const QTemporaryDir& folder, const QByteArray& content) {
    const QString path = folder.filePath(QStringLiteral("recording"));
    return WriteFile(path, content) ? path : QString();
}

} // namespace

// Qt Test finds the tests as private slots. Columns are fetched by name and type, so a QFETCH has
// to repeat the name and the exact type that its `_data` slot gave to addColumn, or the test
// aborts.
class TestCliRecords : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void durations_data();
    void durations();
    void durationLimitIsNamed_data();
    void durationLimitIsNamed();
    void badValues_data();
    void badValues();
    void parameters();
    void addressLists_data();
    void addressLists();
    void fieldNamesAreStable();
    void answerFields_data();
    void answerFields();
    void noAnswerLeavesDecodedFieldsEmpty();
    void lineEventsInEveryForm_data();
    void lineEventsInEveryForm();
    void jsonLineIsOneObjectInFieldOrder();
    void csvQuotesAsRfc4180_data();
    void csvQuotesAsRfc4180();
    void textLineSaysWhatWentWrong_data();
    void textLineSaysWhatWentWrong();
    void readsRecordings_data();
    void readsRecordings();
    void recordsReadBackWhole_data();
    void recordsReadBackWhole();
    void handsRecordsInTheFilesOrder_data();
    void handsRecordsInTheFilesOrder();
    void handsEachRecordOfAFifoAsItComes_data();
    void handsEachRecordOfAFifoAsItComes();
    void readsAWholeRecordingFromAFifo_data();
    void readsAWholeRecordingFromAFifo();
    void endlessLineIsAnError();
    void outIsRefusedBeforeAnythingIsWritten_data();
    void outIsRefusedBeforeAnythingIsWritten();
    void outIsCreatedOnlyWithTheFirstRecord_data();
    void outIsCreatedOnlyWithTheFirstRecord();
    void csvAppendedToAnOlderHeaderReadsBack();
    void recordsWaitingForAStuckReaderAreBounded();
    void lastRecordBlockedIsNotWritten_data();
    void lastRecordBlockedIsNotWritten();
};

// As every program does at its start (PrepareProcess): a writer still blocked on a pipe whose
// reader a test has closed gets EPIPE, not a signal that ends the test program.
void TestCliRecords::initTestCase() {
    // Ignoring a signal holds for the whole process, so it also covers writes made by other
    // threads. Qt Test calls initTestCase before the first test.
    std::signal(SIGPIPE, SIG_IGN);
}

void TestCliRecords::durations_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("expected");
    // A number without a unit counts as milliseconds: "250" gives 250, while "2h" gives 2 *
    // 3,600,000 = 7,200,000.
    QTest::newRow("bare number") << "250" << qint64(250);
    QTest::newRow("ms") << "300ms" << qint64(300);
    QTest::newRow("s") << "1s" << qint64(1000);
    QTest::newRow("m") << "10m" << qint64(600'000);
    QTest::newRow("h") << "2h" << qint64(7'200'000);
    // Exactly the limit that durations() passes, so the limit itself is accepted; badValues
    // refuses 25h against the same limit.
    QTest::newRow("longest") << "24h" << qint64(86'400'000);
}

void TestCliRecords::durations() {
    QFETCH(QString, text);
    QFETCH(qint64, expected);
    QCOMPARE(ParseDuration("--every", text, std::chrono::hours(24)).count(), expected);
}

void TestCliRecords::durationLimitIsNamed_data() {
    QTest::addColumn<qint64>("most");
    QTest::addColumn<QString>("named");
    // The limit is named in the largest unit that divides it without a remainder: 600,000 ms is
    // 10m, but 90,000 ms is one and a half minutes and so stays 90s, and 1500 ms is no whole
    // number of seconds and stays in ms.
    QTest::newRow("minutes") << qint64(600'000) << "from 1ms to 10m, not";
    QTest::newRow("hours") << qint64(86'400'000) << "from 1ms to 24h, not";
    QTest::newRow("seconds") << qint64(90'000) << "from 1ms to 90s, not";
    QTest::newRow("milliseconds") << qint64(1500) << "from 1ms to 1500ms, not";
}

void TestCliRecords::durationLimitIsNamed() {
    QFETCH(qint64, most);
    QFETCH(QString, named);
    // "99h" lies beyond the largest limit in the table, 24h, so each row has to throw. QFAIL is
    // reached if the value was accepted after all.
    try {
        (void)ParseDuration("--timeout", "99h", std::chrono::milliseconds(most));
        QFAIL("accepted");
    } catch (const UsageError& error) {
        QVERIFY2(error.Message().contains(named), qPrintable(error.Message()));
    }
}

// Each wrong value is refused with a message that names the option and the value.
void TestCliRecords::badValues_data() {
    // `kind` picks the parser that badValues calls and `text` is the value given to it. A kind
    // that is not matched by name there goes to ParseFormat, so a new kind needs a branch of its
    // own.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("duration 0") << "duration"
                                << "0";
    QTest::newRow("duration 0s") << "duration"
                                 << "0s";
    QTest::newRow("duration negative") << "duration"
                                       << "-5";
    QTest::newRow("duration fraction") << "duration"
                                       << "1.5s";
    QTest::newRow("duration unknown unit") << "duration"
                                           << "3d";
    QTest::newRow("duration beyond the longest") << "duration"
                                                 << "25h";
    QTest::newRow("duration that overflows") << "duration"
                                             << "999999999999h";
    QTest::newRow("duration empty") << "duration"
                                    << "";
    QTest::newRow("address 255") << "address"
                                 << "255";
    QTest::newRow("address x") << "address"
                               << "x";
    QTest::newRow("address -1") << "address"
                                << "-1";
    QTest::newRow("address +7") << "address"
                                << "+7";
    QTest::newRow("parameter 0") << "parameters"
                                 << "1,0";
    QTest::newRow("parameter 26") << "parameters"
                                  << "26";
    QTest::newRow("parameter list with a hole") << "parameters"
                                                << "1,,3";
    QTest::newRow("unknown command") << "command"
                                     << "fill";
    // The next three rows name table and write commands; ParseCommand turns them down just as it
    // does the misspelt "fill".
    QTest::newRow("table read") << "command"
                                << "read-table";
    QTest::newRow("parameter write") << "command"
                                     << "write-parameters";
    QTest::newRow("table write") << "command"
                                 << "write-table";
    QTest::newRow("unknown format") << "format"
                                    << "xml";
}

void TestCliRecords::badValues() {
    QFETCH(QString, kind);
    QFETCH(QString, text);
    try {
        if (kind == u"duration")
            (void)ParseDuration("--every", text, std::chrono::hours(24));
        else if (kind == u"address")
            (void)ParseNumber("--address", text, 0, 254);
        else if (kind == u"parameters")
            (void)ParseParameters(text);
        else if (kind == u"command")
            (void)ParseCommand(text);
        else
            (void)ParseFormat(text);
        QFAIL("accepted");
    } catch (const UsageError& error) {
        // Any string contains the empty string, so for an empty value the test looks for the pair
        // of quotes '' instead; otherwise the row "duration empty" would pass with whatever
        // message came.
        QVERIFY2(error.Message().contains(text.isEmpty() ? QStringLiteral("''") : text),
                 qPrintable(error.Message()));
    }
}

void TestCliRecords::parameters() {
    const std::uint8_t ParameterCommand = CommandCode::ParameterList;
    // The list is out of order and names 3 twice. The request below carries 01 03 0A, so the ticks
    // come out ascending and without the repeat.
    const ParameterTicks ticked = ParseParameters("10,1,3,3");
    const auto request = FormRequest(ParameterCommand, 1, ticked);
    QVERIFY(request);
    // The count byte is 03 for the three parameters, and the last byte equals the bitwise OR of
    // the data bytes: 01 | 03 | 0A = 0B.
    QCOMPARE(*request, (Frame{0xB5, 0x01, 0x03, 0x2F, 0x01, 0x03, 0x0A, 0x0B}));
    QCOMPARE(ParseCommand("parameters").code, ParameterCommand);
}

void TestCliRecords::addressLists_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("addresses");
    QTest::addColumn<QString>("message"); // empty: accepted

    QTest::newRow("one") << "7" << QList<int>{7} << "";
    QTest::newRow("any sensor") << "0" << QList<int>{0} << "";
    QTest::newRow("highest") << "254" << QList<int>{254} << "";
    // An order given by hand is kept and not sorted; only a range runs upwards by itself.
    QTest::newRow("list, order kept") << "9,3,1" << QList<int>{9, 3, 1} << "";
    QTest::newRow("range") << "1-5" << QList<int>{1, 2, 3, 4, 5} << "";
    QTest::newRow("range of one") << "5-5" << QList<int>{5} << "";
    // Blanks are allowed around commas and around the dash of a range.
    QTest::newRow("mix with blanks") << "1-3, 9 ,12 - 13" << QList<int>{1, 2, 3, 9, 12, 13} << "";
    // The refused rows compare the whole message, not a part of it, so the wording here has to
    // match the parser's to the letter.
    const QString wanted = "--address wants an address from 0 to 254, or a list such as 1,3,9 "
                           "or 1-5, not ";
    QTest::newRow("beyond 254") << "255" << QList<int>{} << wanted + "'255'";
    QTest::newRow("range beyond 254") << "250-300" << QList<int>{} << wanted + "'250-300'";
    QTest::newRow("empty") << "" << QList<int>{} << wanted + "''";
    QTest::newRow("hole") << "1,,3" << QList<int>{} << wanted + "'1,,3'";
    QTest::newRow("word") << "x" << QList<int>{} << wanted + "'x'";
    QTest::newRow("negative") << "-1" << QList<int>{} << wanted + "'-1'";
    QTest::newRow("open range") << "1-" << QList<int>{} << wanted + "'1-'";
    QTest::newRow("backwards") << "5-1" << QList<int>{}
                               << "--address: the range 5-1 runs backwards; write 1-5";
    // 2 already lies inside 1-3, so repeats are looked for after ranges are spread out, not among
    // the written items.
    QTest::newRow("twice") << "1-3,2" << QList<int>{} << "--address names 2 twice";
    QTest::newRow("0 among others") << "0,3" << QList<int>{}
                                    << "--address 0 reaches every sensor at once; it cannot be "
                                       "asked in turn with others";
}

void TestCliRecords::addressLists() {
    QFETCH(QString, text);
    QFETCH(QList<int>, addresses);
    QFETCH(QString, message);
    try {
        // For a refused row this call must throw. Should it return an empty list instead, the
        // comparison would hold, and the next line catches that because the row has a message.
        QCOMPARE(ParseAddresses(text), addresses);
        QVERIFY2(message.isEmpty(), "accepted");
        // The list's text form has to parse back to the same addresses in the same order, whatever
        // way that text is written.
        QCOMPARE(ParseAddresses(AddressListText(addresses)), addresses);
    } catch (const UsageError& error) {
        // An accepted row has an empty message, so an unexpected UsageError fails here and shows
        // its text.
        QCOMPARE(error.Message(), message);
    }
}

// Scripts parse these names; orvale(1) lists them. A change here breaks those scripts.
void TestCliRecords::fieldNamesAreStable() {
    // Order counts as well as spelling: CSV columns and JSON keys follow this list. It has 26
    // names, and the expected messages "the header has 26" in the reading tests need the new
    // number when a field is added.
    QCOMPARE(RecordFieldNames(),
             QStringList({"time",         "port",         "device",          "address",
                          "command",      "request",      "answer",          "result",
                          "latency_ms",   "start_byte",   "answer_address",  "data_count",
                          "command_code", "working_mode", "reserved_bit",    "from_sensor",
                          "data",         "parameters",   "filling_percent", "fault_code",
                          "litres",       "check_value",  "check_byte",      "check",
                          "fault",        "frames"}));
}

void TestCliRecords::answerFields_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QVariantMap>("expected");

    // 0x21 is 33 and 0x32 is 50; the litres span two bytes, high byte first: 01 0A is 256 + 10 =
    // 266. The last byte equals the bitwise OR of the data bytes, 32 | 01 | 0A = 3B, so `check` is
    // right. `fault_code` is expected as an invalid QVariant, meaning an empty field.
    QTest::newRow("filling answer") << QByteArray("B5 21 03 A5 32 01 0A 3B")
                                    << QVariantMap{{"answer", "B5 21 03 A5 32 01 0A 3B"},
                                                   {"result", "ok"},
                                                   {"answer_address", 33},
                                                   {"filling_percent", 50},
                                                   {"litres", 266},
                                                   {"fault_code", QVariant()},
                                                   {"check", "right"},
                                                   {"fault", ""},
                                                   {"frames", 1}};
    // Two sensors at address 0: the first frame's fields, every byte that came, and what
    // decoding them as one frame would give (a check over both) never stands for them.
    QTest::newRow("two frames at once")
        << QByteArray("B5 01 03 A5 32 01 0A 3B B5 09 03 A5 FF 00 00 FF")
        << QVariantMap{{"answer", "B5 01 03 A5 32 01 0A 3B B5 09 03 A5 FF 00 00 FF"},
                       {"result", "several answers"},
                       {"frames", 2},
                       {"answer_address", 1},
                       {"filling_percent", 50},
                       {"litres", 266},
                       {"check_byte", 0x3B},
                       {"check", "right"},
                       {"fault", ""}};
    // The whole first frame counts as one frame, but the leftover bytes turn the result into a
    // check error instead of being dropped in silence.
    QTest::newRow("a frame and a cut one") << QByteArray("B5 01 03 A5 32 01 0A 3B B5 09 03")
                                           << QVariantMap{{"result", "check error"}, {"frames", 1}};
    // The data bytes give 32 | 00 | 1A = 3A while 00 came, so `check_value` and `check_byte`
    // differ. The filling is still decoded; it is `result` that tells a reader not to take it as a
    // measurement.
    QTest::newRow("wrong check byte") << QByteArray("B5 01 03 A5 32 00 1A 00")
                                      << QVariantMap{{"result", "check error"},
                                                     {"filling_percent", 50},
                                                     {"check_value", 0x3A},
                                                     {"check_byte", 0},
                                                     {"check", "wrong"}};
    // FE stands where the filling would be, so `filling_percent` stays empty and 254 goes to
    // `fault_code`. The litres, 00 1A = 26, are still given.
    QTest::newRow("sensor fault") << QByteArray("B5 01 03 A5 FE 00 1A FE")
                                  << QVariantMap{{"result", "sensor fault"},
                                                 {"filling_percent", QVariant()},
                                                 {"fault_code", 254},
                                                 {"litres", 26},
                                                 {"fault", "Неисправность ДУЖ..."}};
    // The check byte decides first: a fault code in a corrupt frame may be the corruption.
    QTest::newRow("fault code and wrong check byte")
        << QByteArray("B5 01 03 A5 FE 00 1A 00")
        << QVariantMap{{"result", "check error"}, {"fault_code", 254}, {"check", "wrong"}};
    // The command byte AF is 1010 1111 in binary: its low bits give 15, and two set flags and a
    // clear one become fields of their own. The data falls into groups of four bytes, a number and
    // a three-byte value: 01 with 00 12 34 is 1=4660, and 0A with 00 00 07 is 10=7.
    QTest::newRow("parameter list") << QByteArray("B5 01 08 AF 01 00 12 34 0A 00 00 07 3F")
                                    << QVariantMap{{"command_code", 15},
                                                   {"working_mode", true},
                                                   {"reserved_bit", false},
                                                   {"from_sensor", true},
                                                   {"data", "01 00 12 34 0A 00 00 07"},
                                                   {"parameters", "1=4660 10=7"},
                                                   {"litres", QVariant()}};
    // The count byte announces three data bytes and one came, so no whole frame is found and
    // `frames` is 0.
    QTest::newRow("cut short") << QByteArray("B5 01 03 A5 32")
                               << QVariantMap{{"result", "check error"}, {"frames", 0}};
}

void TestCliRecords::answerFields() {
    QFETCH(QByteArray, answer);
    QFETCH(QVariantMap, expected);
    const QVariantMap fields = Fields(Answered(answer.replace(' ', "").constData()));
    // Only the fields a row names are compared, so a row may list just those it is about. A field
    // expected to be empty has to be named with QVariant().
    for (auto field = expected.begin(); field != expected.end(); ++field)
        QCOMPARE(fields.value(field.key()), field.value());
    QCOMPARE(fields.value("time"), QVariant("2026-12-15T09:30:01.250+01:00"));
    QCOMPARE(fields.value("request"), QVariant("B5 00 00 25"));
    QCOMPARE(fields.value("latency_ms"), QVariant(36.25));
}

void TestCliRecords::noAnswerLeavesDecodedFieldsEmpty() {
    const QVariantMap fields = Fields(Unanswered());
    QCOMPARE(fields.value("result"), QVariant("no answer"));
    QCOMPARE(fields.value("answer"), QVariant(""));
    // These must be invalid, not merely empty strings, because JSON writes them as null. `request`
    // and `answer` are texts and become "" instead.
    for (const char* name : {"latency_ms", "start_byte", "filling_percent", "check", "fault"})
        QVERIFY2(!fields.value(name).isValid(), name);
}

// The line's own records: nothing was asked or answered, so those fields stay empty; the two of
// the line itself name no address, and a loss gives its reason in `fault`.
void TestCliRecords::lineEventsInEveryForm_data() {
    QTest::addColumn<int>("event");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QVariant>("address");
    QTest::addColumn<QVariant>("fault");
    QTest::addColumn<QString>("text");
    QTest::newRow("line lost") << int(Exchange::Event::LineLost) << "line lost" << QVariant()
                               << QVariant("/dev/pts/7 is gone")
                               << " COM3 (/dev/pts/7): line lost: /dev/pts/7 is gone\n";
    // `NoLine` and `NotSent` belong to one request, so they keep the address and name the command;
    // the two events of the line itself give the device in parentheses instead.
    QTest::newRow("no line") << int(Exchange::Event::NoLine) << "no line" << QVariant(5)
                             << QVariant() << " COM3 address 5 filling: no line\n";
    QTest::newRow("line back") << int(Exchange::Event::LineBack) << "line back" << QVariant()
                               << QVariant() << " COM3 (/dev/pts/7): line back\n";
    QTest::newRow("not sent") << int(Exchange::Event::NotSent) << "not sent" << QVariant(5)
                              << QVariant() << " COM3 address 5 filling: not sent\n";
}

void TestCliRecords::lineEventsInEveryForm() {
    QFETCH(int, event);
    QFETCH(QString, result);
    QFETCH(QVariant, address);
    QFETCH(QVariant, fault);
    QFETCH(QString, text);
    Exchange exchange = Unanswered();
    exchange.request.clear();
    exchange.address = 5;
    exchange.event = Exchange::Event(event);
    // The reason is set for each of the four events, yet only a lost line may show it in `fault`;
    // the other rows expect that field to be empty.
    exchange.reason = QStringLiteral("/dev/pts/7 is gone");
    const QVariantMap fields = Fields(exchange);
    QCOMPARE(fields.value("result"), QVariant(result));
    QCOMPARE(fields.value("address"), address);
    QCOMPARE(fields.value("fault"), fault);
    for (const char* name : {"request", "answer"})
        QCOMPARE(fields.value(name), QVariant(""));
    for (const char* name : {"latency_ms", "start_byte", "check"})
        QVERIFY2(!fields.value(name).isValid(), name);
    QVERIFY(QString::fromUtf8(TextLine(exchange)).endsWith(text));
    // Counting commas stands for counting columns only because no cell here holds a comma. With 26
    // fields there must be 25, however many of them are empty.
    QCOMPARE(CsvRecord(RecordFields(exchange)).count(','), RecordFieldNames().size() - 1);
    const QJsonObject json = QJsonDocument::fromJson(JsonLine(RecordFields(exchange))).object();
    QCOMPARE(json.value("result").toString(), result);
}

void TestCliRecords::jsonLineIsOneObjectInFieldOrder() {
    const QByteArray line = JsonLine(RecordFields(Answered("B50103A5FF001AFF")));
    QVERIFY(line.endsWith("}\n"));
    QCOMPARE(line.count('\n'), 1);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // A parsed object holds a key once, so equal sizes mean that no field is missing and none is
    // written twice.
    QCOMPARE(object.keys().size(), RecordFieldNames().size());
    QCOMPARE(object.value("fault").toString(), QStringLiteral("Обрыв связи..."));
    QCOMPARE(object.value("fault_code").toInt(), 255);
    // A missing key would come back as undefined, for which isNull is false. So this also proves
    // that an empty field is written out as null and not left away.
    QVERIFY(object.value("filling_percent").isNull());
    QVERIFY(object.value("from_sensor").toBool());
    // QJsonObject sorts its keys, so the order of the fields can be seen only in the raw bytes.
    QVERIFY(line.startsWith("{\"time\":"));
    const QByteArray unanswered = JsonLine(RecordFields(Unanswered()));
    QVERIFY(QJsonDocument::fromJson(unanswered).object().value("check").isNull());
}

void TestCliRecords::csvQuotesAsRfc4180_data() {
    QTest::addColumn<QStringList>("cells");
    QTest::addColumn<QByteArray>("expected");
    // Blanks and empty cells need no quotes. A comma, a quote, CR or LF puts the cell in quotes,
    // and a quote inside is doubled: say "hi" becomes "say ""hi""". The line itself ends in CRLF.
    QTest::newRow("plain") << QStringList{"a", "", "B5 00"} << QByteArray("a,,B5 00\r\n");
    QTest::newRow("comma") << QStringList{"a,b", "c"} << QByteArray("\"a,b\",c\r\n");
    QTest::newRow("quote") << QStringList{"say \"hi\""} << QByteArray("\"say \"\"hi\"\"\"\r\n");
    QTest::newRow("line break") << QStringList{"a\nb", "c\r"} << QByteArray("\"a\nb\",\"c\r\"\r\n");
    QTest::newRow("cyrillic") << QStringList{"Обрыв связи..."}
                              << QStringLiteral("Обрыв связи...\r\n").toUtf8();
}

void TestCliRecords::csvQuotesAsRfc4180() {
    QFETCH(QStringList, cells);
    QFETCH(QByteArray, expected);
    QCOMPARE(CsvLine(cells), expected);
}

void TestCliRecords::textLineSaysWhatWentWrong_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("ending");
    QTest::newRow("filling") << QByteArray("B50103A532010A3B") << " 50 % 266 l\n";
    QTest::newRow("wrong check") << QByteArray("B50103A532010A00")
                                 << " check byte 00, expected 3B: Ошибка CRC\n";
    // FF is a fault code and no filling, so the percentage is left out, while the litres still
    // come before the fault's text.
    QTest::newRow("link lost") << QByteArray("B50103A5FF0000FF") << " 0 l: Обрыв связи...\n";
    QTest::newRow("no answer") << QByteArray() << "COM3 address 0 filling: no answer\n";
    // The same base as in JSON Lines and CSV.
    QTest::newRow("parameters") << QByteArray("B50108AF010012340A00000733")
                                << " 1=4660 10=7 check byte 33, expected 3F: Ошибка CRC\n";
}

void TestCliRecords::textLineSaysWhatWentWrong() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, ending);
    // An empty cell stands for an exchange that got no answer, not for an answer of no bytes.
    const QString line =
        QString::fromUtf8(TextLine(answer.isEmpty() ? Unanswered() : Answered(answer.constData())));
    QVERIFY2(line.endsWith(ending), qPrintable(line));
    QVERIFY(line.startsWith("2026-12-15T09:30:01.250+01:00 COM3 "));
}

void TestCliRecords::readsRecordings_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("readings");
    QTest::addColumn<QStringList>("skipped");

    const QByteArray header = CsvHeader();
    const QByteArray good = CsvRecord(RecordFields(Answered("B50103A532010A3B")));
    const QByteArray missed = CsvRecord(RecordFields(Unanswered()));
    const QByteArray json = JsonLine(RecordFields(Answered("B50103A532010A3B")));
    // A request without an answer is a reading like the others: it counts among the three and is
    // not reported as skipped.
    QTest::newRow("csv") << header + good + missed + good << 3 << QStringList();
    // The repeated header is neither a reading nor a skipped line.
    QTest::newRow("csv, header again after an append")
        << header + good + header + good << 2 << QStringList();
    QTest::newRow("csv, broken line") << header + good + "2026-12-15T09:30:02,COM3\r\n" + good << 2
                                      << QStringList{"line 3: 2 fields where the header has 26"};
    QTest::newRow("csv, cut in a quote")
        << header + good + "\"2026" << 1 << QStringList{"line 3: a quoted field is not closed"};
    // A stray quote holds no more than a record's length of lines, and reading goes on at the
    // next line that starts a record.
    const QByteArray stray = QByteArray(good).replace("COM3", "CO\"M3");
    QTest::newRow("csv, stray quote") << header + good + stray + good + good << 3
                                      << QStringList{"line 3: a quoted field is not closed"};
    QTest::newRow("csv, stray quote before lines of no record")
        << header + stray + "x\r\ny\r\n" + good << 1
        << QStringList{"line 2: a quoted field is not closed",
                       "line 3: 2 lines skipped up to the next record, after the open quote of "
                       "line 2"};
    // A filler line is 38 + 2 = 40 bytes long, so `beyond` of them come to about twice
    // LongestRecordLine. The reader must give up on the open quote long before the good record and
    // still name the skipped lines in one message, not one each.
    const QByteArray filler = QByteArray(38, 'x') + "\r\n";
    const qsizetype beyond = 2 * LongestRecordLine / filler.size();
    QTest::newRow("csv, stray quote before more than a record's length of lines")
        << header + stray + filler.repeated(beyond) + good << 1
        << QStringList{"line 2: a quoted field is not closed",
                       QStringLiteral("line 3: %1 lines skipped up to the next record, after the "
                                      "open quote of line 2")
                           .arg(beyond)};
    Exchange odd = Answered("B50103A532010A3B");
    odd.port = QStringLiteral("a,\"b\"\r\nc");
    const QByteArray quoted = CsvRecord(RecordFields(odd));
    QTest::newRow("csv, quoted comma, quotes and line break")
        << header + quoted + good + quoted << 3 << QStringList();
    QTest::newRow("csv, line numbers count quoted line breaks")
        << header + quoted + "broken\r\n"
        << 1 << QStringList{"line 4: 1 fields where the header has 26"};
    QTest::newRow("csv without header") << good << 0
                                        << QStringList{"line 1: no CSV header line with the "
                                                       "field names"};
    // The empty line between the two records is passed over without a message.
    QTest::newRow("json lines") << json + "\n" + json << 2 << QStringList();
    QTest::newRow("json lines, broken line")
        << json + "{\"time\":\"2026-12-15T09:30:02" + "\n" + json + "{\"result\":\"ok\"}\n"
        << 2 << QStringList{"line 2: unterminated string", "line 4: no time"};
    QTest::newRow("json lines, unknown result")
        << QByteArray(json).replace("\"result\":\"ok\"", "\"result\":\"fine\"") + json << 1
        << QStringList{"line 1: unknown result 'fine'"};
    Exchange far = Answered("B50103A532010A3B");
    far.address = 255;
    QTest::newRow("csv, address beyond 254") << header + CsvRecord(RecordFields(far)) + good << 1
                                             << QStringList{"line 2: no address from 0 to 254"};
    // This must be spelled exactly as JsonLine writes it. If it were not found, replace would
    // change nothing and the rows would read two records instead of one. The same holds for the
    // other rows that are made with replace.
    const QByteArray bytes = "\"answer\":\"B5 01 03 A5 32 01 0A 3B\"";
    // One digit for a byte, a letter that is no hex digit, two blanks in a row and lower case:
    // each differs from the form the writer uses, which is two upper-case digits per byte with one
    // blank between.
    for (const char* answer : {"\"answer\":\"B5 1 03\"", "\"answer\":\"B5 01 0G\"",
                               "\"answer\":\"B5  01\"", "\"answer\":\"b5 01\""}) {
        QTest::addRow("json lines, answer %s", answer)
            << json + QByteArray(json).replace(bytes, answer) << 1
            << QStringList{"line 2: the answer is no bytes in hex"};
    }
    const QByteArray text = TextLine(Answered("B50103A532010A3B"));
    QTest::newRow("text") << text + TextLine(Unanswered()) + "\n" + text << 3 << QStringList();
    // The time, port, address and command take the first 54 characters, so 60 leave "B5 01 " of
    // the answer. The reader then finds that text where a result should be, and names it.
    QTest::newRow("text, broken line")
        << text + "2026-12-15T09:30:02.000+01:00 COM3 addr\n" + text.left(60) + "\n" + text << 2
        << QStringList{"line 2: not a record of poll", "line 3: unknown result 'B5 01'"};
    // A header need not have every field. With only time, result, filling and litres the record
    // still counts, and its values are checked like the others.
    QTest::newRow("csv of hand-made records without address and answer")
        << QByteArray("time,result,filling_percent,litres\r\n2026-12-15T09:30:01.250+01:00,ok,"
                      "50,266\r\n")
        << 1 << QStringList();
    QTest::newRow("empty") << QByteArray() << 0 << QStringList();

    // A byte-order mark is no line of its own; a line before the first record or header is
    // named, and the form is told by the lines after it.
    const QByteArray bom = "\xEF\xBB\xBF";
    const QString noRecord = QStringLiteral("line 1: not a record of poll, nor a CSV header");
    QTest::newRow("csv after a byte-order mark") << bom + header + good << 1 << QStringList();
    QTest::newRow("json lines after a byte-order mark") << bom + json + json << 2 << QStringList();
    QTest::newRow("text after a byte-order mark") << bom + text + text << 2 << QStringList();
    QTest::newRow("csv after a comment")
        << "# bench 3\r\n" + header + good << 1 << QStringList{noRecord};
    // Cutting off the first 30 characters takes the opening brace along, so the line shows no form
    // and is named as no record. The next row keeps the brace and loses the end, so it is known as
    // JSON and gets the JSON parser's message.
    QTest::newRow("json lines after a cut line")
        << json.mid(30) + json + json << 2 << QStringList{noRecord};
    QTest::newRow("json lines after a broken object")
        << json.left(30) + "\n" + json + json << 2 << QStringList{"line 1: unterminated string"};
    QTest::newRow("text after a comment")
        << "# bench 3\n" + text + text << 2 << QStringList{noRecord};
    // The second line shows that the content is CSV, but no header has come by then, so its
    // columns cannot be named and nothing is read.
    QTest::newRow("csv without header after a comment")
        << "# bench 3\r\n" + good << 0
        << QStringList{noRecord, "line 2: no CSV header line with the field names"};
    // An answer holds the filling in one byte and the litres in two.
    QTest::newRow("json lines, filling beyond a byte")
        << QByteArray(json).replace("\"filling_percent\":50", "\"filling_percent\":1e308") + json
        << 1
        << QStringList{"line 1: filling_percent 1e+308 is beyond 0 to 255, what an answer holds"};
    QTest::newRow("csv, negative litres")
        << header + QByteArray(good).replace(",266,", ",-1,") + good << 1
        << QStringList{"line 2: litres -1 is beyond 0 to 65535, what an answer holds"};
}

void TestCliRecords::readsRecordings() {
    QFETCH(QByteArray, content);
    QFETCH(int, readings);
    QFETCH(QStringList, skipped);
    QTemporaryDir folder;
    const QString path = WriteRecording(folder, content);
    QVERIFY(!path.isEmpty());
    const Recording recording = ReadRecording(path);
    QCOMPARE(recording.readings.size(), readings);
    QCOMPARE(recording.skipped, skipped);
    // Each row is built from the same exchange, so the readings share one time and, where
    // answered, 50 percent and 266 litres. A new row with other values needs its own check here.
    for (const Reading& reading : recording.readings) {
        QCOMPARE(reading.time,
                 QDateTime(QDate(2026, 12, 15), QTime(9, 30, 1, 250), QTimeZone(3600)));
        if (reading.answered) {
            QCOMPARE(reading.percent, std::optional(50.0));
            QCOMPARE(reading.litres, std::optional(266.0));
        }
    }
}

// Every kind of record, in both forms poll writes that a replay reads: the kind, the address
// and the answer's bytes come back as they were recorded.
void TestCliRecords::recordsReadBackWhole_data() {
    // Event and kind travel through the table as int and are cast back in the test. `address` is
    // an optional, so that "no address" differs from address 0.
    QTest::addColumn<int>("event");
    QTest::addColumn<QByteArray>("answer"); // hex; empty: none came
    QTest::addColumn<int>("kind");
    QTest::addColumn<std::optional<int>>("address");
    const int request = int(Exchange::Event::Request);
    QTest::newRow("ok") << request << QByteArray("B50103A532010A3B") << int(RecordKind::Answer)
                        << std::optional(7);
    QTest::newRow("check error") << request << QByteArray("B50103A532001A00")
                                 << int(RecordKind::CheckError) << std::optional(7);
    QTest::newRow("sensor fault") << request << QByteArray("B50103A5FE001AFE")
                                  << int(RecordKind::SensorFault) << std::optional(7);
    QTest::newRow("several answers") << request << QByteArray("B50103A532010A3BB50903A5FF0000FF")
                                     << int(RecordKind::SeveralAnswers) << std::optional(7);
    QTest::newRow("no answer") << request << QByteArray() << int(RecordKind::NoAnswer)
                               << std::optional(7);
    // The test sets address 7 on each exchange, but a record of the line itself names none, so
    // nothing is expected back.
    QTest::newRow("line lost") << int(Exchange::Event::LineLost) << QByteArray()
                               << int(RecordKind::LineLost) << std::optional<int>();
    QTest::newRow("line back") << int(Exchange::Event::LineBack) << QByteArray()
                               << int(RecordKind::LineBack) << std::optional<int>();
    QTest::newRow("no line") << int(Exchange::Event::NoLine) << QByteArray()
                             << int(RecordKind::NoLine) << std::optional(7);
    QTest::newRow("not sent") << int(Exchange::Event::NotSent) << QByteArray()
                              << int(RecordKind::NotSent) << std::optional(7);
}

void TestCliRecords::recordsReadBackWhole() {
    QFETCH(int, event);
    QFETCH(QByteArray, answer);
    QFETCH(int, kind);
    QFETCH(std::optional<int>, address);
    Exchange exchange = answer.isEmpty() ? Unanswered() : Answered(answer.constData());
    // The answers come from address 1, so reading back 7 shows that the address asked is kept
    // apart from the one in the answer.
    exchange.address = 7;
    exchange.event = Exchange::Event(event);
    // The reason holds a colon, the word address with another number, and parentheses, all of
    // which the text form also uses around its own parts. A reader that searched the line for them
    // would take 3 as the address.
    exchange.reason = QStringLiteral("/dev/pts/7: address 3 (gone)");
    // The reader's word for a kind and the writer's word for the exchange must be the same, or a
    // recorded result would not be known again.
    QCOMPARE(RecordKindText(RecordKind(kind)), Verdict(exchange));
    const QByteArray bytes = QByteArray::fromHex(answer);
    const QList<Field> fields = RecordFields(exchange);
    QTemporaryDir folder;
    // The three forms are written one after the other to the same file, so each write has to
    // replace the content before; otherwise more than one reading would come back.
    for (const QByteArray& content :
         {CsvHeader() + CsvRecord(fields), JsonLine(fields), TextLine(exchange)}) {
        const Recording recording = ReadRecording(WriteRecording(folder, content));
        QCOMPARE(recording.skipped, QStringList());
        QCOMPARE(recording.readings.size(), 1);
        const Reading& reading = recording.readings.front();
        QCOMPARE(int(reading.kind), kind);
        QCOMPARE(reading.address, address);
        QCOMPARE(reading.answer, Frame(bytes.begin(), bytes.end()));
        QCOMPARE(reading.time, exchange.sentAt);
    }
}

// Read line by line, as they come: rows that span lines, lines read ahead to tell the form,
// line breaks of either kind and a last line without one.
void TestCliRecords::handsRecordsInTheFilesOrder_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("handed"); // a record's result, or a skipped line's text

    const QByteArray header = CsvHeader();
    const QByteArray good = CsvRecord(RecordFields(Answered("B50103A532010A3B")));
    const QByteArray missed = CsvRecord(RecordFields(Unanswered()));
    Exchange odd = Answered("B50103A532010A3B");
    odd.port = QStringLiteral("a\r\n\r\n\"b\"\r\n");
    const QByteArray quoted = CsvRecord(RecordFields(odd));
    QTest::newRow("csv, a quoted field with blank lines in it")
        << header + quoted + "broken\r\n" + missed
        << QStringList{"ok", "line 6: 1 fields where the header has 26", "no answer"};
    QTest::newRow("csv, no final line break")
        << header + good + missed.chopped(2) << QStringList{"ok", "no answer"};
    QTest::newRow("csv, quoted field open at the end")
        << header + good + quoted.left(quoted.indexOf("\r\n\r\n"))
        << QStringList{"ok", "line 3: a quoted field is not closed"};
    QTest::newRow("csv after blank lines") << "\r\n\n" + header + "broken\n" + good
                                           << QStringList{"line 4: 1 fields where the "
                                                          "header has 26",
                                                          "ok"};

    const QByteArray json = JsonLine(RecordFields(Answered("B50103A532010A3B")));
    const QByteArray jsonMissed = JsonLine(RecordFields(Unanswered()));
    QTest::newRow("json lines, no final line break")
        << json + jsonMissed.chopped(1) << QStringList{"ok", "no answer"};
    // The first line holds a single blank and counts as empty too. CRLF after an object is taken
    // like a plain line break.
    QTest::newRow("json lines in CRLF after blank lines")
        << " \r\n\r\n" + json.chopped(1) + "\r\n{}\r\n" + jsonMissed.chopped(1) + "\r\n"
        << QStringList{"ok", "line 4: no time", "no answer"};

    const QByteArray text = TextLine(Answered("B50103A532010A3B")).chopped(1);
    const QByteArray textMissed = TextLine(Unanswered()).chopped(1);
    QTest::newRow("text in CRLF after a blank line, no final line break")
        << "\r\n" + text + "\r\n2026-12-15T09:30:02.000+01:00 COM3 addr\r\n" + textMissed
        << QStringList{"ok", "line 3: not a record of poll", "no answer"};

    // A line as long as a record may be is read; one byte more, and it is named and skipped,
    // also before the form is known.
    const QString tooLong = QStringLiteral("longer than %1 KiB, more than a record takes")
                                .arg(LongestRecordLine / 1024);
    QTest::newRow("csv, lines of the longest and one byte more")
        << header + Padded(good, LongestRecordLine) + Padded(good, LongestRecordLine + 1) + missed
        << QStringList{"ok", "line 3: " + tooLong, "no answer"};
    QTest::newRow("json lines, lines of the longest and one byte more")
        << Padded(json, LongestRecordLine) + Padded(json, LongestRecordLine + 1) + jsonMissed
        << QStringList{"ok", "line 2: " + tooLong, "no answer"};
    QTest::newRow("text, lines of the longest and one byte more")
        << Padded(text + "\n", LongestRecordLine) + Padded(text + "\n", LongestRecordLine + 1) +
               textMissed
        << QStringList{"ok", "line 2: " + tooLong, "no answer"};
    // The reader cannot tell the form from this line, so it has to name it as too long, pass over
    // the rest of it and look for the form in the line after.
    QTest::newRow("json lines after an over-long first line without a record")
        << QByteArray(4 * LongestRecordLine, 'x') + "\n" + json
        << QStringList{"line 1: " + tooLong, "ok"};
}

void TestCliRecords::handsRecordsInTheFilesOrder() {
    QFETCH(QByteArray, content);
    QFETCH(QStringList, handed);
    QTemporaryDir folder;
    const QString path = WriteRecording(folder, content);
    QVERIFY(!path.isEmpty());
    // Records and messages go into one list, which shows their order relative to each other.
    // ReadRecording gives two separate lists, so it cannot show that.
    QStringList seen;
    ReadRecords(
        path, [&](Reading&& reading) { seen << RecordKindText(reading.kind); },
        [&](QString&& why) { seen << why; });
    QCOMPARE(seen, handed);
}

// A pipe's reader hands each record on when its line has come, not when the writer is done;
// the writer's end still brings the last line, whole without its line break.
void TestCliRecords::handsEachRecordOfAFifoAsItComes_data() {
    QTest::addColumn<QByteArray>("first"); // one record, then the writer waits for it
    QTest::addColumn<QByteArray>("rest");  // one more
    Exchange odd = Answered("B50103A532010A3B");
    odd.port = QStringLiteral("a\r\nb");
    QTest::newRow("csv, a row over two lines") << CsvHeader() + CsvRecord(RecordFields(odd))
                                               << CsvRecord(RecordFields(Unanswered())).chopped(2);
    QTest::newRow("json lines") << JsonLine(RecordFields(Answered("B50103A532010A3B")))
                                << JsonLine(RecordFields(Unanswered())).chopped(1);
    QTest::newRow("text") << TextLine(Answered("B50103A532010A3B"))
                          << TextLine(Unanswered()).chopped(1);
}

void TestCliRecords::handsEachRecordOfAFifoAsItComes() {
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, rest);
    QTemporaryDir folder;
    const QString fifo = folder.filePath(QStringLiteral("fifo"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    std::mutex mutex;
    std::condition_variable handedOn;
    QStringList seen;
    bool firstAlone = false;
    // Opening a FIFO blocks until its other end is opened too, so the writer needs a thread of its
    // own while ReadRecords opens the file here.
    std::thread writer([&] {
        QFile file(fifo);
        // Unbuffered, so that `first` goes into the pipe at once and does not wait in QFile until
        // the file is closed.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        file.write(first);
        std::unique_lock lock(mutex);
        // If the reader holds the record back, the wait ends after Patience with false. The writer
        // then sends the rest and closes, so a failure shows up as a failed check and not as a
        // test that hangs.
        firstAlone = handedOn.wait_for(lock, Patience, [&] { return !seen.isEmpty(); });
        // The reader's callbacks take the same mutex. Holding it during a write, which can block
        // on a full pipe, could leave both sides waiting for each other.
        lock.unlock();
        file.write(rest);
    });
    ReadRecords(
        fifo,
        [&](Reading&& reading) {
            const std::lock_guard lock(mutex);
            seen << RecordKindText(reading.kind);
            handedOn.notify_all();
        },
        [&](QString&& why) {
            const std::lock_guard lock(mutex);
            seen << why;
        });
    // `firstAlone` is written by the writer thread; after the join it may be read without the
    // lock.
    writer.join();
    QVERIFY(firstAlone);
    QCOMPARE(seen, (QStringList{"ok", "no answer"}));
}

// A long recording through a pipe in writes of odd sizes, the byte-order mark split among
// them: every record comes through.
void TestCliRecords::readsAWholeRecordingFromAFifo_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("record");
    QTest::newRow("csv") << CsvHeader() << CsvRecord(RecordFields(Answered("B50103A532010A3B")));
    QTest::newRow("json lines") << QByteArray()
                                << JsonLine(RecordFields(Answered("B50103A532010A3B")));
    QTest::newRow("text") << QByteArray() << TextLine(Answered("B50103A532010A3B"));
}

void TestCliRecords::readsAWholeRecordingFromAFifo() {
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, record);
    constexpr int Records = 3000;
    QByteArray content = "\xEF\xBB\xBF" + head;
    for (int i = 0; i < Records; ++i)
        content += record;
    QTemporaryDir folder;
    const QString fifo = folder.filePath(QStringLiteral("fifo"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    std::thread writer([&] {
        // A reader that stops early fails the test, not the test program.
        sigset_t pipe;
        // The signal mask belongs to the thread that sets it, so it has to be set inside the
        // writer and before its first write. A write to a closed pipe then returns an error, and
        // the loop below ends.
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        QFile file(fifo);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        // The first two writes, of one and two bytes, split the three-byte mark. The large size is
        // more than a Linux pipe holds by default, 65,536 bytes, so the writer also has to wait
        // for the reader in the middle of a write.
        const std::array<qsizetype, 5> sizes{1, 2, 7, 4093, 70'001};
        // The loop body writes the size at `piece`, and the step adds that same size before moving
        // on: bytes 0, 1 to 2, 3 to 9, 10 to 4102 and so on, then round again. Near the end `mid`
        // returns just what is left, so the last write may be shorter.
        for (qsizetype at = 0, piece = 0; at < content.size();
             at += sizes[piece++ % sizes.size()]) {
            if (file.write(content.mid(at, sizes[piece % sizes.size()])) < 0)
                return;
        }
    });
    int readings = 0;
    QStringList skipped;
    ReadRecords(
        fifo, [&](Reading&&) { ++readings; }, [&](QString&& why) { skipped << why; });
    writer.join();
    QCOMPARE(skipped, QStringList());
    QCOMPARE(readings, Records);
}

// A stream without line breaks (a device, not a file) ends with an error once it has run
// the longest line that is skipped.
void TestCliRecords::endlessLineIsAnError() {
    try {
        // /dev/zero never ends and never gives a line break. Skipping an over-long line and
        // waiting for its end would run forever here, so the reader needs an upper bound even for
        // what it throws away.
        ReadRecords(
            QStringLiteral("/dev/zero"), [](Reading&&) {}, [](QString&&) {});
        QFAIL("read to an end");
    } catch (const UsageError& error) {
        QVERIFY2(
            error.Message().contains(
                QStringLiteral("no line break in its first %1 MiB").arg(LongestSkippedLine >> 20)),
            qPrintable(error.Message()));
    }
}

namespace {

// What a test folder holds before --out is given: "file:content", "fifo", "dangling link" or
// nothing.
bool Prepare(const QString& path, const QString& kind) {
    if (kind.startsWith(u"file:")) {
        QFile file(path);
        // The five characters of "file:" are cut off and the rest is the content. A bare "file:"
        // therefore makes an empty file, which is not the same as an empty kind, for which nothing
        // is made.
        const QByteArray content = kind.mid(5).toUtf8();
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }
    if (kind == u"fifo")
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    // The link points at a name beside it that is never created.
    if (kind == u"dangling link")
        return QFile::link(path + QStringLiteral(".target"), path);
    return true;
}

// An empty cell means that no format was asked for, so the output has to choose one itself; that
// differs from asking for a certain one.
std::optional<RecordFormat> OutFormat(const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional(ParseFormat(text));
}

} // namespace

// Each is refused as a usage error before a record exists, and leaves what was there as it was.
void TestCliRecords::outIsRefusedBeforeAnythingIsWritten_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("there");
    QTest::addColumn<QString>("outFormat");
    QTest::addColumn<QString>("message");
    const QString csv = QStringLiteral("file:") + QString::fromUtf8(CsvHeader());
    QTest::newRow("png") << "level.png"
                         << ""
                         << ""
                         << "is a picture's name";
    // The ending is refused in capitals too, and asking for a record format does not change that.
    QTest::newRow("svg, whatever the form asked") << "level.SVG"
                                                  << ""
                                                  << "csv"
                                                  << "is a picture's name";
    QTest::newRow("csv recording, jsonl asked")
        << "level.csv" << csv << "jsonl"
        << "holds CSV records; records in JSON Lines are not";
    QTest::newRow("json lines in a .txt") << "level.txt"
                                          << "file:{\"time\":1}\n"
                                          << ""
                                          << "holds JSON Lines records";
    QTest::newRow("text in a .jsonl") << "level.jsonl"
                                      << "file:2026-12-15T09:30:01 COM3\n"
                                      << ""
                                      << "holds text records";
    // Neither the ending .log nor the option names a form, so JSON Lines is taken, and that does
    // not match the CSV in the file.
    QTest::newRow("unnamed form is json lines") << "level.log" << csv << ""
                                                << "holds CSV records; records in JSON Lines";
    // Opening a FIFO for writing would normally wait for a reader. Here the output must refuse at
    // once, or the test would hang.
    QTest::newRow("fifo without a reader") << "level.jsonl"
                                           << "fifo"
                                           << ""
                                           << "a FIFO that no process reads from";
    QTest::newRow("missing folder") << "missing/level.csv"
                                    << ""
                                    << "" << qt_error_string(ENOENT);
}

void TestCliRecords::outIsRefusedBeforeAnythingIsWritten() {
    QFETCH(QString, name);
    QFETCH(QString, there);
    QFETCH(QString, outFormat);
    QFETCH(QString, message);
    QTemporaryDir folder;
    const QString path = folder.filePath(name);
    QVERIFY(Prepare(path, there));
    // QDir::System brings in FIFOs and links to nothing, which a plain listing leaves out. Without
    // it such an entry could vanish or appear unseen.
    const QStringList before = QDir(folder.path()).entryList(QDir::AllEntries | QDir::System);
    try {
        // The first argument is Text in each row, yet the messages speak of JSON Lines for
        // level.log, so it does not decide the form of the file. The constructor itself has to
        // throw, since no record is ever written here.
        RecordOutput output(RecordFormat::Text, OutFormat(outFormat), path);
        QFAIL("accepted");
    } catch (const UsageError& error) {
        QVERIFY2(error.Message().contains(message), qPrintable(error.Message()));
        QVERIFY(error.Message().contains(name));
    }
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::System), before);
    if (there.startsWith(u"file:"))
        QCOMPARE(QString::fromUtf8(ReadAll(path)), there.mid(5));
}

// Until a record exists nothing is created or removed: a missing file stays missing, a link
// to a missing file stays a link to nothing.
void TestCliRecords::outIsCreatedOnlyWithTheFirstRecord_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("there");
    QTest::addColumn<QString>("outFormat");
    QTest::newRow("missing file") << "level.csv"
                                  << ""
                                  << "";
    QTest::newRow("dangling link") << "level.csv"
                                   << "dangling link"
                                   << "";
    // An empty file holds no records that could clash, so text is accepted even under a .csv name.
    QTest::newRow("empty file, any form") << "level.csv"
                                          << "file:"
                                          << "text";
    QTest::newRow("records of the same form") << "level.txt"
                                              << "file:2026-12-15T09:30:01 COM3\n"
                                              << "";
    // The option outweighs the ending: the file holds JSON Lines, JSON Lines is asked for, and the
    // name .csv does not matter.
    QTest::newRow("form asked over the name") << "level.csv"
                                              << "file:{\"time\":1}\n"
                                              << "jsonl";
}

void TestCliRecords::outIsCreatedOnlyWithTheFirstRecord() {
    QFETCH(QString, name);
    QFETCH(QString, there);
    QFETCH(QString, outFormat);
    QTemporaryDir folder;
    const QString path = folder.filePath(name);
    QVERIFY(Prepare(path, there));
    const QStringList before = QDir(folder.path()).entryList(QDir::AllEntries | QDir::System);
    const QByteArray content = ReadAll(path);
    {
        RecordOutput output(RecordFormat::Text, OutFormat(outFormat), path);
        // Checked once while the output is open and again after its destructor has run, since
        // either one might create, truncate or replace the file. A link that was replaced by a
        // file of the same name is caught by the last check.
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::System), before);
    }
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::System), before);
    QCOMPARE(ReadAll(path), content);
    if (there == u"dangling link")
        QVERIFY(QFileInfo(path).isSymLink());
}

// A file begun by a version that wrote fewer fields: the records appended under it are read by
// their own field names, and the old ones still by theirs.
void TestCliRecords::csvAppendedToAnOlderHeaderReadsBack() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("night.csv"));
    QStringList older = RecordFieldNames();
    // Drops "frames", the last field, from the header, and below the matching cell from the
    // record, so that both have 25 columns.
    older.removeLast();
    QStringList oldRecord =
        QString::fromUtf8(CsvRecord(RecordFields(Unanswered()))).trimmed().split(u',');
    oldRecord.removeLast();
    QVERIFY(WriteFile(path, CsvLine(older) + CsvLine(oldRecord)));
    {
        // The block makes sure that the output is finished and destroyed before the file is read.
        // The form comes from the name night.csv, as no format is passed.
        RecordOutput output(std::nullopt, std::nullopt, path, RecordOutput::Screen::None);
        QVERIFY(output.Write(Answered("B50103A532010A3B")));
        QVERIFY(output.Finish());
    }
    const Recording recording = ReadRecording(path);
    QCOMPARE(recording.skipped, QStringList());
    QCOMPARE(recording.readings.size(), 2);
    QCOMPARE(recording.readings[0].kind, RecordKind::NoAnswer);
    // The new record has one column more than the first header. It must come back as an answer
    // with its values in place, and `skipped` above shows that it was not turned down for its
    // number of fields.
    QCOMPARE(recording.readings[1].kind, RecordKind::Answer);
    QCOMPARE(recording.readings[1].percent, std::optional<double>(50));
}

// A reader that stopped reading cannot make the records waiting for it grow without end, nor
// stop the run: records beyond the limit miss that output, and its end names what it did not
// take. Every record the output does not name reaches the reader, the one blocked half-way
// included.
void TestCliRecords::recordsWaitingForAStuckReaderAreBounded() {
    QTemporaryDir folder;
    const QString fifo = folder.filePath(QStringLiteral("stuck.jsonl"));
    const UniqueFd reader = StuckFifoReader(fifo);
    // Shrinking the pipe to one page makes it fill up after a few records, so that nearly all the
    // rest has to wait in the output.
    QVERIFY(reader.get() >= 0 && OnePagePipe(reader.get()));
    const Exchange record = Answered("B50003A532010A3B");
    const qsizetype size = FormatRecord(RecordFormat::JsonLines, record).size();
    // Twice as many bytes as may wait, so about half of the records have to be turned away.
    const qsizetype handed = 2 * WaitingRecordsLimit / size;
    QString failure;
    {
        RecordOutput output(std::nullopt, std::nullopt, fifo, RecordOutput::Screen::None);
        // Write keeps returning true even for records that miss this output, since the run must go
        // on; the loss is told by Finish and Failure.
        for (qsizetype i = 0; i < handed; ++i)
            QVERIFY(output.Write(record));
        QVERIFY(!output.Finish());
        failure = output.Failure();
    }
    static const QRegularExpression counts(QStringLiteral(
        "the (\\d+) records waiting for it are not written; (\\d+) records missed it"));
    const QRegularExpressionMatch said = counts.match(failure);
    QVERIFY2(said.hasMatch(), qPrintable(failure));
    const qsizetype waiting = said.captured(1).toLongLong();
    const qsizetype missed = said.captured(2).toLongLong();
    // The limit may be overrun by at most one record. About half of the records fit in it and a
    // page more in the pipe, so nearly half miss; a third is a bound with room to spare.
    QVERIFY2(waiting * size <= WaitingRecordsLimit + size && missed >= handed / 3,
             qPrintable(failure));
    // Now the reader drains the pipe to its end. The record that was blocked half-way gets its
    // remaining bytes through, so the data ends in a line break and not in a torn line.
    const QByteArray read = ReadToEnd(reader.get());
    QVERIFY(read.endsWith('\n'));
    // Not counting the missed and the waiting records gives those written in full. The blocked one
    // was counted as waiting but arrives after all, hence + 1: of 1000 handed over with 400 missed
    // and 590 waiting, 11 lines would be read.
    QCOMPARE(read.count('\n'), handed - missed - waiting + 1);
}

// A run that ends while its output still blocks on a record does not count that one as written.
void TestCliRecords::lastRecordBlockedIsNotWritten_data() {
    QTest::addColumn<int>("beyond"); // records the run makes beyond what the pipe holds
    QTest::newRow("the pipe holds every record") << 0;
    QTest::newRow("the pipe holds one record fewer") << 1;
}

void TestCliRecords::lastRecordBlockedIsNotWritten() {
    QFETCH(int, beyond);
    QTemporaryDir folder;
    const QString fifo = folder.filePath(QStringLiteral("stuck.jsonl"));
    // Declared before the output and so destroyed after it: the reading end stays open for the
    // output's whole life, and a full pipe blocks the writer instead of giving it an error.
    const UniqueFd reader = StuckFifoReader(fifo);
    QVERIFY(reader.get() >= 0 && OnePagePipe(reader.get()));
    const Exchange record = Answered("B50003A532010A3B");
    // The division rounds down to whole records. Were a record 500 bytes long, 8 would take 4000
    // of the 4096 bytes, and a ninth would find room for 96 and block on the rest.
    const qsizetype fit = 4096 / FormatRecord(RecordFormat::JsonLines, record).size();
    RecordOutput output(std::nullopt, std::nullopt, fifo, RecordOutput::Screen::None);
    for (qsizetype i = 0; i < fit + beyond; ++i)
        QVERIFY(output.Write(record));
    // Nobody reads during this test. Finish still succeeds when each byte has gone into the pipe;
    // with one record more it must fail, although part of that record is already in the pipe.
    QCOMPARE(output.Finish(), beyond == 0);
    if (beyond > 0)
        QVERIFY2(output.Failure().contains("the 1 records waiting for it are not written"),
                 qPrintable(output.Failure()));
}

// Starts the tests with a QCoreApplication, so no display is needed. The class is declared in a
// .cpp file, so the code that moc makes for it has to be included below.
QTEST_GUILESS_MAIN(TestCliRecords)
#include "tst_clirecords.moc"
