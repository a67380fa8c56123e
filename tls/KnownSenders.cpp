/*
 * Keeps a text file of sender fingerprints with optional names, and answers lookups by parsing it
 * again. Fingerprints go through parseFingerprint both when read from a line and when given by a
 * caller, so the two sides compare in one form. A change takes the file lock, reads the list,
 * alters it in memory and writes it back whole; plain lookups take no lock.
 */
#include "tls/KnownSenders.h"

#include "tls/FileLock.h"
#include "tls/TlsError.h"
#include "tls/TlsIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tolvane::tls {

QString KnownSenders::defaultFile()
{
    return QDir(dataFolder()).filePath(QStringLiteral("known-senders"));
}

QList<KnownSenders::Sender> KnownSenders::list() const
{
    QList<Sender> result;
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The fingerprint ends at the first blank and the rest is the name, inner blanks included:
        // "FP Front desk" gives "Front desk", a bare "FP" an empty name. A line whose first part
        // doesn't parse is skipped.
        const qsizetype blank = line.indexOf(QLatin1Char(' '));
        const std::optional<QString> fingerprint = parseFingerprint(blank < 0 ? line : line.left(blank));
        if (fingerprint)
            result.append({*fingerprint, blank < 0 ? QString() : line.mid(blank + 1).trimmed()});
    }
    return result;
}

bool KnownSenders::isKnown(const QString &fingerprint) const
{
    return nameOf(fingerprint).has_value();
}

// A known sender without a name gives an empty string, not nothing, so isKnown can rest on
// has_value().
std::optional<QString> KnownSenders::nameOf(const QString &fingerprint) const
{
    const std::optional<QString> wanted = parseFingerprint(fingerprint);
    if (!wanted)
        return std::nullopt;
    for (const Sender &sender : list())
        if (sender.fingerprint == *wanted)
            return sender.name;
    return std::nullopt;
}

void KnownSenders::write(const QList<Sender> &senders)
{
    QByteArray text;
    for (const Sender &sender : senders) {
        text += sender.fingerprint.toUtf8();
        if (!sender.name.isEmpty())
            text += ' ' + sender.name.toUtf8();
        text += '\n';
    }
    writePrivateFile(m_file, text);
}

void KnownSenders::add(const QString &fingerprint, const QString &name)
{
    const std::optional<QString> key = parseFingerprint(fingerprint);
    if (!key)
        throw TlsError(QStringLiteral("not a SHA-256 fingerprint: %1").arg(fingerprint));
    QString oneLine = name.trimmed();
    // A line break inside the name would start a line that list() could take for another sender;
    // "a\nb" is stored as "a b".
    for (QChar &c : oneLine)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    // The lock file lies in the same folder, so the folder has to exist before the lock is taken.
    QDir().mkpath(QFileInfo(m_file).absolutePath());
    // What others wrote since this copy last read the file stays: it is read again under the lock.
    const FileLock lock(m_file);
    QList<Sender> all = list();
    all.removeIf([&](const Sender &sender) { return sender.fingerprint == *key; });
    all.append({*key, oneLine});
    write(all);
}

int KnownSenders::forget(const QString &fingerprintOrName)
{
    if (!QFileInfo::exists(m_file))
        return 0;
    const std::optional<QString> key = parseFingerprint(fingerprintOrName);
    const FileLock lock(m_file);
    QList<Sender> all = list();
    // Text that parses as a fingerprint is compared with fingerprints alone, other text with names
    // alone. Several senders may share a name, and then all of them go.
    const auto removed = all.removeIf([&](const Sender &sender) {
        return key ? sender.fingerprint == *key : sender.name == fingerprintOrName.trimmed();
    });
    if (removed > 0)
        write(all);
    return int(removed);
}

} // namespace tolvane::tls
