#pragma once

#include "options/OptionValues.h"

#include <QCommandLineParser>

namespace orvale {

// Every exit code of orvale, as `orvale --help` tells them.
[[nodiscard]] QString ExitCodesHelp();

// A parser for one command: `orvale <command> <arguments> [options]`, with --help and --version.
// Its help tells only this command's arguments, options and exit codes.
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

    [[nodiscard]] QString HelpText() const;

private:
    // One line of the help's table: what is typed, and what it means.
    struct HelpEntry {
        QString syntax;
        QString description;
    };
    [[nodiscard]] static QString Table(const QList<HelpEntry>& entries);

    QCommandLineParser parser_;
    QString command_;
    QString description_;
    QStringList argumentNames_;
    int optionalArguments_ = 0;
    QString usage_; // the arguments as the usage line shows them
    QList<HelpEntry> arguments_;
    QList<HelpEntry> options_;
    QCommandLineOption help_{{QStringLiteral("h"), QStringLiteral("help")}};
    QCommandLineOption version_{{QStringLiteral("v"), QStringLiteral("version")}};
};

} // namespace orvale
