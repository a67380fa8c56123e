#include "discovery/FoundServer.h"

namespace tolvane::discovery {

namespace {

// The longest start of text whose UTF-8 takes at most bytes, ending after a whole character.
QString fitted(const QString &text, int bytes)
{
    QString out;
    int used = 0;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString character = text.mid(i, length);
        const int size = int(character.toUtf8().size());
        if (used + size > bytes)
            break;
        out += character;
        used += size;
        i += length;
    }
    return out;
}

} // namespace

QStringList txtEntries(bool encrypted)
{
    // The protocol of two Tolvanes is offered over TLS alone.
    return {encrypted ? QStringLiteral("tls=1") : QStringLiteral("tls=0"),
            encrypted ? QStringLiteral("proto=2") : QStringLiteral("proto=1")};
}

void readTxt(const QStringList &entries, FoundServer &server)
{
    for (const QString &entry : entries) {
        const QString key = entry.section(QLatin1Char('='), 0, 0).toLower();
        const QString value = entry.section(QLatin1Char('='), 1);
        if (key == QLatin1String("tls"))
            server.encrypted = value == QLatin1String("1");
        else if (key == QLatin1String("proto"))
            server.protocol = value.toInt();
    }
}

QString serviceName(const QString &operatorName, const QString &hostName)
{
    // A line break or a dot is allowed in a service name, but it reads badly in a list of servers.
    QString name = operatorName.simplified();
    if (name.isEmpty())
        name = QStringLiteral("Tolvane");
    const QString host =
        QLatin1Char('@') + fitted(hostName.section(QLatin1Char('.'), 0, 0), MaxNameBytes / 2);
    return fitted(name, MaxNameBytes - int(host.toUtf8().size())) + host;
}

} // namespace tolvane::discovery
