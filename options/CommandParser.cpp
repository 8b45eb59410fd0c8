#include "options/CommandParser.h"

#include "options/ExitCodes.h"

#include <QCoreApplication>

#include <cstdio>

namespace orvale {

QString ExitCodesHelp() {
    return QStringLiteral(
        "Exit codes:\n"
        "  0  every request answered with a right check byte and no sensor fault\n"
        "  1  usage error (a wrong option, argument or file)\n"
        "  2  the port cannot be opened, or the line was lost (--reconnect: is down at the end;\n"
        "     poll --mqtt: the broker refused the credentials or its certificate at the start)\n"
        "  3  some request went unanswered, or a slot was not sent or had no line (scan: no "
        "address answered)\n"
        "  4  some answer had a wrong check byte or a sensor fault\n"
        "  5  the records could not be written (standard output closed or full, --out failed,\n"
        "     --mqtt could not queue them)\n"
        "When several apply, 5 wins over all others, 2 over 4, and 4 over 3.");
}

CommandParser::CommandParser(const QString& command, const QString& description)
    : command_(command) {
    parser_.setApplicationDescription(description + QStringLiteral("\n\n") + ExitCodesHelp());
    parser_.addPositionalArgument(command, {}, command);
}

void CommandParser::AddArgument(const QString& name, const QString& description) {
    parser_.addPositionalArgument(name, description, name);
    argumentNames_ << name;
}

void CommandParser::AddOptionalArgument(const QString& name, const QString& description) {
    parser_.addPositionalArgument(name, description, u'[' + name + u']');
    ++optionalArguments_;
}

void CommandParser::AddOption(const QString& name, const QString& valueName,
                              const QString& description, const QString& defaultValue) {
    QCommandLineOption option(name, description, valueName);
    if (!defaultValue.isEmpty())
        option.setDefaultValue(defaultValue);
    parser_.addOption(option);
}

void CommandParser::AddFlag(const QString& name, const QString& description) {
    parser_.addOption(QCommandLineOption(name, description));
}

void CommandParser::Parse(const QStringList& arguments) {
    const QCommandLineOption help = parser_.addHelpOption();
    const QCommandLineOption version = parser_.addVersionOption();
    const bool parsed = parser_.parse(arguments);
    if (parser_.isSet(help))
        parser_.showHelp(ExitSuccess);
    if (parser_.isSet(version))
        parser_.showVersion();
    if (!parsed)
        throw UsageError(parser_.errorText());
    const qsizetype given = parser_.positionalArguments().size() - 1;
    if (given < argumentNames_.size())
        throw UsageError(QStringLiteral("%1 wants %2").arg(command_, argumentNames_.join(u' ')));
    if (given > argumentNames_.size() + optionalArguments_)
        throw UsageError(QStringLiteral("%1: unexpected argument '%2'")
                             .arg(command_, parser_.positionalArguments().at(
                                                argumentNames_.size() + optionalArguments_ + 1)));
}

QString CommandParser::Argument(int index) const {
    return parser_.positionalArguments().value(index + 1);
}

} // namespace orvale
