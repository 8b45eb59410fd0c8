/*
 * Starts the widget toolkit and, when that fails, ends the program with one line about the
 * display. While the QApplication is built, HoldOrEnd takes its messages: a fatal one ends the
 * process, the others wait in heldMessages. After a good start StartToolkit puts the previous
 * handler back and gives it what was held, in order.
 */
#include "desktop/Display.h"

#include <cstdio>
#include <vector>

#include <unistd.h>

namespace orvale {

namespace {

// A message of the toolkit's start, kept until it is known whether the start succeeds.
struct HeldMessage {
    QtMsgType type;
    // Copies, because the message context only lends its pointers for the length of the call.
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
};

// Globals, because a Qt message handler is a plain function and cannot carry state of its own.
std::vector<HeldMessage> heldMessages;
QString startingProgram;

// Only the fatal end of a failed start says anything new; the warnings before it would only
// repeat it in the toolkit's words.
void HoldOrEnd(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", NoDisplayText(startingProgram).toLocal8Bit().constData());
        ::_exit(1);
    }
    heldMessages.push_back(
        {type, context.file, context.line, context.function, context.category, message});
}

} // namespace

QString NoDisplayText(const QString& program) {
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    const QString display = qEnvironmentVariable("DISPLAY");
    QString missing;
    // A platform that was named decides first, whatever DISPLAY holds.
    if (!platform.isEmpty())
        missing =
            QStringLiteral("the window system QT_QPA_PLATFORM=%1 cannot be started").arg(platform);
    else if (display.isEmpty())
        missing = QStringLiteral("no display to show the window on (DISPLAY is not set, as over "
                                 "SSH)");
    else
        missing = QStringLiteral("the display %1 (DISPLAY) cannot be reached").arg(display);
    return QStringLiteral("%1: %2: start it from a desktop session, or in a virtual display with "
                          "'xvfb-run %1'")
        .arg(program, missing);
}

std::unique_ptr<QApplication> StartToolkit(int& argc, char** argv, const QString& program) {
    startingProgram = program;
    const QtMessageHandler previous = qInstallMessageHandler(HoldOrEnd);
    auto application = std::make_unique<QApplication>(argc, argv);
    // Restored before the replay, since a message raised during it would otherwise grow the vector
    // being walked.
    qInstallMessageHandler(previous);
    for (const HeldMessage& held : heldMessages) {
        const QMessageLogContext context(held.file.constData(), held.line,
                                         held.function.constData(), held.category.constData());
        previous(held.type, context, held.text);
    }
    heldMessages.clear();
    return application;
}

} // namespace orvale
