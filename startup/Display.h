#pragma once

#include <QApplication>
#include <QString>

#include <memory>

namespace orvale {

// One line naming the display that is missing, and how to start the monitor with one.
[[nodiscard]] QString NoDisplayText();

// The application object. Where the toolkit reaches no display it would abort the process with
// advice to reinstall; instead NoDisplayText goes to standard error and the program ends with
// exit code 1.
[[nodiscard]] std::unique_ptr<QApplication> StartToolkit(int& argc, char** argv);

} // namespace orvale
