/*
 * Builds the fixed text of the about box and shows it in a modal message box, whose nested event
 * loop keeps timers running meanwhile.
 */
#include "window/AboutBox.h"

#include <QMessageBox>

namespace orvale {

QString AboutBoxText() {
    return QStringLiteral("Тестовый монитор датчика уровня жидкости Orvale\n"
                          "Автор: разработчики orvale-monitor\n") +
           QString::fromLatin1(WebAddress);
}

void ShowAboutBox(QWidget* owner) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("О программе..."), AboutBoxText(),
                    QMessageBox::Ok, owner);
    box.exec();
}

} // namespace orvale
