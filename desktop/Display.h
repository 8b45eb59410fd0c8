#pragma once

#include <QApplication>
#include <QString>

#include <memory>

namespace orvale {

// One line naming the display that is missing, and how to start `program` with one.
[[nodiscard]] QString NoDisplayText(const QString& program);

// The application object. Where the toolkit reaches no display (none named, an empty name, or
// one that cannot be reached) it would abort the process with advice to reinstall; instead
// NoDisplayText goes to standard error and the program ends with exit code 1.
[[nodiscard]] std::unique_ptr<QApplication> StartToolkit(int& argc, char** argv,
                                                         const QString& program);

} // namespace orvale
