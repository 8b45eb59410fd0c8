#include "desktop/Display.h"
#include "diagnostics/Diagnostics.h"
#include "posix/DesktopSession.h"
#include "posix/SignalIntake.h"
#include "posix/StandardDescriptors.h"
#include "startup/ApplicationError.h"
#include "startup/CommandLine.h"
#include "startup/ManifestFile.h"
#include "startup/TerminationSignals.h"
#include "window/ErrorBox.h"
#include "window/Unit1.h"

#include <QApplication>

#include <algorithm>
#include <csignal>
#include <cstdio>

int main(int argc, char* argv[]) {
    orvale::OpenNullOnClosedStandardDescriptors();
    orvale::SetDiagnosticHandler([](const QString& line) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(orvale::ApplicationTitle()), qPrintable(line));
    });
    if (const auto answered = orvale::AnswerHelpOrVersion(argc, argv))
        return *answered;
    // The window reads no command line, not even the toolkit's options: only the program's
    // name is passed on.
    int programNameOnly = std::min(argc, 1);
    try {
        WriteManifestFile("test_Orvale", "KESTORA");
    } catch (const orvale::EManifestError& error) {
        return orvale::ReportApplicationError(programNameOnly, argv, error);
    }

    // Taken from here on, also while the toolkit comes up; the reaction waits for the event loop.
    orvale::SignalIntake intake({.unlessIgnored = {SIGTERM, SIGINT, SIGHUP}});
    orvale::PrepareDesktopSession();
    const auto application =
        orvale::StartToolkit(programNameOnly, argv, orvale::ApplicationTitle());
    // While the window is being created, a modal box can wait, but no port is open yet.
    const TForm1* window = nullptr;
    const orvale::TerminationSignals termination(intake, [&window] {
        if (window != nullptr && window->Comm)
            window->Comm->ClosePort();
    });
    TForm1 Form1;
    window = &Form1;
    Form1.show();
    return application->exec();
}
