/*
 * Shows an error message in a modal box, titled with the executable's name and ended with a full
 * stop where needed.
 */
#include "window/ErrorBox.h"

#include <QMessageBox>

#include <filesystem>

namespace orvale {

QString WithFullStop(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString ApplicationTitle() {
    // With an error code, an unreadable link throws nothing and yields an empty path, so the title
    // is then empty.
    std::error_code unreadable;
    const std::filesystem::path executable =
        std::filesystem::read_symlink("/proc/self/exe", unreadable);
    return QString::fromStdString(executable.filename().string());
}

void ShowErrorBox(QWidget* owner, const QString& message) {
    QMessageBox box(QMessageBox::Critical, orvale::ApplicationTitle(), WithFullStop(message),
                    QMessageBox::Ok, owner);
    box.exec();
}

} // namespace orvale
