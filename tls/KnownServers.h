#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace tolvane::tls {

// The servers the user has trusted, each by host and port with the fingerprint of its certificate: one
// "HOST:PORT FINGERPRINT" a line in a file of the user's own (mode 0600), with " ca" after it when a CA
// vouched for the certificate rather than the user. Read afresh on each use, so two copies of the
// program share it; every change is made under a lock on it, to what is in the file then.
class KnownServers
{
public:
    // Who vouched for a remembered certificate. The user's pin changes only when the user forgets it; a
    // CA's follows the CA (a certificate it signed later for the name, a renewal, takes its place).
    enum class Source { User, Ca };
    struct Pin
    {
        QString fingerprint;
        Source source = Source::User;
    };

    // The file in the user's data folder.
    static QString defaultFile();
    explicit KnownServers(QString file = defaultFile()) : m_file(std::move(file)) {}

    QString file() const { return m_file; }
    // "host:port", or "[host]:port" for an IPv6 address.
    static QString key(const QString &host, quint16 port);

    std::optional<Pin> pin(const QString &host, quint16 port) const;
    std::optional<QString> fingerprint(const QString &host, quint16 port) const;
    // Remembers (or replaces) the server's fingerprint. Throws TlsError when the file can't be written.
    void remember(const QString &host, quint16 port, const QString &fingerprint,
                  Source source = Source::User);
    // Forgets the server at host and port, or every port of host when port is nothing; returns how many
    // entries went. Throws TlsError when the file can't be written.
    int forget(const QString &host, std::optional<quint16> port);

private:
    struct Entry
    {
        QString key;
        Pin pin;
    };
    QList<Entry> entries() const;
    void write(const QList<Entry> &entries);

    QString m_file;
};

} // namespace tolvane::tls
