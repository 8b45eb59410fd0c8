/*
 * Scans the arguments for a help or version request and prints the answer, with the program's name
 * filled in from ApplicationTitle. The result tells the caller whether to end with an exit code or
 * go on.
 */
#include "startup/CommandLine.h"

#include "window/ErrorBox.h"

#include <QString>

#include <cstdio>
#include <string_view>

namespace orvale {

namespace {

QString HelpText() {
    // The single arg call fills both %1 markers, since QString::arg replaces every occurrence of
    // the lowest-numbered one.
    return QStringLiteral(
               "Usage: %1 [--help | --version]\n"
               "The bench test monitor for the Orvale liquid-level sensor: pick a serial port,\n"
               "the sensor's address and a command, send it once or poll it every second, and\n"
               "read the decoded answers in its window.\n"
               "\n"
               "It needs a display: start it from a desktop session, or in a virtual display\n"
               "with 'xvfb-run %1'.\n"
               "It reads no other option; 'man orvale-monitor' tells the port names, the\n"
               "manifest it writes and the exit codes.\n"
               "\n"
               "Options:\n"
               "  -h, --help     this text\n"
               "  -v, --version  the version\n"
               "\n"
               "Exit codes:\n"
               "  0  the window was closed\n"
               "  1  the manifest could not be written, or there is no display\n")
        .arg(ApplicationTitle());
}

} // namespace

std::optional<int> AnswerHelpOrVersion(int argc, const char* const* argv) {
    // Starts past the program's name. The first match wins: "x -v --help" skips x, prints the
    // version and never reaches --help.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--help" || argument == "-h") {
            std::fputs(HelpText().toLocal8Bit().constData(), stdout);
            return 0;
        }
        if (argument == "--version" || argument == "-v") {
            std::printf("%s %s\n", ApplicationTitle().toLocal8Bit().constData(), ORVALE_VERSION);
            return 0;
        }
    }
    // Empty means go on starting; an answered option gives 0, so test for presence, not for a
    // nonzero code.
    return std::nullopt;
}

} // namespace orvale
