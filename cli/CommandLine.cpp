#include "cli/CommandLine.h"

#include "cli/BrowseCommand.h"
#include "cli/ConnectCommand.h"
#include "cli/Defaults.h"
#include "cli/HostPort.h"
#include "cli/RawSettings.h"
#include "cli/SendersCommand.h"
#include "cli/ServeCommand.h"
#include "cli/Usage.h"
#include "protocol/DownPath.h"
#include "protocol/PeerAddress.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"
#include "session/PortText.h"
#include "tls/KnownServers.h"
#include "tls/TlsIdentity.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <optional>

namespace tolvane::cli {

namespace {

// Thrown for a command line that can't be run as it stands: exit status 2.
struct UsageError
{
    QString text;
    // Point to --help on a second line.
    bool hint = true;
};

void printOut(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

int usageError(const UsageError &e)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(programName()), e.text.toLocal8Bit().constData());
    if (e.hint)
        std::fprintf(stderr, "Try '%s --help' for more information.\n", qPrintable(programName()));
    return exitcode::Usage;
}

// A value that goes on the wire as (part of) one line: a line break would end that line early and send
// the rest as lines of their own.
QString oneLineValue(const QString &value, const QString &option)
{
    // The bad value is quoted through visibleLine(), since quoted raw it would break up the error
    // message as well.
    if (!wire::isOneLine(value))
        throw UsageError{QStringLiteral("%1 must be one line: '%2' holds a line break or NUL")
                             .arg(option, visibleLine(value)),
                         false};
    return value;
}

// For a command line that was right but couldn't be carried out: it returns the status for the
// caller to pass on, and doesn't throw.
int failure(const QString &text)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(programName()), text.toLocal8Bit().constData());
    return exitcode::Failed;
}

// Parses arguments (the program's name first) with the options given, and -h/--help and -v/--version.
// Returns the parser, or nothing when help or version was asked for and has been printed.
std::optional<int> parse(QCommandLineParser &parser, const QList<OptionText> &options,
                         const QStringList &arguments)
{
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const OptionText &o : generalOptions() + options)
        parser.addOption(o.option());
    if (!parser.parse(arguments))
        throw UsageError{parser.errorText()};
    if (parser.isSet(QStringLiteral("help"))) {
        printOut(helpText());
        return exitcode::Ok;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        printOut(versionText() + QLatin1Char('\n'));
        return exitcode::Ok;
    }
    return std::nullopt;
}

quint16 portValue(const QString &text, const QString &what)
{
    const std::optional<quint16> port = parsePort(text);
    if (!port)
        throw UsageError{
            QStringLiteral("invalid port '%1' for %2 (a number from 0 to 65535)").arg(text, what)};
    return *port;
}

// A count option: 0 (no limit) when not given.
int countValue(const QCommandLineParser &parser, const QString &name)
{
    // An option left out and one given as 0 differ: the first means no limit, the second is
    // refused below.
    if (!parser.isSet(name))
        return 0;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < 1)
        throw UsageError{
            QStringLiteral("invalid number '%1' for --%2 (1 or more)").arg(parser.value(name), name)};
    return value;
}

// A --timeout: whole seconds from 1 to a day.
int secondsValue(const QString &text)
{
    bool ok = false;
    const uint seconds = text.toUInt(&ok, 10);
    if (!ok || seconds == 0 || seconds > 86400)
        throw UsageError{
            QStringLiteral("invalid value '%1' for --timeout (seconds from 1 to 86400)").arg(text)};
    return int(seconds);
}

// The folder a command stores received files in, made ready.
QString downPath(const QCommandLineParser &parser)
{
    if (!parser.isSet(QStringLiteral("down")))
        return defaultDownPath();
    const QString folder = parser.value(QStringLiteral("down"));
    if (folder.isEmpty())
        throw UsageError{QStringLiteral("--down needs a folder")};
    // An empty result means the folder couldn't be made ready; both callers test for it.
    return preparedDownPath(folder);
}

// A whole number option from min to max, or fallback when not given.
int boundedValue(const QCommandLineParser &parser, const QString &name, int min, int max, int fallback)
{
    if (!parser.isSet(name))
        return fallback;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < min || value > max)
        throw UsageError{QStringLiteral("invalid number '%1' for --%2 (%3 to %4)")
                             .arg(parser.value(name), name)
                             .arg(min)
                             .arg(max)};
    return value;
}

// The options of raw mode, with the files they name read: a file that can't be read or holds a bad
// line is refused here, before anything starts.
RawSettings rawSettings(const QCommandLineParser &parser)
{
    RawSettings settings;
    settings.on = parser.isSet(QStringLiteral("raw"));
    static const QStringList rawOnly = {
        QStringLiteral("escapes"),  QStringLiteral("eol"),      QStringLiteral("hex"),
        QStringLiteral("text"),     QStringLiteral("encoding"), QStringLiteral("repeat"),
        QStringLiteral("interval"), QStringLiteral("messages"), QStringLiteral("rules"),
        QStringLiteral("capture"),  QStringLiteral("dump"),
    };
    if (!settings.on) {
        for (const QString &name : rawOnly)
            if (parser.isSet(name))
                throw UsageError{QStringLiteral("--%1 needs --raw").arg(name)};
        return settings;
    }
    settings.escapes = parser.isSet(QStringLiteral("escapes"));
    if (parser.isSet(QStringLiteral("eol"))) {
        settings.lineEndingGiven = true;
        const QString eol = parser.value(QStringLiteral("eol")).toLower();
        if (eol == QStringLiteral("none"))
            settings.lineEnding = raw::LineEnding::None;
        else if (eol == QStringLiteral("lf"))
            settings.lineEnding = raw::LineEnding::Lf;
        else if (eol == QStringLiteral("crlf"))
            settings.lineEnding = raw::LineEnding::CrLf;
        else
            throw UsageError{QStringLiteral("invalid value '%1' for --eol (none, lf or crlf)")
                                 .arg(parser.value(QStringLiteral("eol")))};
    }
    const bool hex = parser.isSet(QStringLiteral("hex"));
    if (hex && parser.isSet(QStringLiteral("text")))
        throw UsageError{QStringLiteral("--hex and --text go one at a time")};
    settings.view = hex                                    ? RawSettings::View::Hex
                    : parser.isSet(QStringLiteral("text")) ? RawSettings::View::Text
                                                           : RawSettings::View::Bytes;
    settings.hexDump = hex;
    if (parser.isSet(QStringLiteral("encoding"))) {
        const auto encoding = raw::encodingFromName(parser.value(QStringLiteral("encoding")));
        if (!encoding)
            throw UsageError{QStringLiteral("invalid value '%1' for --encoding (utf8, cp949 or latin1)")
                                 .arg(parser.value(QStringLiteral("encoding")))};
        settings.encoding = *encoding;
    }
    settings.repeating = parser.isSet(QStringLiteral("repeat"));
    if (parser.isSet(QStringLiteral("interval")) && !settings.repeating)
        throw UsageError{QStringLiteral("--interval needs --repeat")};
    settings.repeatTimes = boundedValue(parser, QStringLiteral("repeat"), 0, 1000000000, 1);
    settings.intervalMs = boundedValue(parser, QStringLiteral("interval"), 1, 86400000, 1000);
    if (parser.isSet(QStringLiteral("messages"))) {
        const raw::MessagesParse read = raw::readMessagesFile(parser.value(QStringLiteral("messages")));
        if (!read.error.isEmpty())
            throw UsageError{
                QStringLiteral("--messages %1: %2")
                    .arg(visibleLine(parser.value(QStringLiteral("messages"))), oneLine(read.error)),
                false};
        settings.messages = read.messages;
        // Each message is checked now, so the sequence never stops halfway on a bad one.
        for (const raw::SavedMessage &message : settings.messages) {
            const raw::Parsed bytes = raw::bytesOf(message, settings.encoding);
            if (!bytes.ok)
                throw UsageError{QStringLiteral("--messages %1: %2: %3")
                                     .arg(visibleLine(parser.value(QStringLiteral("messages"))),
                                          visibleLine(message.name), oneLine(bytes.error)),
                                 false};
        }
    }
    if (parser.isSet(QStringLiteral("rules"))) {
        const raw::RulesParse read = raw::readRulesFile(parser.value(QStringLiteral("rules")));
        if (!read.error.isEmpty())
            throw UsageError{
                QStringLiteral("--rules %1: %2")
                    .arg(visibleLine(parser.value(QStringLiteral("rules"))), oneLine(read.error)),
                false};
        settings.rules = read.rules;
    }
    for (const QString &name : {QStringLiteral("capture"), QStringLiteral("dump")})
        if (parser.isSet(name) && parser.value(name).isEmpty())
            throw UsageError{QStringLiteral("--%1 needs a file").arg(name)};
    settings.capturePath = parser.value(QStringLiteral("capture"));
    settings.dumpPath = parser.value(QStringLiteral("dump"));
    return settings;
}

int serve(const QStringList &arguments)
{
    QCommandLineParser parser;
    if (const auto done = parse(parser, command(QStringLiteral("serve")).options, arguments))
        return *done;
    if (!parser.positionalArguments().isEmpty())
        throw UsageError{
            QStringLiteral("serve takes no arguments: '%1'").arg(parser.positionalArguments().first())};
    ServeCommand::Settings settings;
    if (parser.isSet(QStringLiteral("port")))
        settings.port = portValue(parser.value(QStringLiteral("port")), QStringLiteral("--port"));
    for (const QString &text : parser.values(QStringLiteral("allow"))) {
        const auto network = AllowList::parse(text);
        if (!network)
            throw UsageError{
                QStringLiteral("invalid address '%1' for --allow (an IPv4 or IPv6 ADDR or ADDR/BITS)")
                    .arg(text)};
        settings.allow.add(*network);
    }
    if (parser.isSet(QStringLiteral("bind"))) {
        settings.bindAddress = parser.value(QStringLiteral("bind"));
        if (!parseAddress(settings.bindAddress))
            throw UsageError{
                QStringLiteral("invalid address '%1' for --bind (an IPv4 or IPv6 address of this "
                               "machine)")
                    .arg(settings.bindAddress)};
    }
    for (const QString &text : parser.values(QStringLiteral("deny"))) {
        const auto network = AllowList::parse(text);
        if (!network)
            throw UsageError{
                QStringLiteral("invalid address '%1' for --deny (an IPv4 or IPv6 ADDR or ADDR/BITS)")
                    .arg(text)};
        settings.deny.add(*network);
    }
    settings.maxPeers = countValue(parser, QStringLiteral("max-peers"));
    settings.maxPerAddress = countValue(parser, QStringLiteral("max-per-address"));
    settings.threads = countValue(parser, QStringLiteral("threads"));
    settings.tls = parser.isSet(QStringLiteral("tls"));
    settings.tlsCertificate = parser.value(QStringLiteral("tls-cert"));
    settings.tlsKey = parser.value(QStringLiteral("tls-key"));
    if ((parser.isSet(QStringLiteral("tls-cert")) || parser.isSet(QStringLiteral("tls-key"))) &&
        !settings.tls)
        throw UsageError{QStringLiteral("--tls-cert and --tls-key need --tls")};
    if (settings.tlsCertificate.isEmpty() != settings.tlsKey.isEmpty())
        throw UsageError{QStringLiteral("--tls-cert and --tls-key go together")};
    settings.relayToAll = !parser.isSet(QStringLiteral("echo"));
    if (parser.isSet(QStringLiteral("name")))
        settings.name = oneLineValue(parser.value(QStringLiteral("name")), QStringLiteral("--name"));
    settings.timestamps = parser.isSet(QStringLiteral("timestamps"));
    settings.announce = !parser.isSet(QStringLiteral("no-announce"));
    settings.raw = rawSettings(parser);
    if (parser.isSet(QStringLiteral("senders"))) {
        const QString value = parser.value(QStringLiteral("senders"));
        if (value == QStringLiteral("any"))
            settings.senders = ServeCommand::Senders::Any;
        else if (value == QStringLiteral("known"))
            settings.senders = ServeCommand::Senders::Known;
        else if (value == QStringLiteral("ask"))
            settings.senders = ServeCommand::Senders::Ask;
        else
            throw UsageError{
                QStringLiteral("invalid value '%1' for --senders (any, known or ask)").arg(value)};
        if (!settings.tls)
            throw UsageError{QStringLiteral("--senders needs --tls: only a Tolvane over TLS shows its key")};
        if (settings.raw.on)
            throw UsageError{QStringLiteral("--senders is not for --raw: a raw peer sends no transfers")};
    }
    settings.downPath = downPath(parser);
    if (settings.downPath.isEmpty())
        return failure(
            QStringLiteral("cannot create the folder %1").arg(parser.value(QStringLiteral("down"))));
    ServeCommand command(std::move(settings));
    return command.exec();
}

int connectTo(const QStringList &arguments)
{
    QCommandLineParser parser;
    if (const auto done = parse(parser, command(QStringLiteral("connect")).options, arguments))
        return *done;
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        throw UsageError{QStringLiteral("connect needs HOST[:PORT]")};
    if (positional.size() > 1)
        throw UsageError{QStringLiteral("connect takes one HOST[:PORT]: '%1'").arg(positional.at(1))};
    ConnectCommand::Settings settings;
    const QString target = positional.first();
    const std::optional<HostPort> hostPort = parseHostPort(target, settings.port);
    if (!hostPort)
        throw UsageError{QStringLiteral("invalid HOST[:PORT] '%1'").arg(target)};
    settings.host = hostPort->host;
    settings.port = hostPort->port;
    if (parser.isSet(QStringLiteral("name")))
        settings.name = oneLineValue(parser.value(QStringLiteral("name")), QStringLiteral("--name"));
    settings.tls = parser.isSet(QStringLiteral("tls"));
    settings.trustNew = parser.isSet(QStringLiteral("trust-new"));
    settings.plainProtocol = parser.isSet(QStringLiteral("plain-protocol"));
    if (parser.isSet(QStringLiteral("fingerprint"))) {
        const auto fingerprint = tls::parseFingerprint(parser.value(QStringLiteral("fingerprint")));
        if (!fingerprint)
            throw UsageError{QStringLiteral("invalid fingerprint '%1' for --fingerprint (32 bytes of hex, as "
                                            "openssl prints a SHA256 fingerprint)")
                                 .arg(parser.value(QStringLiteral("fingerprint")))};
        settings.fingerprint = *fingerprint;
    }
    if ((settings.trustNew || !settings.fingerprint.isEmpty() || settings.plainProtocol) && !settings.tls)
        throw UsageError{QStringLiteral("--fingerprint, --trust-new and --plain-protocol need --tls")};
    settings.timestamps = parser.isSet(QStringLiteral("timestamps"));
    if (parser.isSet(QStringLiteral("timeout")))
        settings.timeoutSeconds = secondsValue(parser.value(QStringLiteral("timeout")));
    // --send and --get in the order they were given.
    QStringList sends = parser.values(QStringLiteral("send"));
    QStringList gets = parser.values(QStringLiteral("get"));
    for (const QString &name : parser.optionNames()) {
        if (name == QStringLiteral("send"))
            settings.jobs.push_back({ConnectCommand::Job::Send, sends.takeFirst()});
        else if (name == QStringLiteral("get")) {
            // A name that ends in "/" is a folder of the server's download folder, fetched as its tree.
            QString wanted = oneLineValue(gets.takeFirst(), QStringLiteral("--get"));
            const bool folder = wanted.endsWith(QLatin1Char('/'));
            while (wanted.endsWith(QLatin1Char('/')))
                wanted.chop(1);
            if (folder && wanted.isEmpty())
                throw UsageError{QStringLiteral("--get needs the name of a folder before its \"/\"")};
            settings.jobs.push_back(
                {folder ? ConnectCommand::Job::GetFolder : ConnectCommand::Job::Get, wanted});
        }
    }
    settings.raw = rawSettings(parser);
    settings.stats = parser.isSet(QStringLiteral("stats"));
    for (const auto &job : settings.jobs)
        if (settings.raw.on && job.kind != ConnectCommand::Job::Send)
            throw UsageError{QStringLiteral("--get is not for --raw: a raw server is asked for nothing")};
    if (settings.raw.on && settings.plainProtocol)
        throw UsageError{QStringLiteral("--plain-protocol is not for --raw: raw mode speaks no protocol")};
    for (const auto &job : settings.jobs)
        if (job.argument.isEmpty())
            throw UsageError{QStringLiteral("--%1 needs a name")
                                 .arg(job.kind == ConnectCommand::Job::Send ? "send" : "get")};
    settings.downPath = downPath(parser);
    if (settings.downPath.isEmpty())
        return failure(
            QStringLiteral("cannot create the folder %1").arg(parser.value(QStringLiteral("down"))));
    ConnectCommand command(std::move(settings));
    return command.exec();
}

int browse(const QStringList &arguments)
{
    QCommandLineParser parser;
    if (const auto done = parse(parser, command(QStringLiteral("browse")).options, arguments))
        return *done;
    if (!parser.positionalArguments().isEmpty())
        throw UsageError{
            QStringLiteral("browse takes no arguments: '%1'").arg(parser.positionalArguments().first())};
    BrowseCommand::Settings settings;
    if (parser.isSet(QStringLiteral("timeout")))
        settings.timeoutSeconds = secondsValue(parser.value(QStringLiteral("timeout")));
    settings.json = parser.isSet(QStringLiteral("json"));
    BrowseCommand command(settings);
    return command.exec();
}

int senders(const QStringList &arguments)
{
    QCommandLineParser parser;
    if (const auto done = parse(parser, command(QStringLiteral("senders")).options, arguments))
        return *done;
    QStringList positional = parser.positionalArguments();
    SendersCommand::Settings settings;
    const QString action = positional.isEmpty() ? QStringLiteral("list") : positional.takeFirst();
    if (action == QStringLiteral("list")) {
        if (!positional.isEmpty())
            throw UsageError{QStringLiteral("senders list takes no arguments: '%1'").arg(positional.first())};
        settings.action = SendersCommand::Action::List;
    } else if (action == QStringLiteral("add") || action == QStringLiteral("forget")) {
        const bool add = action == QStringLiteral("add");
        if (positional.isEmpty() || positional.size() > (add ? 2 : 1))
            throw UsageError{add ? QStringLiteral("senders add takes FINGERPRINT [NAME]")
                                 : QStringLiteral("senders forget takes one FINGERPRINT")};
        const auto fingerprint = tls::parseFingerprint(positional.first());
        if (!fingerprint)
            throw UsageError{QStringLiteral("invalid fingerprint '%1' (32 bytes of hex, as Marlet senders, "
                                            "serve and openssl print a SHA256 fingerprint)")
                                 .arg(visibleLine(positional.first()))};
        settings.action = add ? SendersCommand::Action::Add : SendersCommand::Action::Forget;
        settings.fingerprint = *fingerprint;
        if (positional.size() > 1)
            settings.name = oneLineValue(positional.at(1), QStringLiteral("NAME"));
    } else {
        throw UsageError{QStringLiteral("unknown senders action '%1' (list, add or forget)").arg(action)};
    }
    return SendersCommand(settings).exec();
}

int forget(const QStringList &arguments)
{
    QCommandLineParser parser;
    if (const auto done = parse(parser, command(QStringLiteral("forget")).options, arguments))
        return *done;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        throw UsageError{QStringLiteral("forget takes one HOST[:PORT]")};
    const QString target = positional.first();
    const std::optional<HostPort> hostPort = parseHostPort(target, 0);
    if (!hostPort)
        throw UsageError{QStringLiteral("invalid HOST[:PORT] '%1'").arg(target)};
    const QString &host = hostPort->host;
    const std::optional<quint16> port =
        hostPort->portGiven ? std::optional<quint16>(hostPort->port) : std::nullopt;
    tls::KnownServers known;
    int forgotten = 0;
    try {
        forgotten = known.forget(host, port);
    } catch (const std::exception &e) {
        return failure(QString::fromUtf8(e.what()));
    }
    if (forgotten == 0)
        return failure(QStringLiteral("%1 is not in %2").arg(target, known.file()));
    printOut(QStringLiteral("forgot %1 (%2)\n").arg(target, known.file()));
    return exitcode::Ok;
}

} // namespace

int run(int argc, char *argv[])
{
    // An output nobody reads any more (`connect --get NAME | head -1`) fails the write that finds it,
    // which ends the output alone: the transfer, or the server, goes on to its own end.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    // The product's name, not the executable's: it names the user's data folder, as the window's does.
    QCoreApplication::setApplicationName(QStringLiteral("Tolvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION));

    QStringList arguments = QCoreApplication::arguments();
    const QString first = arguments.value(1);
    try {
        if (first == QStringLiteral("serve") || first == QStringLiteral("connect")) {
            arguments.removeAt(1);
            return first == QStringLiteral("serve") ? serve(arguments) : connectTo(arguments);
        }
        if (first == QStringLiteral("forget")) {
            arguments.removeAt(1);
            return forget(arguments);
        }
        if (first == QStringLiteral("senders")) {
            arguments.removeAt(1);
            return senders(arguments);
        }
        if (first == QStringLiteral("browse")) {
            arguments.removeAt(1);
            return browse(arguments);
        }
        QCommandLineParser parser;
        if (const auto done = parse(parser, {}, arguments))
            return *done;
        const QStringList positional = parser.positionalArguments();
        throw UsageError{positional.isEmpty()
                             ? QStringLiteral("nothing to do")
                             : QStringLiteral("unknown command '%1'").arg(positional.first())};
    } catch (const UsageError &e) {
        return usageError(e);
    }
}

} // namespace tolvane::cli
