#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace orvale {

// What a modal message box showed when it was closed.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    QPointer<QWidget> owner;
};

// Closes every modal message box soon after it opens, as an operator pressing OK would, and
// notes what each showed. `onBox` runs while the box is still open.
class ModalBoxCloser : public QObject {
public:
    explicit ModalBoxCloser(std::function<void(QMessageBox&)> onBox = {})
        : onBox_(std::move(onBox)) {
        connect(&poll_, &QTimer::timeout, this, &ModalBoxCloser::CloseOpenBox);
        poll_.start(10);
    }

    QList<SeenBox> seen;

private:
    void CloseOpenBox() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible())
            return;
        seen.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                     box->parentWidget()});
        if (onBox_)
            onBox_(*box);
        box->button(QMessageBox::Ok)->click();
    }

    std::function<void(QMessageBox&)> onBox_;
    QTimer poll_;
};

} // namespace orvale
