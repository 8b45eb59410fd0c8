#include "ApplicationError.h"
#include "ManifestFile.h"
#include "StandardDescriptors.h"
#include "Unit1.h"

#include <QApplication>

#include <algorithm>

int main(int argc, char* argv[]) {
    OpenNullOnClosedStandardDescriptors();
    // The monitor reads no command line, not even the toolkit's options: only the program's
    // name is passed on.
    int programNameOnly = std::min(argc, 1);
    try {
        WriteManifestFile("test_Orvale", "KESTORA");
    } catch (const EManifestError& error) {
        return ReportApplicationError(programNameOnly, argv, error);
    }

    QApplication application(programNameOnly, argv);
    TForm1 Form1;
    Form1.show();
    return application.exec();
}
