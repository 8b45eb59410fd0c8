#pragma once

#include <QObject>
#include <QStringList>
#include <QTextCursor>

class QPlainTextEdit;

namespace orvale {

// Keeps the log's newest lines within both bounds and appends each delivery's entries in one
// edit. The entries of one append share one text block, their lines split by line separators;
// blocks that have scrolled out of sight are later folded into larger ones. The text control
// keeps a layout for every block it has shown until the block goes, so few blocks keep a full
// log small. The plain text, and so what the operator copies and what screen readers read, is
// the same line for line.
class MonitorLog : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype LineLimit = 100000;
    // Characters, line breaks included: 7 MiB as the text control stores them, two bytes each;
    // a noisy line makes 6 KB hex-dump lines. The control keeps its text in one buffer sized to a
    // power of two and compacts it only once it is 90 % full: text under 90 % of 8 MiB, the
    // removed lines included, keeps it in one 8 MiB buffer and compacted often, where a full
    // 8 MiB would take a 16 MiB one, half of it garbage.
    static constexpr qsizetype TextLimit = 7 * 1024 * 1024 / sizeof(QChar);
    // What falls off at once when a bound is passed: a hundredth of each.
    static constexpr qsizetype LineSlice = LineLimit / 100;
    static constexpr qsizetype TextSlice = TextLimit / 100;
    // A folded block stays small enough to be laid out at once when the operator scrolls to it.
    static constexpr qsizetype FoldedLines = 100;
    static constexpr qsizetype FoldedCharacters = 64 * 1024;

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
    // Merges the blocks above the view into blocks of up to FoldedLines lines, which frees
    // the layouts the text control kept for them.
    void FoldBlocksOutOfSight();

    QPlainTextEdit* view_;
    QTextCursor folded_; // where the last folded block begins
    qsizetype linesSinceFold_ = 0;
    qsizetype lines_ = 0;      // line breaks in the log: its whole lines
    bool linesCounted_ = true; // false once something other than Append changed the text
    bool changingItself_ = false;
    bool full_ = false;
};

} // namespace orvale
