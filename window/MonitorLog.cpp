#include "window/MonitorLog.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace orvale {

namespace {

constexpr QChar LineBreak = QChar::LineSeparator;

qsizetype LinesIn(const QTextBlock& block) {
    return block.text().count(LineBreak) + 1;
}

// Entries may hold CR LF line ends; inside the block they become line separators.
QString WithLineSeparators(const QString& entry) {
    QString text = entry;
    text.replace(QLatin1String("\r\n"), QString(LineBreak));
    text.replace(QLatin1Char('\r'), LineBreak);
    text.replace(QLatin1Char('\n'), LineBreak);
    return text;
}

// The log's text lives in one buffer of several MiB that the text control replaces whenever
// enough lines have fallen off. glibc would raise its mapping threshold after the first such
// buffer is freed and from then on take them from the heap, which fragments and keeps growing
// under a full log; a fixed threshold keeps every large buffer in a mapping of its own, given
// back whole when freed.
void KeepLargeBuffersMapped() {
#ifdef __GLIBC__
    static const bool done = mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;
    Q_UNUSED(done);
#endif
}

} // namespace

MonitorLog::MonitorLog(QPlainTextEdit* view)
    : QObject(view)
    , view_(view)
    , folded_(view->document()) {
    KeepLargeBuffersMapped();
    // The log's Latin and Cyrillic text needs no shaping, which otherwise is most of what laying
    // out and drawing each line costs; text in a script that needs it is still shaped.
    QFont font = view->font();
    font.setStyleStrategy(QFont::PreferNoShaping);
    view->setFont(font);
    folded_.setKeepPositionOnInsert(true); // what is appended after it is not folded yet
    connect(view->document(), &QTextDocument::contentsChange, this, [this] {
        if (!changingItself_)
            linesCounted_ = false;
    });
}

void MonitorLog::Append(const QStringList& entries) {
    if (entries.isEmpty())
        return;
    if (!linesCounted_)
        CountLines();
    QStringList lines;
    lines.reserve(entries.size());
    for (const QString& entry : entries)
        lines << WithLineSeparators(entry);
    const QString text = lines.join(LineBreak);
    QTextDocument* document = view_->document();
    // Text the operator typed after the last entry keeps its own line.
    const bool afterTyping = document->lastBlock().length() > 1;
    const qsizetype addedLines = text.count(LineBreak) + 1 + afterTyping;

    changingItself_ = true;
    // Room first, so that the text control's own block limit never cuts a line as well.
    MakeRoom(addedLines, text.size() + 1 + afterTyping);
    // Placed by position: moving a cursor would lay out the block it leaves.
    QTextCursor cursor(document);
    cursor.setPosition(document->characterCount() - 1);
    cursor.beginEditBlock();
    if (afterTyping)
        cursor.insertBlock();
    cursor.insertText(text);
    cursor.insertBlock();
    cursor.endEditBlock();
    lines_ += addedLines;
    linesSinceFold_ += addedLines;
    changingItself_ = false;
    ScrollToEnd();
    // Often enough that the layouts of a hundredth of the log at most wait to be freed.
    if (linesSinceFold_ >= LineSlice)
        FoldBlocksOutOfSight();
}

qsizetype MonitorLog::Lines() {
    if (!linesCounted_)
        CountLines();
    return lines_;
}

bool MonitorLog::IsFull() {
    if (!linesCounted_)
        CountLines();
    return full_;
}

void MonitorLog::CountLines() {
    const QTextDocument* document = view_->document();
    lines_ = document->blockCount() - 1;
    full_ = full_ && !document->isEmpty();
    for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next())
        lines_ += block.text().count(LineBreak);
    linesCounted_ = true;
}

// Removes whole lines from the top, in an edit apart from the append's. Each such edit costs
// the text control about as much as an append, so once a bound is passed the oldest lines fall
// off in a slice, leaving room for the next deliveries.
void MonitorLog::MakeRoom(qsizetype lines, qsizetype characters) {
    QTextDocument* document = view_->document();
    const qsizetype kept = document->characterCount() - 1;
    if (lines_ + lines <= LineLimit && kept + characters <= TextLimit)
        return;
    qsizetype removedLines = 0;
    int end = 0; // the removed text is [0, end)
    const auto tooLong = [&] {
        return lines_ - removedLines + lines > LineLimit - LineSlice ||
               kept - end + characters > TextLimit - TextSlice;
    };
    for (QTextBlock block = document->firstBlock();
         tooLong() && block.isValid() && block != document->lastBlock(); block = block.next()) {
        const QString text = block.text();
        qsizetype from = 0;
        while (tooLong()) {
            ++removedLines;
            const qsizetype separator = text.indexOf(LineBreak, from);
            if (separator < 0) {
                end = block.position() + block.length();
                break;
            }
            from = separator + 1;
            end = block.position() + int(from);
        }
    }
    if (end == 0)
        return;
    QTextCursor cursor(document);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    lines_ -= removedLines;
    full_ = true;
}

// Turns each paragraph break between two blocks out of sight into a line separator, one
// character for another, so that the text, the lines and every position stay as they were.
void MonitorLog::FoldBlocksOutOfSight() {
    linesSinceFold_ = 0;
    QTextDocument* document = view_->document();
    const int sight = view_->cursorForPosition(QPoint(0, 0)).block().position();
    QTextBlock folded = document->findBlock(folded_.position());
    qsizetype foldedLines = LinesIn(folded);
    qsizetype foldedCharacters = folded.length();
    QTextCursor cursor(document);
    changingItself_ = true;
    cursor.beginEditBlock();
    for (QTextBlock block = folded.next(); block.isValid() && block.position() < sight;) {
        const int position = block.position();
        const int length = block.length();
        const qsizetype lines = LinesIn(block);
        if (foldedLines + lines <= FoldedLines && foldedCharacters + length <= FoldedCharacters) {
            cursor.setPosition(position - 1);
            cursor.setPosition(position, QTextCursor::KeepAnchor);
            cursor.insertText(QString(LineBreak));
            foldedLines += lines;
            foldedCharacters += length;
        } else {
            folded_.setPosition(position);
            foldedLines = lines;
            foldedCharacters = length;
        }
        block = document->findBlock(position + length);
    }
    cursor.endEditBlock();
    changingItself_ = false;
}

// Without moving the pixels already shown: the window repaints at its own pace, by which time
// answers coming fast have scrolled the whole view anyway; a single answer costs one repaint of it.
void MonitorLog::ScrollToEnd() {
    QWidget* viewport = view_->viewport();
    QScrollBar* scrollBar = view_->verticalScrollBar();
    viewport->setUpdatesEnabled(false);
    scrollBar->setValue(scrollBar->maximum());
    viewport->setUpdatesEnabled(true);
}

} // namespace orvale
