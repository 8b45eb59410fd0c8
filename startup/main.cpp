#include "ApplicationError.h"
#include "CommandLine.h"
#include "Display.h"
#include "ManifestFile.h"
#include "StandardDescriptors.h"
#include "TerminationSignals.h"
#include "Unit1.h"

#include <QApplication>

#include <algorithm>

int main(int argc, char* argv[]) {
    orvale::OpenNullOnClosedStandardDescriptors();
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

    orvale::HoldBackTerminationSignals();
    const auto application = orvale::StartToolkit(programNameOnly, argv);
    // While the window is being created, a modal box can wait, but no port is open yet.
    const TForm1* window = nullptr;
    const orvale::TerminationSignals termination([&window] {
        if (window != nullptr && window->Comm)
            window->Comm->ClosePort();
    });
    TForm1 Form1;
    window = &Form1;
    Form1.show();
    return application->exec();
}
