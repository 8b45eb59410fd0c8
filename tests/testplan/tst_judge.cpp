// Each kind of limit against records at its edge: the step's verdict and the check that fails.

#include "testplan/Judge.h"

#include <QTest>

using namespace orvale;

namespace {

// One record of a test row in short form; RecordOf expands it into the Exchange that the judge
// takes. The defaults describe a plain answer, so a row that is about the kind alone can write
// {RecordKind::NoAnswer}. Rows also fill it by position, as in {RecordKind::Answer, 50, 10, 0,
// false}, so the order of the members must stay as it is.
struct Answer {
    RecordKind kind = RecordKind::Answer;
    int percent = 50;
    double latencyMs = 10;
    std::uint32_t parameter3 = 0;
    bool workingMode = true;
};

Answer Ok(int percent, double latencyMs = 10) {
    return {RecordKind::Answer, percent, latencyMs};
}

Exchange RecordOf(const Answer& given, int index) {
    Exchange exchange;
    exchange.sentAt = QDateTime(QDate(2026, 1, 5), QTime(10, 0)).addSecs(index * 10);
    exchange.address = 1;
    exchange.command = QStringLiteral("filling");
    // A missing answer is an exchange whose event keeps its default and whose answer stays unset.
    if (given.kind == RecordKind::NoAnswer)
        return exchange;
    if (given.kind == RecordKind::NoLine) {
        exchange.event = Exchange::Event::NoLine;
        return exchange;
    }
    if (given.kind == RecordKind::NotSent) {
        exchange.event = Exchange::Event::NotSent;
        return exchange;
    }
    if (given.kind == RecordKind::LineLost) {
        exchange.event = Exchange::Event::LineLost;
        // This text must come back in the verdict's reason, see the "line lost" row of
        // benchFaults_data.
        exchange.reason = QStringLiteral("adapter unplugged");
        return exchange;
    }
    DecodedAnswer answer;
    answer.checkRight = given.kind != RecordKind::CheckError;
    // The status has to be given a value before the next line can reach into it.
    answer.status = StatusBits{};
    answer.status->workingMode = given.workingMode;
    // A faulty record gets a fault code in place of a filling, so it offers no reading to the
    // range, spread or trend limits. Otherwise percent is narrowed to eight bits, so rows must
    // keep it within 0 to 255.
    if (given.kind == RecordKind::SensorFault)
        answer.faultCode = 0xFE;
    else
        answer.fillingPercent = std::uint8_t(given.percent);
    answer.parameters.push_back({3, given.parameter3});
    if (given.kind == RecordKind::SeveralAnswers) {
        // Two whole frames of one delivery, as two sensors on one address answer.
        const Frame frame{0xB5, 0x05, 0x03, 0xA5, 0x32, 0x01, 0xF7, 0xF7};
        // The doubled bytes are all that tells this record from a plain answer; the decoded fields
        // are filled the same way for both.
        answer.bytes = frame;
        answer.bytes.insert(answer.bytes.end(), frame.begin(), frame.end());
    }
    exchange.answer = answer;
    exchange.latencyMs = given.latencyMs;
    return exchange;
}

// Parses a one-step plan. The expectations come last because a TOML header such as
// [step.each_answer] belongs to the latest [[step]] above it. The text must yield at least one
// step, since constFirst needs a list that is not empty. The step is returned by value, as the
// plan ends with this function.
Step StepOf(const QByteArray& expectations, const QByteArray& command = "filling") {
    const Plan plan =
        ParsePlan(QStringLiteral("p.toml"), "name = \"j\"\n[[step]]\ncount = 10\ncommand = \"" +
                                                command + "\"\n" + expectations);
    return plan.steps.constFirst();
}

} // namespace

// Lets a test column hold a list of records. The macro has to stand outside any namespace and
// after Answer is complete.
Q_DECLARE_METATYPE(QList<Answer>)

class JudgeTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: it runs limits_data once to build the table, then limits once
    // for each row.
    void limits_data();
    void limits();
    void benchFaults_data();
    void benchFaults();
    void percentile_data();
    void percentile();
};

void JudgeTest::limits_data() {
    QTest::addColumn<QByteArray>("expectations");
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<QString>("failing"); // the check that fails, or the reason; empty: passes

    const QByteArray range = "[step.each_answer]\nfilling_percent = [40, 60]\n";
    QTest::newRow("range, both edges") << range << QList<Answer>{Ok(40), Ok(60)} << QString();
    // Only the second record is outside, so the message names 39 at 10:00:10.000, while the part
    // in brackets spans both readings.
    QTest::newRow("range, below") << range << QList<Answer>{Ok(40), Ok(39)}
                                  << "filling_percent: 1 of 2 outside, first 39 at 10:00:10.000 "
                                     "(all: 39 to 40) ([40, 60])";
    QTest::newRow("range, above") << range << QList<Answer>{Ok(61)}
                                  << "filling_percent: 1 of 1 outside, first 61 at 10:00:00.000 "
                                     "(all: 61) ([40, 60])";
    const QByteArray least = "[step.each_answer]\nlatency_ms = { min = 5 }\n";
    QTest::newRow("open range, at min") << least << QList<Answer>{Ok(50, 5)} << QString();
    QTest::newRow("open range, under min")
        << least << QList<Answer>{Ok(50, 4.9)}
        << "latency_ms: 1 of 1 outside, first 4.9 at 10:00:00.000 (all: 4.9) (>= 5)";
    const QByteArray equal = "[step.each_answer]\nresult = \"ok\"\n";
    QTest::newRow("equal") << equal << QList<Answer>{Ok(50)} << QString();
    // The allowance of 5 faults keeps their count within its limit, so the result check is the
    // only one expected to fail.
    QTest::newRow("equal, a fault") << equal + "[step.over_step]\nsensor_faults_at_most = 5\n"
                                    << QList<Answer>{Ok(50), {RecordKind::SensorFault}}
                                    << "result: 1 of 2 outside, first sensor fault at 10:00:10.000 "
                                       "(all: ok, sensor fault) (= ok)";
    const QByteArray mode = "[step.each_answer]\nworking_mode = true\n";
    QTest::newRow("switch") << mode << QList<Answer>{Ok(50)} << QString();
    QTest::newRow("switch off")
        << mode << QList<Answer>{{RecordKind::Answer, 50, 10, 0, false}}
        << "working_mode: 1 of 1 outside, first false at 10:00:00.000 (all: false) (= true)";
    const QByteArray oneOf = "[step.each_answer]\nparameter_3 = { one_of = [7, 9] }\n";
    QTest::newRow("one of") << oneOf << QList<Answer>{{RecordKind::Answer, 50, 10, 9}} << QString();
    QTest::newRow("none of")
        << oneOf << QList<Answer>{{RecordKind::Answer, 50, 10, 8}}
        << "parameter_3: 1 of 1 outside, first 8 at 10:00:00.000 (all: 8) (one of: 7, 9)";
    // A missing answer counts against its own limit, which is 0 when the plan sets none; it is not
    // also reported as outside the filling range.
    QTest::newRow("no answer, none allowed by default")
        << range << QList<Answer>{Ok(50), {RecordKind::NoAnswer}} << "no answer: 1 (<= 0)";
    const QByteArray oneMissing = range + "[step.over_step]\nno_answer_at_most = 1\n";
    QTest::newRow("no answer, at most")
        << oneMissing << QList<Answer>{Ok(50), {RecordKind::NoAnswer}} << QString();
    QTest::newRow("no answer, over most")
        << oneMissing << QList<Answer>{Ok(50), {RecordKind::NoAnswer}, {RecordKind::NoAnswer}}
        << "no answer: 2 (<= 1)";
    // The allowance covers the one miss, so no count fails. The step still fails, through the
    // verdict's reason, because no record carried an answer.
    QTest::newRow("silence: nothing to judge")
        << range + "[step.over_step]\nno_answer_at_most = 5\n"
        << QList<Answer>{{RecordKind::NoAnswer}} << "no answer to judge";
    QTest::newRow("check error, none allowed by default")
        << range << QList<Answer>{{RecordKind::CheckError}} << "check error: 1 (<= 0)";
    // One record fails two checks here, and the expected text fixes their order: the result first,
    // then the count.
    QTest::newRow("several answers, none allowed by default")
        << equal << QList<Answer>{Ok(50), {RecordKind::SeveralAnswers}}
        << "result: 1 of 2 outside, first several answers at 10:00:10.000 (all: ok, several "
           "answers) (= ok)\nseveral answers: 1 (<= 0)";
    QTest::newRow("several answers, without a limit on the result")
        << range << QList<Answer>{{RecordKind::SeveralAnswers}} << "several answers: 1 (<= 0)";
    QTest::newRow("several answers, allowed")
        << range + "[step.over_step]\nseveral_answers_at_most = 1\n"
        << QList<Answer>{{RecordKind::SeveralAnswers}} << QString();
    QTest::newRow("check error, allowed") << range + "[step.over_step]\ncheck_errors_at_most = 1\n"
                                          << QList<Answer>{{RecordKind::CheckError}} << QString();
    const QByteArray faults = "[step.over_step]\nsensor_faults_at_most = 1\n";
    QTest::newRow("faults, at most")
        << faults << QList<Answer>{{RecordKind::SensorFault}} << QString();
    QTest::newRow("faults, over most")
        << faults << QList<Answer>{{RecordKind::SensorFault}, {RecordKind::SensorFault}}
        << "sensor fault: 2 (<= 1)";
    const QByteArray median = "[step.over_step]\nlatency_median_ms_at_most = 20\n";
    QTest::newRow("median at most")
        << median << QList<Answer>{Ok(50, 10), Ok(50, 20), Ok(50, 90)} << QString();
    QTest::newRow("median over") << median << QList<Answer>{Ok(50, 10), Ok(50, 20.5), Ok(50, 90)}
                                 << "latency_ms median: 20.5 ms of 3 answers (<= 20 ms)";
    // Sorted, the latencies are 1, 3, 21, 25, 90 and the third is 21. Taking the third as it
    // arrived would give 1 and let the step pass.
    QTest::newRow("median over, extremes in the middle")
        << median << QList<Answer>{Ok(50, 21), Ok(50, 90), Ok(50, 1), Ok(50, 25), Ok(50, 3)}
        << "latency_ms median: 21 ms of 5 answers (<= 20 ms)";
    QList<Answer> nineteenFast(19, Ok(50, 50));
    const QByteArray p95 = "[step.over_step]\nlatency_p95_ms_at_most = 50\n";
    // With 20 answers the 95 % rank is 19, and the nineteenth in order is still 50, so a single
    // slow answer is tolerated.
    QTest::newRow("p95 at most") << p95 << (nineteenFast + QList<Answer>{Ok(50, 99)}) << QString();
    QList<Answer> slowInTheMiddle = nineteenFast;
    // The second insert pushes 99 from place 7 to place 8. Of 21 answers the rank is 19.95 rounded
    // up to 20, which is 98 once sorted; the slow ones stand early so that an unsorted pick would
    // find 50.
    slowInTheMiddle.insert(7, Ok(50, 99));
    slowInTheMiddle.insert(3, Ok(50, 98));
    QTest::newRow("p95 over, extremes in the middle")
        << p95 << slowInTheMiddle << "latency_ms p95: 98 ms of 21 answers (<= 50 ms)";
    // Dropping one fast answer and adding two slow ones keeps the count at 20, but rank 19 now
    // falls on a 99.
    QTest::newRow("p95 over") << p95
                              << (nineteenFast.mid(1) + QList<Answer>{Ok(50, 99), Ok(50, 99)})
                              << "latency_ms p95: 99 ms of 20 answers (<= 50 ms)";
    const QByteArray spread = "[step.over_step]\nfilling_spread_at_most = 2\n";
    QTest::newRow("spread at most") << spread << QList<Answer>{Ok(50), Ok(52), Ok(51)} << QString();
    QTest::newRow("spread over") << spread << QList<Answer>{Ok(50), Ok(53)}
                                 << "filling_percent spread: 3 % (<= 2 %)";
    // The spread is highest less lowest, 54 - 49 = 5. First against last would give only 1 and
    // pass.
    QTest::newRow("spread over, extremes in the middle")
        << spread << QList<Answer>{Ok(51), Ok(54), Ok(50), Ok(49), Ok(52)}
        << "filling_percent spread: 5 % (<= 2 %)";
    // The added line joins the [step.over_step] table that spread already opened. The fault is
    // allowed, yet a spread with no reading to measure fails.
    QTest::newRow("spread without trusted reading")
        << spread + "sensor_faults_at_most = 1\n"
        << QList<Answer>{{RecordKind::SensorFault}}
        << "filling_percent spread: no answer to measure (<= 2 %)";
    const QByteArray rising = "[step.over_step]\nfilling = \"rising\"\n";
    // Equal neighbours are accepted as long as the whole climbs; the next row shows that a flat
    // run does not count as rising.
    QTest::newRow("rising") << rising << QList<Answer>{Ok(50), Ok(50), Ok(51)} << QString();
    QTest::newRow("rising, flat") << rising << QList<Answer>{Ok(50), Ok(50)}
                                  << "filling trend: +0 %/min (50 % to 50 %) (rising)";
    // One percent lost in 10 s gives -6 %/min.
    QTest::newRow("rising, falls") << rising << QList<Answer>{Ok(52), Ok(51)}
                                   << "filling trend: -6 %/min (52 % to 51 %) (rising)";
    QTest::newRow("rising, one reading")
        << rising << QList<Answer>{Ok(52)} << "filling trend: fewer than two readings (rising)";
    const QByteArray falling = "[step.over_step]\nfilling = \"falling\"\n";
    QTest::newRow("falling") << falling << QList<Answer>{Ok(52), Ok(51)} << QString();
    QTest::newRow("falling, rises") << falling << QList<Answer>{Ok(51), Ok(52)}
                                    << "filling trend: +6 %/min (51 % to 52 %) (falling)";
}

void JudgeTest::limits() {
    QFETCH(QByteArray, expectations);
    QFETCH(QList<Answer>, answers);
    QFETCH(QString, failing);
    // Rows that limit a parameter_ key need the "measurements" command; the others use "filling".
    const Step step =
        StepOf(expectations, expectations.contains("parameter_") ? "measurements" : "filling");
    StepJudge judge(step);
    for (int i = 0; i < answers.size(); ++i)
        judge.Take(RecordOf(answers[i], i));
    const StepVerdict verdict = judge.Verdict();
    // Gathers the reason first, then each failed check in the verdict's order. Comparing the
    // joined text also catches a check that fails without being expected to.
    QStringList failed;
    if (!verdict.reason.isEmpty())
        failed << verdict.reason;
    for (const Check& check : verdict.checks) {
        if (!check.passed)
            failed << QStringLiteral("%1: %2 (%3)").arg(check.what, check.measured, check.limit);
    }
    QCOMPARE(failed.join(u'\n'), failing);
    QCOMPARE(verdict.outcome, failing.isEmpty() ? StepOutcome::Passed : StepOutcome::Failed);
}

// What the bench did, not the sensor: the step ends in error whatever its answers showed before.
void JudgeTest::benchFaults_data() {
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<QString>("failedBy"); // given to Fail, or empty
    QTest::addColumn<QString>("reason");

    QTest::newRow("no line") << QList<Answer>{Ok(50), {RecordKind::NoLine}} << QString()
                             << "1 requests could not go out (no line, or not sent in time)";
    // The unsent request comes before a good answer here, so a later success must not clear the
    // error.
    QTest::newRow("not sent") << QList<Answer>{{RecordKind::NotSent}, Ok(50)} << QString()
                              << "1 requests could not go out (no line, or not sent in time)";
    // A reading of 90 and a miss would each fail the step by themselves; the lost line must still
    // turn the outcome into Error and supply the reason.
    QTest::newRow("line lost after answers out of range and missed")
        << QList<Answer>{Ok(90), {RecordKind::NoAnswer}, {RecordKind::LineLost}} << QString()
        << "the line was lost: adapter unplugged";
    QTest::newRow("interrupted after a check error")
        << QList<Answer>{{RecordKind::CheckError}} << "the test was interrupted"
        << "the test was interrupted";
    // With no records at all, the reason given to Fail must win over "no answer to judge".
    QTest::newRow("interrupted before any answer") << QList<Answer>{} << "the test was interrupted"
                                                   << "the test was interrupted";
}

void JudgeTest::benchFaults() {
    QFETCH(QList<Answer>, answers);
    QFETCH(QString, failedBy);
    QFETCH(QString, reason);
    const Step step = StepOf("[step.each_answer]\nfilling_percent = [40, 60]\n");
    StepJudge judge(step);
    for (int i = 0; i < answers.size(); ++i)
        judge.Take(RecordOf(answers[i], i));
    // Fail comes after the records and before Verdict, as when a run is cut short.
    if (!failedBy.isEmpty())
        judge.Fail(failedBy);
    const StepVerdict verdict = judge.Verdict();
    QCOMPARE(verdict.outcome, StepOutcome::Error);
    QCOMPARE(verdict.reason, reason);
}

void JudgeTest::percentile_data() {
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<double>("share");
    QTest::addColumn<double>("expected");
    QTest::newRow("one") << QList<double>{7} << 0.95 << 7.0;
    // Nearest rank picks a value from the list and never averages: 0.5 * 4 is rank 2, so 2 and not
    // 2.5.
    QTest::newRow("median of four, nearest rank") << QList<double>{4, 1, 3, 2} << 0.5 << 2.0;
    QTest::newRow("median, extremes in the middle") << QList<double>{5, 100, 1, 7, 3} << 0.5 << 5.0;
    // 0.95 * 10 = 9.5 rounds up to rank 10, the highest value.
    QTest::newRow("p95 of ten is their highest, wherever it stands")
        << QList<double>{3, 4, 250, 1, 2, 6, 5, 8, 7, 9} << 0.95 << 250.0;
    // Rank 19 of the sorted list is 19; the nineteenth as listed is 18, so skipping the sort would
    // show.
    QTest::newRow("p95 of twenty")
        << QList<double>{20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}
        << 0.95 << 19.0;
}

void JudgeTest::percentile() {
    QFETCH(QList<double>, values);
    QFETCH(double, share);
    QFETCH(double, expected);
    // QCOMPARE allows doubles a small relative difference.
    QCOMPARE(Percentile({values.begin(), values.end()}, share), expected);
}

// Runs the tests under QCoreApplication, so no display is needed. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(JudgeTest)
#include "tst_judge.moc"
