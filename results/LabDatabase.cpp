#include "results/LabDatabase.h"

#include "diagnostics/Diagnostics.h"
#include "results/Schema.h"

#include <libpq-fe.h>

#include <memory>
#include <vector>

namespace orvale {

namespace {

// Unless the connection says otherwise: a bench gives up on an unreachable server in time to
// say so, and the server's list of clients names the program.
const char* const ConnectTimeoutSeconds = "10";
const char* const ApplicationName = "orvale";

QString ErrorText(const PGconn* connection) {
    return QString::fromUtf8(PQerrorMessage(connection)).simplified();
}

// PostgreSQL numbers its parameters: $1, $2 and so on. The statements here are the program's
// own, with no `?` other than their parameters.
QByteArray Numbered(const QString& sql) {
    QString out;
    int number = 0;
    for (const QChar c : sql) {
        if (c == u'?')
            out += u'$' + QString::number(++number);
        else
            out += c;
    }
    return out.toUtf8();
}

std::optional<QByteArray> ParameterText(const QVariant& value) {
    if (value.isNull())
        return std::nullopt;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QByteArray("true") : QByteArray("false");
    case QMetaType::Double:
        return QByteArray::number(value.toDouble(), 'g', 17);
    default:
        return value.toString().toUtf8();
    }
}

// The server's warnings go where the program's own go; its notices ("already exists,
// skipping") are not asked for.
void ReportNotice(void*, const char* message) {
    ReportDiagnostic(QString::fromUtf8(message).trimmed());
}

} // namespace

QString LabDatabase::Unfit(const QString& connection) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection.toUtf8().constData(), &error);
    if (!options) {
        const QString why =
            error ? QString::fromUtf8(error).trimmed() : QStringLiteral("out of memory");
        PQfreemem(error);
        return why;
    }
    bool password = false;
    for (const PQconninfoOption* option = options; option->keyword; ++option)
        password |= qstrcmp(option->keyword, "password") == 0 && option->val && *option->val;
    PQconninfoFree(options);
    if (password)
        return QStringLiteral("it holds a password, which anyone could read in the process list "
                              "or the shell's history; put it into ~/.pgpass (mode 0600) or the "
                              "service file instead");
    return {};
}

LabDatabase::LabDatabase(const QString& connection) {
    const QByteArray text = connection.toUtf8();
    // Keywords in order, the later winning: the connection's own settings over the defaults.
    const char* const keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* const values[] = {ConnectTimeoutSeconds, ApplicationName, text.constData(),
                                  nullptr};
    connection_ = PQconnectdbParams(keywords, values, 1);
    const char* host = connection_ ? PQhost(connection_) : nullptr;
    const char* database = connection_ ? PQdb(connection_) : nullptr;
    name_ = QStringLiteral("PostgreSQL database %1 on %2")
                .arg(QString::fromUtf8(database ? database : "?"),
                     QString::fromUtf8(host && *host ? host : "the local socket"));
    if (!connection_ || PQstatus(connection_) != CONNECTION_OK) {
        const QString why = connection_ ? ErrorText(connection_) : QStringLiteral("out of memory");
        PQfinish(connection_);
        connection_ = nullptr;
        throw StoreError(QStringLiteral("cannot reach the %1: %2").arg(name_, why));
    }
    // A constructor that throws runs no destructor: a refused schema must not keep the connection.
    try {
        PQsetNoticeProcessor(connection_, ReportNotice, nullptr);
        Exec(QStringLiteral("SET client_min_messages = warning"));
        Exec(QStringLiteral("SET TIME ZONE 'UTC'"));
        Migrate(*this);
    } catch (...) {
        PQfinish(connection_);
        connection_ = nullptr;
        throw;
    }
}

LabDatabase::~LabDatabase() {
    PQfinish(connection_);
}

void LabDatabase::ForEachRow(const QString& sql, const QVariantList& values,
                             const std::function<void(const Row&)>& take) {
    std::vector<std::optional<QByteArray>> texts;
    for (const QVariant& value : values)
        texts.push_back(ParameterText(value));
    std::vector<const char*> pointers;
    for (const auto& each : texts)
        pointers.push_back(each ? each->constData() : nullptr);
    if (!PQsendQueryParams(connection_, Numbered(sql).constData(), int(pointers.size()), nullptr,
                           pointers.data(), nullptr, nullptr, 0) ||
        !PQsetSingleRowMode(connection_))
        throw StoreError(QStringLiteral("%1: %2").arg(name_, ErrorText(connection_)));
    // Every result is read, also after a failure, so that the connection is ready again.
    QString failure;
    Row row;
    while (PGresult* result = PQgetResult(connection_)) {
        const std::unique_ptr<PGresult, decltype(&PQclear)> owned(result, &PQclear);
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_SINGLE_TUPLE && failure.isEmpty()) {
            row.clear();
            for (int c = 0; c < PQnfields(result); ++c)
                row << (PQgetisnull(result, 0, c)
                            ? QVariant()
                            : QVariant(QString::fromUtf8(PQgetvalue(result, 0, c))));
            take(row);
        } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
                   status != PGRES_SINGLE_TUPLE && failure.isEmpty())
            failure = QString::fromUtf8(PQresultErrorMessage(result)).simplified();
    }
    if (!failure.isEmpty())
        throw StoreError(QStringLiteral("%1: %2").arg(name_, failure));
    if (PQstatus(connection_) != CONNECTION_OK)
        throw StoreError(QStringLiteral("%1: %2").arg(name_, ErrorText(connection_)));
}

} // namespace orvale
