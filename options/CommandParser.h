#pragma once

#include "options/OptionValues.h"

#include <QCommandLineParser>

namespace orvale {

// The exit codes as --help tells them.
[[nodiscard]] QString ExitCodesHelp();

// A parser for one command: `orvale <command> [options] <arguments>`, with --help and --version.
class CommandParser {
public:
    CommandParser(const QString& command, const QString& description);

    void AddArgument(const QString& name, const QString& description);
    // An argument that may be left out; after the others.
    void AddOptionalArgument(const QString& name, const QString& description);
    void AddOption(const QString& name, const QString& valueName, const QString& description,
                   const QString& defaultValue = {});
    void AddFlag(const QString& name, const QString& description);

    // Parses the arguments after the program's name; --help and --version end the program here.
    // Throws UsageError for anything else that is wrong, also for a wrong number of arguments.
    void Parse(const QStringList& arguments);

    [[nodiscard]] QString Argument(int index) const; // 0: the first after the command
    [[nodiscard]] bool IsSet(const QString& name) const { return parser_.isSet(name); }
    [[nodiscard]] QString Value(const QString& name) const { return parser_.value(name); }

private:
    QCommandLineParser parser_;
    QString command_;
    QStringList argumentNames_;
    int optionalArguments_ = 0;
};

} // namespace orvale
