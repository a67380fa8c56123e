#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace tolvane::tls {

// The senders a server takes uploads and requests from when it takes only known ones: each by the
// SHA-256 fingerprint of the certificate it shows, with the name the operator gave it. One
// "FINGERPRINT NAME" a line in a file of the operator's own (mode 0600) beside the known servers. Read
// afresh on each use, so two copies of the program share it; every change is made under a lock on it,
// to what is in the file then.
class KnownSenders
{
public:
    struct Sender
    {
        QString fingerprint;
        QString name;
    };

    // The file in the user's data folder.
    static QString defaultFile();
    explicit KnownSenders(QString file = defaultFile()) : m_file(std::move(file)) {}

    QString file() const { return m_file; }
    QList<Sender> list() const;
    bool isKnown(const QString &fingerprint) const;
    // The name given to a known fingerprint.
    std::optional<QString> nameOf(const QString &fingerprint) const;
    // Remembers (or renames) a sender; fingerprint as parseFingerprint reads it. Throws TlsError when it
    // is no fingerprint or the file can't be written. A name is one line.
    void add(const QString &fingerprint, const QString &name = QString());
    // Forgets the senders of that fingerprint or that name; returns how many went. Throws TlsError when
    // the file can't be written.
    int forget(const QString &fingerprintOrName);

private:
    void write(const QList<Sender> &senders);

    QString m_file;
};

} // namespace tolvane::tls
