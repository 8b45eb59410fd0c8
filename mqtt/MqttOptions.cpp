/*
 * Turns the MQTT part of the command line into one checked settings object, and builds the topics
 * and the client id from it. The options are registered first; once the line is parsed, the URL is
 * read before the rest, since it decides whether TLS options make sense. Files named by options
 * are opened and their status checked, then the names are tested against MQTT's rules when bench,
 * port and user are all in place. Input that is refused ends in a UsageError naming its option or
 * the name at fault. Bench and port are escaped twice over, in one way for topic levels and in
 * another for the queue's folder.
 */
#include "mqtt/MqttOptions.h"

#include "diagnostics/SystemReason.h"
#include "options/CommandParser.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>

#include <mosquitto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvale {

namespace {

struct Credentials {
    QString user;
    QString password;
};

constexpr int DefaultPort = 1883;
constexpr int DefaultTlsPort = 8883;
constexpr int LongestQueue = 10'000'000;
// In characters, which are bytes here because the escaped name is pure ASCII. Stays below the 255
// bytes that common Linux file systems allow for one name.
constexpr qsizetype LongestFolderName = 200;

// Only [A-Za-z0-9._-] stay as they are, so a name cannot leave the queue's folder.
QByteArray FileNamePart(const QString& name) {
    // Qt leaves the tilde alone by default, so it is asked for by name. "a/b~" becomes "a%2Fb%7E".
    return name.toUtf8().toPercentEncoding({}, "~");
}

// A relative or unset XDG_STATE_HOME is passed over, as the XDG base directory rules ask; an empty
// string is not an absolute path either.
QString StateHome() {
    const QString set = qEnvironmentVariable("XDG_STATE_HOME");
    if (QDir::isAbsolutePath(set))
        return set;
    return QDir::homePath() + QStringLiteral("/.local/state");
}

// Bench "lab 1" and port "/dev/ttyUSB0" give "lab%201@%2Fdev%2FttyUSB0". An @ inside a name is
// escaped to %40, so the one between the parts stays unambiguous, and even two names of ".." make
// the plain folder "..@..". The broker is not part of the name: the same bench and port lead to
// the same folder whatever the URL says.
QString QueueFolder(const QString& bench, const QString& port) {
    QString name = QString::fromLatin1(FileNamePart(bench) + '@' + FileNamePart(port));
    // Measured after escaping, where one "ä" takes six characters: 40 of them make 240 and go to
    // the hash. Its 64 hex digits hold no @, so they cannot equal an unhashed name.
    if (name.size() > LongestFolderName)
        name = QString::fromLatin1(
            QCryptographicHash::hash((bench + u'@' + port).toUtf8(), QCryptographicHash::Sha256)
                .toHex());
    return StateHome() + QStringLiteral("/orvale/mqtt/") + name;
}

// Opens the file named for an option without ever waiting on a FIFO, and keeps it only when it is
// a regular file; gives its status.
struct stat OpenRegularFile(const QString& option, const QString& path, QFile& file) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw UsageError(
            QStringLiteral("--%1 %2 cannot be read: %3").arg(option, path, SystemReason()));
    struct stat status {};
    // The status comes from the descriptor, not the path, so it describes the very file that was
    // opened even if the path is replaced meanwhile.
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    // The file takes over the descriptor only when its open succeeds, and closes it from then on.
    // For anything but a regular file that open is not even tried, and the descriptor is closed
    // here.
    if (!regular || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw UsageError(QStringLiteral("--%1 %2 is no regular file").arg(option, path));
    }
    return status;
}

// A secret that group or others may read is refused, as ssh refuses such a private key.
void RequirePrivate(const QString& option, const QString& path, const struct stat& status,
                    const QString& secret) {
    // Only the two read bits decide: 0640 and 0604 are refused, 0600 and 0400 pass. The message
    // shows the mode as four octal digits.
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0)
        throw UsageError(QStringLiteral("--%1 %2 can be read by group or others (mode "
                                        "%3), so the %4 is not secret; refused. Run: "
                                        "chmod 600 %2")
                             .arg(option, path)
                             .arg(status.st_mode & 0777, 4, 8, QChar(u'0'))
                             .arg(secret));
}

// The first line is the user name, the second the password. Readable by the user alone, as
// ssh asks of its keys.
Credentials ReadCredentials(const QString& path) {
    const QString option = QStringLiteral("mqtt-auth");
    QFile file;
    // The file is opened while the arguments are evaluated, so the permissions checked belong to
    // the same open file that is read next, and no content is read before they pass.
    RequirePrivate(option, path, OpenRegularFile(option, path, file), QStringLiteral("password"));
    // The limit keeps a huge file named by mistake out of memory. Lines after the second are
    // ignored.
    QStringList lines = QString::fromUtf8(file.read(64 * 1024)).split(u'\n');
    for (QString& line : lines) {
        // Files with CRLF line ends would otherwise leave a carriage return at the end of the user
        // name and the password.
        if (line.endsWith(u'\r'))
            line.chop(1);
    }
    // "user" followed by a line end splits into "user" and an empty string, so it passes with an
    // empty password; "user" without a line end is a single piece and is refused.
    if (lines.size() < 2 || lines[0].isEmpty())
        throw UsageError(QStringLiteral("--mqtt-auth %1 wants the user name on its first line "
                                        "and the password on its second")
                             .arg(path));
    return {lines[0], lines[1]};
}

// The TLS library opens these files itself later, and would wait for ever on a FIFO.
QString ReadableFile(const CommandParser& parser, const QString& name) {
    // Opened here only for the check: the handle closes on return and the path is what the caller
    // gets.
    const QString path = parser.Value(name);
    QFile file;
    const struct stat status = OpenRegularFile(name, path, file);
    // Debian keeps keys as root's, readable by the group ssl-cert, in /etc/ssl/private.
    const bool rootsForItsGroup = status.st_uid == 0 && (status.st_mode & S_IROTH) == 0;
    // A root-owned key with mode 0640 passes; the same mode on a user's own key is refused, and so
    // is a root-owned key with 0644. Certificates are public and need only be regular files.
    if (name == u"mqtt-key" && !rootsForItsGroup)
        RequirePrivate(name, path, status, QStringLiteral("private key"));
    return path;
}

// mqtt://host[:port] or mqtts://host[:port], nothing more: a user or password in it would
// show in the process list.
void ReadUrl(const QString& text, MqttSettings& settings) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    // Builds the error for the caller to throw. The text is appended after arg() has run, so a
    // percent sign in it is not taken for a place marker.
    const auto wrong = [&](const QString& why) {
        return UsageError(QStringLiteral("--mqtt wants mqtt://host[:1883] or "
                                         "mqtts://host[:8883]%1, not ")
                              .arg(why) +
                          Quoted(text));
    };
    if (!url.isValid() || (scheme != u"mqtt" && scheme != u"mqtts") || url.host().isEmpty())
        throw wrong({});
    // QUrl reads "host:" as no port at all; a colon promises one.
    const qsizetype authority = text.indexOf(QStringLiteral("://")) + 3;
    const qsizetype authorityEnd =
        text.indexOf(QRegularExpression(QStringLiteral("[/?#]")), authority);
    // An IPv6 host ends in "]", so its own colons do not count. A missing port reads as -1, not 0,
    // and one above 65535 has already made the URL invalid.
    if (text.mid(authority, authorityEnd < 0 ? -1 : authorityEnd - authority).endsWith(u':') ||
        url.port() == 0)
        throw wrong(QStringLiteral(" (a port from 1 to 65535)"));
    if (!url.userInfo().isEmpty())
        throw wrong(QStringLiteral(" (credentials go in --mqtt-auth FILE, never on the command "
                                   "line)"));
    // A lone slash after the host is let through, as it carries nothing.
    if ((!url.path().isEmpty() && url.path() != u"/") || url.hasQuery() || url.hasFragment())
        throw wrong({});
    settings.tls = scheme == u"mqtts";
    settings.host = url.host();
    settings.port = url.port(settings.tls ? DefaultTlsPort : DefaultPort);
}

// A name as it may be shown: the characters MQTT refuses as \uXXXX, and a long one cut short.
QString Shown(const QString& name) {
    constexpr qsizetype Longest = 60;
    QString shown;
    for (const QChar each : name.left(Longest)) {
        const QByteArray bytes = QString(each).toUtf8();
        shown += mosquitto_validate_utf8(bytes.constData(), int(bytes.size())) == MOSQ_ERR_SUCCESS
                     ? QString(each)
                     : QStringLiteral("\\u%1").arg(each.unicode(), 4, 16, QChar(u'0'));
    }
    if (name.size() > Longest)
        shown += QStringLiteral("... (%1 characters)").arg(name.size());
    return Quoted(shown);
}

// The client refuses a client id, topic or will that MQTT does not allow (a control character
// U+0080..U+009F, a non-character such as U+FFFF, more than 65 535 bytes); each name is checked
// here, where the option that brought it can be named.
void CheckNames(const MqttSettings& settings) {
    const QString bench = QStringLiteral("--bench ") + Shown(settings.bench);
    const QString port = QStringLiteral("the port ") + Shown(settings.portName);
    const auto refused = [](const QString& what, const QString& why) {
        return UsageError(QStringLiteral("%1 cannot be part of an MQTT topic: %2").arg(what, why));
    };
    for (const auto& [what, name] :
         {std::pair(bench, settings.bench), std::pair(port, settings.portName)}) {
        // The escaped form is tested, since that is what goes into the topic: a tab has become %09
        // by now and passes.
        const QByteArray level = TopicLevel(name);
        // The validator also fails on length, so an overlong level is left to the topic checks
        // below, which give the right reason.
        if (level.size() <= UINT16_MAX &&
            mosquitto_validate_utf8(level.constData(), int(level.size())) != MOSQ_ERR_SUCCESS)
            throw refused(what, QStringLiteral("it holds a character MQTT does not allow (a "
                                               "control character or a non-character)"));
    }
    const QString tooLong = QStringLiteral("the topics would be longer than the 65535 bytes "
                                           "MQTT allows");
    // Holds the bench alone, so a failure here is the bench's fault. The record topic below adds
    // the port, and its message names both.
    if (!IsTopic(StatusTopic(settings)))
        throw refused(bench, tooLong);
    // The longest address; the client id is this topic without it.
    if (!IsTopic(RecordTopicPrefix(settings) + "254"))
        throw refused(bench + QStringLiteral(" with ") + port, tooLong);
    const QByteArray user = settings.user.toUtf8();
    // Empty when no --mqtt-auth was given. The size is compared before it is narrowed to int.
    if (!user.isEmpty() &&
        (user.size() > UINT16_MAX ||
         mosquitto_validate_utf8(user.constData(), int(user.size())) != MOSQ_ERR_SUCCESS))
        throw UsageError(QStringLiteral("--mqtt-auth: the user name %1 is not one MQTT allows "
                                        "(a control character, a non-character, or more than "
                                        "65535 bytes)")
                             .arg(Shown(settings.user)));
}

} // namespace

bool IsTopic(const QByteArray& topic) {
    // The first call covers the encoding and the forbidden characters, the second the wildcards +
    // and #, which may not appear in a topic published to.
    return mosquitto_validate_utf8(topic.constData(), int(topic.size())) == MOSQ_ERR_SUCCESS &&
           mosquitto_pub_topic_check2(topic.constData(), std::size_t(topic.size())) ==
               MOSQ_ERR_SUCCESS;
}

QByteArray StatusTopic(const MqttSettings& settings) {
    return "orvale/" + TopicLevel(settings.bench) + "/status";
}

// Same bench and port, same id: an MQTT broker drops the older connection when a second client
// arrives with an id in use, so monitors sharing a broker need to differ in one of the two.
QByteArray ClientId(const MqttSettings& settings) {
    return "orvale/" + TopicLevel(settings.bench) + '/' + TopicLevel(settings.portName);
}

QByteArray RecordTopicPrefix(const MqttSettings& settings) {
    return ClientId(settings) + '/';
}

QByteArray TopicLevel(const QString& name) {
    // Keeps the level from being empty. No other name yields a bare %, because a real percent sign
    // becomes %25.
    if (name.isEmpty())
        return "%";
    QByteArray level;
    for (const char byte : name.toUtf8()) {
        // Where char is signed, the bytes of "é" would be negative, compare below 0x20 and be
        // escaped; as unsigned they pass through as UTF-8.
        const auto code = static_cast<unsigned char>(byte);
        // A slash would add a level and + or # would be wildcards. Escaping % as well keeps "a/b",
        // which gives "a%2Fb", apart from a name that is literally "a%2Fb", which gives "a%252Fb".
        if (code < 0x20 || code == 0x7F || byte == '%' || byte == '/' || byte == '+' || byte == '#')
            level += '%' + QByteArray::number(code, 16).rightJustified(2, '0').toUpper();
        else
            level += byte;
    }
    return level;
}

// The names given here are looked up again as plain strings in ReadMqttOptions, so both places
// have to change together.
void AddMqttOptions(CommandParser& parser) {
    parser.AddOption(QStringLiteral("mqtt"), QStringLiteral("url"),
                     QStringLiteral("Also publish every record to this MQTT broker, "
                                    "mqtt://host[:1883] or mqtts://host[:8883] (TLS), QoS 1, on "
                                    "orvale/<bench>/<port>/<address>; records wait on disk while "
                                    "it is away."));
    parser.AddOption(QStringLiteral("bench"), QStringLiteral("name"),
                     QStringLiteral("This bench's name in the topics (default: the host name)."));
    parser.AddOption(QStringLiteral("mqtt-auth"), QStringLiteral("file"),
                     QStringLiteral("User name (first line) and password (second line) for the "
                                    "broker; the file must be readable by its owner alone."));
    parser.AddOption(QStringLiteral("mqtt-ca"), QStringLiteral("file"),
                     QStringLiteral("Certificate authority that signed the broker's certificate "
                                    "(default: the system's)."));
    parser.AddOption(QStringLiteral("mqtt-cert"), QStringLiteral("file"),
                     QStringLiteral("Client certificate for the broker, with --mqtt-key."));
    parser.AddOption(QStringLiteral("mqtt-key"), QStringLiteral("file"),
                     QStringLiteral("Private key of --mqtt-cert."));
    parser.AddFlag(QStringLiteral("mqtt-insecure"),
                   QStringLiteral("Do not check the broker's certificate (unsafe: anyone on the "
                                  "way can read and change the records)."));
    parser.AddOption(QStringLiteral("mqtt-queue"), QStringLiteral("n"),
                     QStringLiteral("Records kept on disk while the broker is away; beyond "
                                    "them the oldest are dropped and the run ends with exit "
                                    "code 5 (default %1). A backlog the broker is taking is "
                                    "never dropped.")
                         .arg(DefaultMqttQueue));
}

std::optional<MqttSettings> ReadMqttOptions(const CommandParser& parser, const QString& port) {
    // An option that depends on --mqtt has to be listed here, or it would be silently ignored when
    // --mqtt is missing.
    const QStringList dependent{QStringLiteral("bench"),     QStringLiteral("mqtt-auth"),
                                QStringLiteral("mqtt-ca"),   QStringLiteral("mqtt-cert"),
                                QStringLiteral("mqtt-key"),  QStringLiteral("mqtt-insecure"),
                                QStringLiteral("mqtt-queue")};
    if (!parser.IsSet(QStringLiteral("mqtt"))) {
        for (const QString& name : dependent) {
            if (parser.IsSet(name))
                throw UsageError(QStringLiteral("--%1 goes with --mqtt only").arg(name));
        }
        return std::nullopt;
    }
    MqttSettings settings;
    ReadUrl(parser.Value(QStringLiteral("mqtt")), settings);
    // An empty --bench is kept as given and becomes the level "%".
    settings.bench = parser.IsSet(QStringLiteral("bench")) ? parser.Value(QStringLiteral("bench"))
                                                           : QSysInfo::machineHostName();
    for (const QString& name : {QStringLiteral("mqtt-ca"), QStringLiteral("mqtt-cert"),
                                QStringLiteral("mqtt-key"), QStringLiteral("mqtt-insecure")}) {
        if (parser.IsSet(name) && !settings.tls)
            throw UsageError(QStringLiteral("--%1 goes with an mqtts:// broker only").arg(name));
    }
    // True when exactly one of the two is set; after this, testing for the certificate is enough
    // to know that the key is there too.
    if (parser.IsSet(QStringLiteral("mqtt-cert")) != parser.IsSet(QStringLiteral("mqtt-key")))
        throw UsageError(QStringLiteral("--mqtt-cert and --mqtt-key go together"));
    if (parser.IsSet(QStringLiteral("mqtt-ca")))
        settings.caFile = ReadableFile(parser, QStringLiteral("mqtt-ca"));
    if (parser.IsSet(QStringLiteral("mqtt-cert"))) {
        settings.certFile = ReadableFile(parser, QStringLiteral("mqtt-cert"));
        settings.keyFile = ReadableFile(parser, QStringLiteral("mqtt-key"));
    }
    settings.insecure = parser.IsSet(QStringLiteral("mqtt-insecure"));
    if (parser.IsSet(QStringLiteral("mqtt-auth"))) {
        const Credentials credentials = ReadCredentials(parser.Value(QStringLiteral("mqtt-auth")));
        settings.user = credentials.user;
        settings.password = credentials.password;
    }
    // Without the option, queueBound keeps the value MqttSettings starts with.
    if (parser.IsSet(QStringLiteral("mqtt-queue")))
        settings.queueBound =
            ParseNumber(QStringLiteral("--mqtt-queue"), parser.Value(QStringLiteral("mqtt-queue")),
                        1, LongestQueue);
    settings.portName = port;
    // Needs bench, user and portName filled in, so it follows all of them.
    CheckNames(settings);
    settings.queueFolder = QueueFolder(settings.bench, port);
    return settings;
}

} // namespace orvale
