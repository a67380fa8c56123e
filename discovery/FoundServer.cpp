#include "discovery/FoundServer.h"

#include "protocol/TextFormat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

// Nothing in name could be taken for a part of the entry around it.
bool plainName(const QString &name)
{
    static const QString signs = QStringLiteral(" -_.,@#'&+!()");
    for (const char32_t c : name.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        const bool letter = category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other;
        const bool mark = category >= QChar::Mark_NonSpacing && category <= QChar::Mark_Enclosing;
        if (!letter && !mark && category != QChar::Number_DecimalDigit &&
            !(c < 0x80 && signs.contains(QChar(c))))
            return false;
    }
    return true;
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

QString entryText(const FoundServer &server)
{
    QString name = visibleText(server.name);
    if (!plainName(name)) {
        name.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('"'), QLatin1String("\\\""));
        name = QLatin1Char('"') + name + QLatin1Char('"');
    }
    const QString host = server.address.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + server.address + QLatin1Char(']')
                             : server.address;
    return QStringLiteral("%1 — %2:%3%4")
        .arg(name, host)
        .arg(server.port)
        .arg(server.encrypted ? QStringLiteral(" (TLS)") : QString());
}

QString browseLine(const FoundServer &server)
{
    return QStringLiteral("%1\t%2\t%3\t%4\n")
        .arg(visibleText(server.name), server.address)
        .arg(server.port)
        .arg(server.encrypted ? QStringLiteral("encrypted") : QStringLiteral("plain"));
}

QByteArray browseJson(const QList<FoundServer> &servers)
{
    QJsonArray array;
    for (const FoundServer &s : servers)
        array.append(QJsonObject{{QStringLiteral("name"), s.name},
                                 {QStringLiteral("host"), s.host},
                                 {QStringLiteral("address"), s.address},
                                 {QStringLiteral("port"), s.port},
                                 {QStringLiteral("encrypted"), s.encrypted},
                                 {QStringLiteral("protocol"), s.protocol}});
    // The writer escapes the C0 controls; the others it writes as they are. Outside its strings JSON
    // is ASCII, so each of them is inside a string, where its escape means the same.
    const QString json = QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented));
    QString out;
    out.reserve(json.size());
    for (qsizetype i = 0; i < json.size(); ++i) {
        const bool pair =
            json.at(i).isHighSurrogate() && i + 1 < json.size() && json.at(i + 1).isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(json.at(i), json.at(i + 1)) : json.at(i).unicode();
        const QStringView units = QStringView(json).mid(i, pair ? 2 : 1);
        if (c >= 0x7F && shownAsSymbol(c)) {
            for (const QChar unit : units)
                out += QStringLiteral("\\u%1").arg(uint(unit.unicode()), 4, 16, QLatin1Char('0'));
        } else {
            out += units;
        }
        if (pair)
            ++i;
    }
    return out.toUtf8();
}

} // namespace tolvane::discovery
