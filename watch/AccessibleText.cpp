/*
 * Gives labels and buttons their text and the matching accessible name in one step, and leaves a
 * label alone when neither would change.
 */
#include "watch/AccessibleText.h"

#include <QLabel>
#include <QPushButton>

namespace orvale {

void SetText(QLabel* label, const QString& text) {
    if (label->text() == text && label->accessibleName() == text)
        return;
    label->setText(text);
    label->setAccessibleName(text);
}

void SetChangingText(QLabel* label, const QString& text) {
    SetText(label, text);
    // The minimum size is the last fixed size, so the label never shrinks here.
    const QSize fitting = label->sizeHint().expandedTo(label->minimumSize());
    if (label->maximumSize() != fitting)
        label->setFixedSize(fitting);
}

void SetText(QPushButton* button, const QString& text) {
    button->setText(text);
    button->setAccessibleName(QString(text).remove(u'&'));
}

} // namespace orvale
