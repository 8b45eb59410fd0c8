#include "ApplicationError.h"
#include "ManifestFile.h"
#include "Unit1.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    try {
        WriteManifestFile("test_Orvale", "KESTORA");
    } catch (const EManifestError& error) {
        return ReportApplicationError(argc, argv, error);
    }

    QApplication application(argc, argv);
    TForm1 Form1;
    Form1.show();
    return application.exec();
}
