#include "tls/KnownServers.h"

#include "tls/FileLock.h"
#include "tls/TlsIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tolvane::tls {

QString KnownServers::defaultFile()
{
    return QDir(dataFolder()).filePath(QStringLiteral("known-servers"));
}

QString KnownServers::key(const QString &host, quint16 port)
{
    const QString name = host.toLower();
    return (name.contains(QLatin1Char(':')) ? QLatin1Char('[') + name + QLatin1Char(']') : name) +
           QLatin1Char(':') + QString::number(port);
}

QList<QPair<QString, QString>> KnownServers::entries() const
{
    QList<QPair<QString, QString>> result;
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() == 2)
            result.append({parts.at(0), parts.at(1)});
    }
    return result;
}

void KnownServers::write(const QList<QPair<QString, QString>> &entries)
{
    QByteArray text;
    for (const auto &entry : entries)
        text += entry.first.toUtf8() + ' ' + entry.second.toUtf8() + '\n';
    writePrivateFile(m_file, text);
}

std::optional<QString> KnownServers::fingerprint(const QString &host, quint16 port) const
{
    const QString wanted = key(host, port);
    for (const auto &entry : entries())
        if (entry.first == wanted)
            return entry.second;
    return std::nullopt;
}

void KnownServers::remember(const QString &host, quint16 port, const QString &fingerprint)
{
    const QString name = key(host, port);
    QDir().mkpath(QFileInfo(m_file).absolutePath());
    // What others wrote since this copy last read the file stays: it is read again under the lock.
    const FileLock lock(m_file);
    auto all = entries();
    all.removeIf([&](const auto &entry) { return entry.first == name; });
    all.append({name, fingerprint});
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
    const auto removed = all.removeIf([&](const auto &entry) {
        return port ? entry.first == exact
                    : entry.first.startsWith(hostPart) &&
                          !entry.first.mid(hostPart.size()).contains(QLatin1Char(':'));
    });
    if (removed > 0)
        write(all);
    return int(removed);
}

} // namespace tolvane::tls
