/*
 * Carries out the history, results and results sync commands, from their arguments to printed
 * output and an exit code. The two listing commands parse their options, settle the output format
 * and let WithStore open the store; a query then feeds each run to a RunTable, whose Finish must
 * come after the last run. CSV and JSON lines go out as the runs arrive, while the text table is
 * held back until its column widths are known. Sync instead goes through the databases that runs
 * wait for and reports on each.
 */
#include "results/ResultsCommands.h"

#include "diagnostics/Messages.h"
#include "frontend/FrontEnd.h"
#include "options/CommandParser.h"
#include "options/ExitCodes.h"
#include "records/Record.h"
#include "records/RecordFormat.h"
#include "results/LabDatabase.h"
#include "results/LocalStore.h"
#include "results/Outbox.h"
#include "results/Queries.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace orvale {

namespace {

// ParseOutcomes accepts these alone and CountText counts in this order. The run table's CHECK on
// outcome lists the same four, so an outcome added in one place is needed in the other, or its
// runs would be missing from the total.
const QStringList Outcomes{QStringLiteral("PASS"), QStringLiteral("FAIL"), QStringLiteral("ERROR"),
                           QStringLiteral("ABORTED")};

// Shared by history and results, whose OpenStore reads it. Sync declares its own --db, since
// leaving it out means something else there.
void AddDatabaseOption(CommandParser& parser) {
    parser.AddOption(QStringLiteral("db"), QStringLiteral("url"),
                     QStringLiteral("Ask the lab's PostgreSQL, such as "
                                    "postgresql://db.lab/orvale?sslmode=verify-full or "
                                    "service=lab (default: the bench's own store, "
                                    "$XDG_DATA_HOME/orvale/results.sqlite)."));
}

void AddFormatOption(CommandParser& parser) {
    parser.AddOption(QStringLiteral("format"), QStringLiteral("form"),
                     QStringLiteral("text, jsonl or csv (default: text on a terminal, jsonl "
                                    "otherwise)."));
}

// A format asked for wins over the guess from the terminal, so text can be piped and JSON lines
// can be read on a terminal.
RecordFormat ReadFormat(const CommandParser& parser) {
    if (parser.IsSet(QStringLiteral("format")))
        return ParseFormat(parser.Value(QStringLiteral("format")));
    return isatty(STDOUT_FILENO) ? RecordFormat::Text : RecordFormat::JsonLines;
}

void Write(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
}

// Qt writes no offset for a time in plain local time, so the time is turned into one with a fixed
// offset first: 10:00 UTC on a machine one hour ahead becomes 2026-03-01T11:00:00.000+01:00. The
// offset is taken for that very moment, so summer and winter runs each get their own.
QString TimeText(const QDateTime& time) {
    return time.toLocalTime()
        .toOffsetFromUtc(time.toLocalTime().offsetFromUtc())
        .toString(Qt::ISODateWithMs);
}

// For the text table alone: it drops the seconds and the offset, which the CSV and JSON forms
// keep.
QString ShortTime(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// A passed check reads "latency_ms 12 ms" and a failed one "latency_ms 12 ms (limit 10 ms)", with
// "; " between checks. The three texts are put in by one arg call, so a percent sign in a measured
// text is not taken for a placeholder.
QString FiguresText(const QList<Figure>& figures) {
    QStringList parts;
    for (const Figure& figure : figures)
        parts << QStringLiteral("%1 %2%3").arg(
            figure.what, figure.measured,
            figure.passed ? QString() : QStringLiteral(" (limit %1)").arg(figure.limit));
    return parts.join(QStringLiteral("; "));
}

// Without figures the "measured" key is left out altogether, so that an empty list means a run
// with no key values and not a query that did not ask for them.
QJsonObject LineJson(const RunLine& line, bool withFigures) {
    QJsonObject object{
        {"run", line.uuid},          {"serial", line.serial}, {"start", TimeText(line.start)},
        {"end", TimeText(line.end)}, {"plan", line.plan},     {"outcome", line.outcome},
        {"reason", line.reason},     {"bench", line.bench},   {"operator", line.operatorName}};
    if (withFigures) {
        QJsonArray figures;
        // A check without a number gets a JSON null as its value, which a reader can tell from a
        // measured 0.
        for (const Figure& figure : line.figures)
            figures << QJsonObject{
                {"step", figure.step},
                {"what", figure.what},
                {"measured", figure.measured},
                {"value", figure.value ? QJsonValue(*figure.value) : QJsonValue()},
                {"limit", figure.limit},
                {"passed", figure.passed}};
        object.insert(QStringLiteral("measured"), figures);
    }
    return object;
}

// CsvCells must give its cells in this order and number, under the same withFigures, or the values
// end up below the wrong headings.
QStringList CsvColumns(bool withFigures) {
    QStringList columns{"run",     "serial", "start", "end",     "plan",
                        "outcome", "reason", "bench", "operator"};
    if (withFigures)
        columns << QStringLiteral("measured");
    return columns;
}

// All the figures of a run share one cell, so a run stays one row however many checks it has.
QStringList CsvCells(const RunLine& line, bool withFigures) {
    QStringList cells{line.uuid,          line.serial, TimeText(line.start),
                      TimeText(line.end), line.plan,   line.outcome,
                      line.reason,        line.bench,  line.operatorName};
    if (withFigures)
        cells << FiguresText(line.figures);
    return cells;
}

// Runs as a lab reads them: a table on a terminal, one object or row per run otherwise. The
// table's columns are as wide as their widest cell, so the lines are kept until the end.
class RunTable {
public:
    // The CSV heading is written at once, so a query that finds no run still gives a file with its
    // column names.
    RunTable(RecordFormat format, bool withFigures)
        : format_(format)
        , withFigures_(withFigures) {
        if (format_ == RecordFormat::Csv)
            Write(CsvLine(CsvColumns(withFigures_)));
    }

    void Take(const RunLine& line) {
        // Counted in every format, since RunResults prints the count for CSV and JSON lines too.
        ++counts_[line.outcome];
        switch (format_) {
        case RecordFormat::Csv:
            Write(CsvLine(CsvCells(line, withFigures_)));
            break;
        case RecordFormat::JsonLines:
            // The compact form has no line breaks of its own, which keeps each run on one line.
            Write(QJsonDocument(LineJson(line, withFigures_)).toJson(QJsonDocument::Compact) +
                  '\n');
            break;
        case RecordFormat::Text:
            // The last column depends on withFigures_, and Finish makes the same choice for its
            // heading.
            rows_ << QStringList{ShortTime(line.start),
                                 line.outcome,
                                 line.serial,
                                 line.plan,
                                 line.bench,
                                 withFigures_ ? FiguresText(line.figures) : line.reason};
            break;
        }
    }

    // The table, and on a terminal the count per outcome.
    void Finish() {
        // The other formats have written everything by now.
        if (format_ != RecordFormat::Text)
            return;
        QStringList header{QStringLiteral("start"),
                           QStringLiteral("outcome"),
                           QStringLiteral("serial"),
                           QStringLiteral("plan"),
                           QStringLiteral("bench"),
                           withFigures_ ? QStringLiteral("measured") : QStringLiteral("reason")};
        // Every row has as many cells as the header, so the widths can be indexed by a row's
        // column. The header counts towards the widths as well.
        QList<qsizetype> widths(header.size(), 0);
        for (const QStringList& row : QList<QStringList>{header} + rows_) {
            for (qsizetype i = 0; i < row.size(); ++i)
                widths[i] = std::max(widths[i], row[i].size());
        }
        for (const QStringList& row : QList<QStringList>{header} + rows_) {
            QString text;
            // Each cell but the last is padded to its column's width plus two blanks: with
            // "outcome" or ABORTED as the widest cell, 7 characters, PASS is filled up to 9. The
            // last is left as it is, so long figures or reasons add no blanks to other lines.
            for (qsizetype i = 0; i < row.size(); ++i)
                text += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
            // An empty last cell, such as a run without a reason, would leave the padding of the
            // column before it at the end of the line.
            Write(text.trimmed().toUtf8() + '\n');
        }
        Write(CountText().toUtf8() + '\n');
    }

    // Names every outcome, also those with no run: "3 runs: 2 PASS, 1 FAIL, 0 ERROR, 0 ABORTED".
    // It can be called in any format once the runs have been taken.
    [[nodiscard]] QString CountText() const {
        qint64 total = 0;
        QStringList parts;
        for (const QString& outcome : Outcomes) {
            total += counts_.value(outcome);
            parts << QStringLiteral("%1 %2").arg(counts_.value(outcome)).arg(outcome);
        }
        return QStringLiteral("%1 runs: %2").arg(total).arg(parts.join(QStringLiteral(", ")));
    }

private:
    RecordFormat format_;
    bool withFigures_;
    // Runs by outcome; one that did not occur has no entry and reads as 0.
    QMap<QString, qint64> counts_;
    // The text table's rows, without the header; empty in the other formats.
    QList<QStringList> rows_;
};

// A day as given is its local midnight; a time, as given or in local time.
QDateTime ParseWhen(const QString& option, const QString& text, bool endOfDay) {
    const QDate date = QDate::fromString(text, Qt::ISODate);
    // The upper bound is exclusive, so the end of a day is the start of the next: --until
    // 2026-03-01 gives the start of 2026-03-02, and a run at 23:59 still counts. Going by the
    // calendar instead of adding 24 hours also holds on days when the clocks change.
    if (date.isValid())
        return (endOfDay ? date.addDays(1) : date).startOfDay();
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (time.isValid())
        return time;
    throw UsageError(QStringLiteral("--%1 wants a day such as 2026-03-01 or a time such as "
                                    "2026-03-01T14:30, not %2")
                         .arg(option, Quoted(text)));
}

// Case and blanks around a name do not matter: "fail, error" gives FAIL and ERROR. An empty text
// gives an empty list, which MatchingRuns takes as no filter; an unknown name is quoted in the
// error as the user typed it.
QStringList ParseOutcomes(const QString& text) {
    QStringList outcomes;
    for (const QString& each : text.split(u',', Qt::SkipEmptyParts)) {
        const QString outcome = each.trimmed().toUpper();
        if (!Outcomes.contains(outcome))
            throw UsageError(QStringLiteral("--outcome wants PASS, FAIL, ERROR or ABORTED (or "
                                            "several, such as FAIL,ERROR), not %1")
                                 .arg(Quoted(each)));
        outcomes << outcome;
    }
    return outcomes;
}

// Runs `work` against the store; a store that cannot be used is said and ends with ExitOutput.
template <typename Work> int WithStore(const CommandParser& parser, Work&& work) {
    // Opening the store is inside the try too, so a store that will not open ends the same way as
    // a query that fails. If the query fails midway, the CSV or JSON lines already written stay
    // written, while a text table is not printed at all because Finish is not reached.
    try {
        const std::unique_ptr<Database> store = OpenStore(parser);
        return work(*store);
    } catch (const StoreError& error) {
        Complain(error.Message());
        return ExitOutput;
    }
}

// One database that cannot be reached does not hold up the others: SendWaiting reports it in its
// result, the loop goes on, and the exit code remembers it. A StoreError, which stands for trouble
// with the bench's own store, ends the whole command.
int Sync(const QStringList& arguments) {
    CommandParser parser(
        QStringLiteral("results sync"),
        QStringLiteral("Sends the runs that wait in the bench's store for the lab's "
                       "PostgreSQL: each run once, however often it is sent."));
    parser.AddOption(QStringLiteral("db"), QStringLiteral("url"),
                     QStringLiteral("Send only the runs waiting for this database (default: "
                                    "every run waiting, each to its own)."));
    parser.Parse(arguments);
    try {
        LocalStore local;
        // Either the one database named by --db or each destination in the outbox once, sorted so
        // that the report's order is stable.
        QStringList labs;
        if (parser.IsSet(QStringLiteral("db")))
            labs << parser.Value(QStringLiteral("db"));
        else
            for (const Row& row : local.Exec(QStringLiteral(
                     "SELECT DISTINCT destination FROM outbox ORDER BY destination")))
                labs << row[0].toString();
        int exitCode = ExitSuccess;
        for (const QString& lab : labs) {
            const Sending sending = SendWaiting(local, lab);
            std::printf("%s\n", qPrintable(QStringLiteral("%1 run(s) sent to %2, %3 waiting")
                                               .arg(sending.sent)
                                               .arg(lab)
                                               .arg(sending.waiting)));
            // Said after the counts, and on its own, since some runs may have been sent before the
            // failure.
            if (!sending.failure.isEmpty()) {
                Complain(sending.failure);
                exitCode = ExitOutput;
            }
        }
        // Only possible without --db: a named database is in the list even when nothing waits for
        // it, and is reported with 0 runs.
        if (labs.isEmpty())
            std::printf("no run waits to be sent\n");
        return exitCode;
    } catch (const StoreError& error) {
        Complain(error.Message());
        return ExitOutput;
    }
}

} // namespace

std::unique_ptr<Database> OpenStore(const CommandParser& parser) {
    // An empty --db counts as none and leads to the bench's own store.
    const QString lab = parser.Value(QStringLiteral("db"));
    if (lab.isEmpty())
        return std::make_unique<LocalStore>(LocalStore::DefaultPath(), LocalStore::Use::Read);
    // Checked before a connection is tried, so that a mistake in the option is told as wrong usage
    // and not as a store that failed.
    if (const QString why = LabDatabase::Unfit(lab); !why.isEmpty())
        throw UsageError(
            QStringLiteral("--db names no PostgreSQL database this program can use: %1").arg(why));
    return std::make_unique<LabDatabase>(lab);
}

// The listing and the plotting program both parse the same arguments with this, so an option added
// here is known to both.
std::unique_ptr<CommandParser> HistoryParser() {
    auto parser = std::make_unique<CommandParser>(
        QStringLiteral("history"),
        QStringLiteral("Every run of one sensor by its serial number, newest first: its start, "
                       "outcome, plan and bench and the key measured values (each check's "
                       "figure, with the limit of one that failed). With --plot, a picture of "
                       "one figure over the sensor's runs instead."));
    parser->AddArgument(QStringLiteral("SERIAL"),
                        QStringLiteral("The sensor's serial number, as orvale test --id gave it."));
    AddFormatOption(*parser);
    AddDatabaseOption(*parser);
    // RunHistory looks only at whether this one is set. The figure and force options below are
    // left to the plotting program, which receives the arguments unchanged.
    parser->AddOption(QStringLiteral("plot"), QStringLiteral("picture"),
                      QStringLiteral("Draw a check's figure over the sensor's runs, oldest "
                                     "first, with its limits, into this picture (.png or "
                                     ".svg)."));
    parser->AddOption(QStringLiteral("figure"), QStringLiteral("name"),
                      QStringLiteral("The check --plot draws, by its name as the history "
                                     "shows it, such as filling_percent or 'latency_ms "
                                     "median' (default: the first check with a figure of the "
                                     "newest run)."));
    parser->AddFlag(QStringLiteral("force"),
                    QStringLiteral("Replace an existing picture of --plot."));
    return parser;
}

int RunHistory(const QStringList& arguments) {
    const std::unique_ptr<CommandParser> parser = HistoryParser();
    parser->Parse(arguments);
    // Drawing needs the chart and widget libraries: the plotting program beside this one has
    // them, and draws the history in this program's place.
    if (parser->IsSet(QStringLiteral("plot")))
        return RunInstead(QCoreApplication::applicationDirPath() + QStringLiteral("/orvale-plot"),
                          arguments);
    // Settled before the store is opened, so the format is known when RunTable writes its heading.
    const RecordFormat format = ReadFormat(*parser);
    const QString serial = parser->Argument(0);
    return WithStore(*parser, [&](Database& store) {
        // The true asks for the figures, which History fills in; RunResults passes false because
        // MatchingRuns leaves them empty.
        RunTable writer(format, true);
        History(store, serial, [&](const RunLine& line) { writer.Take(line); });
        writer.Finish();
        return int(ExitSuccess);
    });
}

int RunResults(const QStringList& arguments) {
    // The word sync counts only directly after the command. It is cut out so that Sync's parser
    // sees the program, the command and then the options: "orvale results sync --db X" becomes
    // "orvale results --db X". With fewer arguments, value(2) is an empty text and the listing
    // runs.
    if (arguments.value(2) == u"sync")
        return Sync(arguments.mid(0, 2) + arguments.mid(3));
    CommandParser parser(
        QStringLiteral("results"),
        QStringLiteral("The runs that match every filter given, oldest first, and on a "
                       "terminal a count per outcome (otherwise the count goes to standard "
                       "error). 'orvale results sync' sends the runs that wait for the lab's "
                       "database."));
    parser.AddOption(QStringLiteral("since"), QStringLiteral("when"),
                     QStringLiteral("Runs started at or after this day (2026-03-01: its "
                                    "midnight) or time (2026-03-01T14:30), in local time "
                                    "unless an offset is given."));
    parser.AddOption(QStringLiteral("until"), QStringLiteral("when"),
                     QStringLiteral("Runs started before this time, or up to the end of this "
                                    "day."));
    parser.AddOption(QStringLiteral("plan"), QStringLiteral("name"),
                     QStringLiteral("Runs of the plan of this name."));
    parser.AddOption(QStringLiteral("bench"), QStringLiteral("name"),
                     QStringLiteral("Runs on this bench."));
    parser.AddOption(QStringLiteral("outcome"), QStringLiteral("list"),
                     QStringLiteral("Runs of these outcomes: PASS, FAIL, ERROR, ABORTED, or "
                                    "several, such as FAIL,ERROR."));
    AddFormatOption(parser);
    AddDatabaseOption(parser);
    parser.Parse(arguments);
    // The whole filter is read before the store is opened, so a bad day or outcome is reported
    // without touching a database.
    RunFilter filter;
    if (parser.IsSet(QStringLiteral("since")))
        filter.since =
            ParseWhen(QStringLiteral("since"), parser.Value(QStringLiteral("since")), false);
    if (parser.IsSet(QStringLiteral("until")))
        filter.until =
            ParseWhen(QStringLiteral("until"), parser.Value(QStringLiteral("until")), true);
    // An empty plan or bench name sets no condition in MatchingRuns.
    filter.plan = parser.Value(QStringLiteral("plan"));
    filter.bench = parser.Value(QStringLiteral("bench"));
    filter.outcomes = ParseOutcomes(parser.Value(QStringLiteral("outcome")));
    const RecordFormat format = ReadFormat(parser);
    return WithStore(parser, [&](Database& store) {
        RunTable writer(format, false);
        MatchingRuns(store, filter, [&](const RunLine& line) { writer.Take(line); });
        writer.Finish();
        // Sent to standard error so that standard output holds nothing but rows or objects for the
        // next program. In text form Finish has printed the count already.
        if (format != RecordFormat::Text)
            std::fprintf(stderr, "%s\n", qPrintable(writer.CountText()));
        return int(ExitSuccess);
    });
}

} // namespace orvale
