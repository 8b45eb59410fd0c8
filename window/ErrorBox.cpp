#include "ErrorBox.h"

#include <QCoreApplication>
#include <QMessageBox>

QString WithFullStop(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void ShowErrorBox(QWidget* owner, const QString& message) {
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                    WithFullStop(message), QMessageBox::Ok, owner);
    box.exec();
}
