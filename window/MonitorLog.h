#pragma once

#include <QObject>
#include <QStringList>

class QPlainTextEdit;

namespace orvale {

// Keeps the log's newest lines within both bounds and appends each delivery's entries in one
// edit. The entries of one append share one text block, their lines split by line separators:
// the text control keeps a layout for every block that has been shown at the bottom, so one
// block per delivery instead of one per line keeps a full log small. The plain text, and so what
// the operator copies and what screen readers read, is the same line for line.
class MonitorLog : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype LineLimit = 100000;
    // Characters, line breaks included: 8 MiB as the text control stores them, two bytes each.
    // A noisy line makes 6 KB hex-dump lines.
    static constexpr qsizetype TextLimit = 8 * 1024 * 1024 / sizeof(QChar);
    // What falls off at once when a bound is passed: a hundredth of each.
    static constexpr qsizetype LineSlice = LineLimit / 100;
    static constexpr qsizetype TextSlice = TextLimit / 100;

    explicit MonitorLog(QPlainTextEdit* view);

    // Each entry becomes a line of its own (or several, for the line breaks inside it), after
    // whatever the log holds; the oldest lines fall off the top to make room, and the log shows
    // its end.
    void Append(const QStringList& entries);
    // The whole lines the log holds (the text after the last line break is not one).
    [[nodiscard]] qsizetype Lines();
    // True once lines have fallen off, until the log is emptied.
    [[nodiscard]] bool IsFull();

private:
    void CountLines();
    // Lets the oldest lines fall off until the given lines and characters fit.
    void MakeRoom(qsizetype lines, qsizetype characters);
    void ScrollToEnd();

    QPlainTextEdit* view_;
    qsizetype lines_ = 0;      // line breaks in the log: its whole lines
    bool linesCounted_ = true; // false once something other than Append changed the text
    bool changingItself_ = false;
    bool full_ = false;
};

} // namespace orvale
