// Test plans as a lab writes them: what a good plan means, and the exact message of a bad one.

#include "testplan/Plan.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace orvale;

// Feeds plan texts to ParsePlan and files to ReadPlan, then compares what comes back: the filled
// Plan for a good text, the whole PlanError message for a bad one. Bad texts and bad files are
// kept as tables, so a new case is one more row and the test body stays as it is. Messages carry
// line and column, which ties a row's expected error to the exact layout of its text: a line added
// or a blank removed moves the numbers. The tests share only one constant, so they can run in any
// order.
class PlanTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test does not run a slot ending in _data as a test. It calls it to fill the table, then
    // runs the slot of the same name without the ending once per row, so the two names must change
    // together.
    void badPlans_data();
    void badPlans();
    void goodPlan();
    void lineDefaultsAndSchedules_data();
    void lineDefaultsAndSchedules();
    void refusedFiles_data();
    void refusedFiles();
};

namespace {

const QByteArray Head = "name = \"bench check\"\n";

} // namespace

void PlanTest::badPlans_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("toml syntax")
        << QByteArray("name = \"x\nfoo")
        << "p.toml:1:10: Error while parsing string: unescaped control characters other than TAB "
           "(U+0009) are explicitly prohibited";
    QTest::newRow("no name") << QByteArray("[[step]]\ncommand = \"filling\"\n")
                             << "p.toml:1:1: the plan has no name: name = \"...\"";
    // Head alone satisfies the name check, so the next demand is what gets reported. Something
    // absent has no place of its own, hence 1:1 here and for the missing name.
    QTest::newRow("no step") << Head << "p.toml:1:1: the plan has no step: [[step]]";
    QTest::newRow("unknown top field")
        << Head + "steps = 1\n"
        << "p.toml:2:1: unknown field 'steps' in the plan; expected one of: name, line, step";
    QTest::newRow("unknown step field")
        << Head + "[[step]]\ncommand = \"filling\"\ncuont = 3\n"
        << "p.toml:4:1: unknown field 'cuont' in [[step]]; expected one of: name, prompt, "
           "command, parameters, count, duration, every, each_answer, over_step";
    QTest::newRow("unknown answer field")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.each_answer]\nfiling = 3\n"
        << "p.toml:5:1: unknown field 'filing' in each_answer; expected one of: address, "
           "answer, result, latency_ms, start_byte, answer_address, data_count, command_code, "
           "working_mode, reserved_bit, from_sensor, data, parameters, filling_percent, "
           "fault_code, litres, check_value, check_byte, check, fault, frames, parameter_N";
    // An error about a value points at the value, not at its key: filling_percent takes columns 1
    // to 15, then come blank, equals sign and blank, so the opening bracket is column 19. Unknown
    // keys, by contrast, are reported at column 1, where the key starts.
    QTest::newRow("inverted range")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.each_answer]\n"
                  "filling_percent = [60, 40]\n"
        << "p.toml:5:19: inverted range: min 60 is above max 40";
    // The table form of a range goes through the same order check as the list form, and the
    // message prints 4.5 without rounding it.
    QTest::newRow("inverted open range")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.each_answer]\n"
                  "litres = { min = 5, max = 4.5 }\n"
        << "p.toml:5:10: inverted range: min 5 is above max 4.5";
    QTest::newRow("range of text")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.each_answer]\nresult = [1, 2]\n"
        << "p.toml:5:10: result is text, which has no range";
    QTest::newRow("value of the wrong type")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.each_answer]\n"
                  "filling_percent = \"50\"\n"
        << "p.toml:5:19: filling_percent is a number; expected a number, [min, max] or { "
           "one_of = [...] }";
    QTest::newRow("unknown command")
        << Head + "[[step]]\ncommand = \"level\"\n"
        << "p.toml:3:11: unknown command 'level'; expected one of: filling, measurements, "
           "settings, parameters";
    QTest::newRow("no expectation")
        << Head + "[[step]]\nname = \"idle\"\ncommand = \"filling\"\n"
        << "p.toml:2:1: step 'idle' can never be judged: it has no expectation (each_answer or "
           "over_step)";
    QTest::newRow("filling field of another command")
        << Head + "[[step]]\nname = \"s\"\ncommand = \"settings\"\n[step.each_answer]\n"
                  "filling_percent = [0, 100]\n"
        << "p.toml:6:1: step 's' can never be judged: filling_percent comes only with command "
           "\"filling\", not \"settings\"";
    // The step asks for 1 and 2, so a limit on 3 would wait for a value that is not requested. It
    // is caught while reading the plan, before a sensor is involved.
    QTest::newRow("parameter not asked")
        << Head + "[[step]]\nname = \"p\"\ncommand = \"parameters\"\nparameters = [1, 2]\n"
                  "[step.each_answer]\nparameter_3 = 7\n"
        << "p.toml:7:1: step 'p' can never be judged: parameter_3 is not among the parameters "
           "it asks for";
    QTest::newRow("trend of one answer")
        << Head + "[[step]]\nname = \"t\"\ncommand = \"filling\"\n[step.over_step]\n"
                  "filling = \"rising\"\n"
        << "p.toml:5:1: step 't' can never be judged: a trend needs at least two answers; give "
           "count or duration";
    QTest::newRow("parameters without numbers")
        << Head + "[[step]]\ncommand = \"parameters\"\n"
        << "p.toml:2:1: command \"parameters\" wants its parameter numbers: parameters = [1, 2, "
           "10]";
    QTest::newRow("prompt with a command")
        << Head + "[[step]]\nprompt = \"Fill it\"\ncommand = \"filling\"\n"
        << "p.toml:4:11: an operator step (prompt) asks the sensor nothing; 'command' does not "
           "go with it";
    // The longest duration, 8784h, is 366 days of 24 hours. A unit that is not known is answered
    // with the same message as a value out of bounds, so the text has to give both the forms and
    // the limits.
    QTest::newRow("bad duration")
        << Head + "[[step]]\ncommand = \"filling\"\nduration = \"10 parsecs\"\n"
        << "p.toml:4:12: duration wants a duration such as 300ms, 1s, 10m or 2h (a bare number is "
           "milliseconds), from 1ms to 8784h, not '10 parsecs'";
    // Addresses may also be text holding a range, as here, besides the list of numbers in
    // goodPlan. The message speaks of --address even though the text came from a plan, and the
    // plan's own place is put in front of it.
    QTest::newRow("bad addresses")
        << Head + "[line]\naddresses = \"3-1\"\n"
        << "p.toml:3:13: --address: the range 3-1 runs backwards; write 1-3";
    QTest::newRow("negative count limit")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.over_step]\nno_answer_at_most = -1\n"
        << "p.toml:5:21: no_answer_at_most wants a whole number from 0 to 1000000000";
    // Hostile plans: each refused with its place before anything is sent.
    QTest::newRow("dotted names 40 000 deep, a stack overflow in the parser")
        << Head + "a" + QByteArray(".a").repeated(40'000) + " = 1\n"
        << "p.toml:2:130: nested more than 64 deep (tables, lists or dotted keys); a plan is a "
           "short, flat text";
    // A quoted name and its dot take four characters, so the 65th dot, the first beyond the limit
    // of 64, is at column 4 * 65 = 260. In the row before, a name and dot take two, which gives
    // 130.
    QTest::newRow("quoted dotted names deep")
        << Head + QByteArray("\"a\".").repeated(40'000) + "b = 1\n"
        << "p.toml:2:260: nested more than 64 deep (tables, lists or dotted keys); a plan is a "
           "short, flat text";
    // The value starts at column 5, so the 65th bracket is at column 4 + 65 = 69. The lists are
    // left open on purpose: the depth has to be reported before the missing closing brackets are.
    QTest::newRow("lists 40 000 deep")
        << Head + "x = " + QByteArray(40'000, '[') + "\n"
        << "p.toml:2:69: nested more than 64 deep (tables, lists or dotted keys); a plan is a "
           "short, flat text";
    QTest::newRow("dots and brackets in strings and comments are no nesting")
        << Head + "# " + QByteArray(100, '[') + QByteArray(100, '.') + "\nx = \"" +
               QByteArray(100, '{') + "\"\ny = '''\n" + QByteArray(100, '.') + "\n'''\n"
        << "p.toml:3:1: unknown field 'x' in the plan; expected one of: name, line, step";
    // Every ordered comparison with nan is false, so a check for min above max cannot catch it. It
    // needs a check of its own, in each form a limit can take: this row and the next three.
    QTest::newRow("nan limit")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.each_answer]\nfilling_percent = nan\n"
        << "p.toml:5:19: filling_percent wants a number, not infinity or nan";
    // Here the place is the bad end itself, column 23, not the list that starts at column 19.
    QTest::newRow("infinite range")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.each_answer]\n"
                  "filling_percent = [0, inf]\n"
        << "p.toml:5:23: filling_percent max wants a number";
    QTest::newRow("infinite open range")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.each_answer]\nlitres = { max = -inf }\n"
        << "p.toml:5:18: litres.max wants a number";
    QTest::newRow("nan over the step")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.over_step]\n"
                  "latency_p95_ms_at_most = nan\n"
        << "p.toml:5:26: latency_p95_ms_at_most wants a number";
    // Results are compared with regard to case. A misspelt text would otherwise be a limit that no
    // answer can meet, failing good sensors.
    QTest::newRow("a result no record has")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.each_answer]\nresult = \"OK\"\n"
        << "p.toml:5:10: no answer's result is 'OK'; it is one of: ok, check error, sensor fault, "
           "several answers";
    // Each entry of one_of is checked by itself: column 28 is the second one, as the first is a
    // real result. Silence is not a property of an answer; it is limited over the step with
    // no_answer_at_most.
    QTest::newRow("a result no answer has, among others")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.each_answer]\n"
                  "result = { one_of = [\"ok\", \"no answer\"] }\n"
        << "p.toml:5:28: no answer's result is 'no answer'; it is one of: ok, check error, sensor "
           "fault, several answers";
    QTest::newRow("a check no record has")
        << Head + "[[step]]\ncommand = \"filling\"\n[step.each_answer]\ncheck = \"ok\"\n"
        << "p.toml:5:9: no answer's check is 'ok'; it is one of: right, wrong";
    // 25ms is the largest refused whole millisecond, one below the smallest allowed value of 26ms,
    // so the row holds the boundary in place.
    QTest::newRow("a timeout within the quiet that ends an answer")
        << Head + "[line]\ntimeout = \"25ms\"\n"
        << "p.toml:3:11: timeout wants a duration such as 300ms, 1s, 10m or 2h (a bare number is "
           "milliseconds), from 26ms to 10m, not '25ms'";
    QTest::newRow("negative several answers")
        << Head +
               "[[step]]\ncommand = \"filling\"\n[step.over_step]\nseveral_answers_at_most = -1\n"
        << "p.toml:5:27: several_answers_at_most wants a whole number from 0 to 1000000000";
    // The count of 5 keeps the rule about trends of a single answer out of the way, leaving only
    // the wrong word to report.
    QTest::newRow("unknown trend")
        << Head + "[[step]]\ncommand = \"filling\"\ncount = 5\n[step.over_step]\n"
                  "filling = \"up\"\n"
        << "p.toml:6:11: filling wants \"rising\" or \"falling\", not 'up'";
}

void PlanTest::badPlans() {
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    try {
        (void)ParsePlan(QStringLiteral("p.toml"), text);
        // Reached only if ParsePlan did not throw. Without it a bad plan that was accepted would
        // pass the test unnoticed.
        QFAIL("the plan was taken");
    } catch (const PlanError& caught) {
        QCOMPARE(caught.Message(), error);
    }
}

// One plan with all three kinds of step checks what is inherited from [line], what a step sets for
// itself and what is filled in when nothing is written.
void PlanTest::goodPlan() {
    const Plan plan = ParsePlan(QStringLiteral("p.toml"), R"(name = "incoming"
[line]
port = "COM3"
addresses = [1, 2]
every = "200ms"
timeout = "150ms"

[[step]]
prompt = "Fill the tank to 50 % and press Enter"

[[step]]
name = "levels"
command = "filling"
count = 10
[step.each_answer]
result = "ok"
filling_percent = [40, 60]
working_mode = true
fault = { one_of = ["", "x"] }
[step.over_step]
no_answer_at_most = 1
latency_p95_ms_at_most = 80
filling = "falling"

[[step]]
command = "parameters"
parameters = [3, 1]
duration = "2s"
every = "500ms"
[step.each_answer]
parameter_3 = { max = 100 }
)");
    QCOMPARE(plan.name, QStringLiteral("incoming"));
    QCOMPARE(plan.port, QStringLiteral("COM3"));
    QCOMPARE(plan.addresses, (QList<int>{1, 2}));
    QCOMPARE(plan.timeout, milliseconds(150));
    QCOMPARE(plan.steps.size(), 3);
    QVERIFY(plan.steps[0].IsOperatorStep());
    const Step& levels = plan.steps[1];
    // The step gives no pace, so it takes the 200ms of [line]. The third step overrides it with
    // 500ms.
    QCOMPARE(levels.every, milliseconds(200));
    QCOMPARE(levels.count, 10);
    // Limits keep the order in which they are written, which the indexes below rely on: result,
    // filling_percent, working_mode, fault.
    QCOMPARE(levels.eachAnswer.size(), 4);
    QCOMPARE(levels.eachAnswer[1].limit.Text(), QStringLiteral("[40, 60]"));
    QCOMPARE(levels.eachAnswer[2].limit.Text(), QStringLiteral("= true"));
    QCOMPARE(levels.eachAnswer[3].limit.Text(), QStringLiteral("one of: , x"));
    QCOMPARE(levels.overStep.noAnswerAtMost, 1);
    // The plan does not mention check errors, and an unwritten limit means that none is tolerated,
    // not that any number is.
    QCOMPARE(levels.overStep.checkErrorsAtMost, 0);
    QCOMPARE(levels.overStep.latencyP95AtMost, 80.0);
    QCOMPARE(levels.overStep.filling, Trend::Falling);
    const Step& parameters = plan.steps[2];
    // A step without a name is called by its place, counted from 1 and with the operator step
    // included.
    QCOMPARE(parameters.name, QStringLiteral("step 3"));
    // ticked is indexed from 0 while parameters are numbered from 1: numbers 3 and 1 set entries 2
    // and 0. The order in the plan does not matter here.
    QVERIFY(parameters.ticked[0] && parameters.ticked[2] && !parameters.ticked[1]);
    QCOMPARE(parameters.eachAnswer[0].parameter, 3);
    QCOMPARE(parameters.eachAnswer[0].limit.Text(), QStringLiteral("<= 100"));
    // 2s at a pace of 500ms gives requests at 0, 500, 1000 and 1500ms; the end of the duration
    // itself is not a slot.
    QCOMPARE(parameters.Slots(), 4);
    // SHA-256 is 32 bytes, written as two hexadecimal digits each.
    QCOMPARE(plan.sha256.size(), 64);
}

void PlanTest::lineDefaultsAndSchedules_data() {
    QTest::addColumn<QByteArray>("step");
    QTest::addColumn<qint64>("asked");
    QTest::addColumn<qint64>("every");
    QTest::newRow("once") << QByteArray() << qint64(1) << qint64(1000);
    QTest::newRow("count") << QByteArray("count = 7\n") << qint64(7) << qint64(1000);
    // The slots start at 0, 300, 600 and 900ms, all before the end at 1000ms. A duration that is
    // not a multiple of the pace is therefore rounded up: 1000 / 300 gives 4, not 3.
    QTest::newRow("duration, own every")
        << QByteArray("duration = \"1s\"\nevery = \"300ms\"\n") << qint64(4) << qint64(300);
    // Whichever ends first wins: ten slots would fit into 10s at the default pace, but count stops
    // at 3.
    QTest::newRow("count within duration")
        << QByteArray("duration = \"10s\"\ncount = 3\n") << qint64(3) << qint64(1000);
}

void PlanTest::lineDefaultsAndSchedules() {
    QFETCH(QByteArray, step);
    QFETCH(qint64, asked);
    QFETCH(qint64, every);
    // The row's lines must go before [step.each_answer], since TOML gives every key after that
    // header to the inner table. The result limit is there because a step without an expectation
    // is refused.
    const Plan plan =
        ParsePlan(QStringLiteral("p.toml"), Head + "[[step]]\ncommand = \"filling\"\n" + step +
                                                "[step.each_answer]\nresult = \"ok\"\n");
    // With no [line] table at all, address 0 and a timeout of 500ms apply.
    QCOMPARE(plan.addresses, QList<int>{0});
    QCOMPARE(plan.timeout, milliseconds(500));
    QCOMPARE(plan.steps[0].Slots(), asked);
    QCOMPARE(plan.steps[0].every.count(), every);
}

void PlanTest::refusedFiles_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error"); // after the path
    QTest::newRow("missing") << "missing.toml"
                             << ": No such file or directory";
    QTest::newRow("folder") << "folder"
                            << ": is no plain file";
    // Opening a FIFO for reading blocks until somebody opens it for writing, and nobody does here.
    // The kind of file must be found out without such an open, or this row hangs instead of
    // failing.
    QTest::newRow("FIFO, which would hold the run") << "fifo"
                                                    << ": is no plain file";
    QTest::newRow("huge") << "huge.toml"
                          << ": larger than 1024 KiB; a plan is a short text";
}

void PlanTest::refusedFiles() {
    QFETCH(QString, name);
    QFETCH(QString, error);
    // Each row gets a fresh folder with all the odd files in it, removed again at the end of the
    // row. missing.toml is the one name that is not created.
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkdir("folder"));
    QVERIFY(::mkfifo(QFile::encodeName(folder.filePath("fifo")).constData(), 0600) == 0);
    QFile huge(folder.filePath("huge.toml"));
    QVERIFY(huge.open(QIODevice::WriteOnly));
    // Head is 21 bytes, and the comment marks and newline add 3, so the file is 24 bytes over 1024
    // KiB. The filler is a TOML comment, so size is the objection rather than syntax.
    QVERIFY(huge.write(Head + "# " + QByteArray(1024 * 1024, 'x') + '\n') > 0);
    // QFile buffers its writes; closing puts all the bytes in the file before ReadPlan looks at
    // its size.
    huge.close();
    try {
        (void)ReadPlan(folder.filePath(name));
        QFAIL("the file was taken");
    } catch (const PlanError& caught) {
        QCOMPARE(caught.Message(), folder.filePath(name) + error);
    }
}

// Runs the tests under QCoreApplication, so no display is needed. The moc file has to be included
// below because a class with Q_OBJECT is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(PlanTest)
#include "tst_plan.moc"
