/*
 * Maps a host and port to a certificate fingerprint and to who vouched for it, in a text file
 * parsed again on each lookup. Both lookups and changes build their text through key(), so one
 * server has one spelling. A change reads the entries under the file lock, alters them in memory
 * and writes the whole file back, and entries() and write() must agree on the line format.
 */
#include "tls/KnownServers.h"

#include "tls/FileLock.h"
#include "tls/TlsIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tolvane::tls {

namespace {

// After the fingerprint of a certificate a CA vouched for.
constexpr const char *CaMark = "ca";

} // namespace

QString KnownServers::defaultFile()
{
    return QDir(dataFolder()).filePath(QStringLiteral("known-servers"));
}

QString KnownServers::key(const QString &host, quint16 port)
{
    // Lower case makes "Example.org" and "example.org" one server. The brackets keep an IPv6
    // address apart from the port: "::1" with 443 gives "[::1]:443".
    const QString name = host.toLower();
    return (name.contains(QLatin1Char(':')) ? QLatin1Char('[') + name + QLatin1Char(']') : name) +
           QLatin1Char(':') + QString::number(port);
}

QList<KnownServers::Entry> KnownServers::entries() const
{
    QList<Entry> result;
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Two parts are a user's pin and three ending in the mark a CA's; a line of another shape
        // is skipped rather than read as trust.
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() == 2)
            result.append({parts.at(0), {parts.at(1), Source::User}});
        else if (parts.size() == 3 && parts.at(2) == QLatin1String(CaMark))
            result.append({parts.at(0), {parts.at(1), Source::Ca}});
    }
    return result;
}

void KnownServers::write(const QList<Entry> &entries)
{
    QByteArray text;
    for (const auto &entry : entries) {
        // Blanks separate the parts, so a fingerprint must be neither empty nor contain blanks, or
        // entries() would not read the line back as it was.
        text += entry.key.toUtf8() + ' ' + entry.pin.fingerprint.toUtf8();
        if (entry.pin.source == Source::Ca)
            text += QByteArray(" ") + CaMark;
        text += '\n';
    }
    writePrivateFile(m_file, text);
}

std::optional<KnownServers::Pin> KnownServers::pin(const QString &host, quint16 port) const
{
    const QString wanted = key(host, port);
    for (const auto &entry : entries())
        if (entry.key == wanted)
            return entry.pin;
    return std::nullopt;
}

std::optional<QString> KnownServers::fingerprint(const QString &host, quint16 port) const
{
    if (const auto found = pin(host, port))
        return found->fingerprint;
    return std::nullopt;
}

void KnownServers::remember(const QString &host, quint16 port, const QString &fingerprint, Source source)
{
    const QString name = key(host, port);
    QDir().mkpath(QFileInfo(m_file).absolutePath());
    // What others wrote since this copy last read the file stays: it is read again under the lock.
    const FileLock lock(m_file);
    auto all = entries();
    // An entry is replaced whatever its source, so a caller that must keep a user's pin has to
    // look at pin() first. Taking the old one out also matters because pin() returns the first
    // match, and the new one goes last.
    all.removeIf([&](const Entry &entry) { return entry.key == name; });
    all.append({name, {fingerprint, source}});
    write(all);
}

int KnownServers::forget(const QString &host, std::optional<quint16> port)
{
    // Nothing to forget, and no lock file left behind in a folder that has none of this.
    if (!QFileInfo::exists(m_file))
        return 0;
    const FileLock lock(m_file);
    auto all = entries();
    const QString exact = port ? key(host, *port) : QString();
    // Every port of the host: the key without its port.
    const QString hostPart = key(host, 0).chopped(1);
    // With no port given, what follows the host must hold no further colon, so that only a port is
    // left there: an unbracketed "fe80::1:443" in the file is not taken for a port of host "fe80".
    const auto removed = all.removeIf([&](const Entry &entry) {
        return port ? entry.key == exact
                    : entry.key.startsWith(hostPart) &&
                          !entry.key.mid(hostPart.size()).contains(QLatin1Char(':'));
    });
    // Without a match the file is left untouched.
    if (removed > 0)
        write(all);
    return int(removed);
}

} // namespace tolvane::tls
