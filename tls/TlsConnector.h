#pragma once

#include "tls/KnownServers.h"
#include "tls/TlsIdentity.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

typedef struct ssl_ctx_st SSL_CTX;

namespace tolvane {
class Connection;
}

namespace tolvane::tls {

// The client's encrypted layer. Given a connection just made, it runs the handshake, decides whether
// the server is the one the user means, and only then hands the connection back, its stream now the
// TLS session over the same socket, to speak the protocol over.
//
// The server is trusted when its certificate is signed by a CA the system trusts for the host name
// typed, or its fingerprint is the one remembered for its host and port; a server seen for the first
// time when the fingerprint given matches or new servers are to be trusted. Either way it is remembered.
// A fingerprint that differs from the one remembered refuses the connection: nothing of chat or files
// has been sent by then. Only a pin a CA vouched for gives way, to a certificate a CA signed for the
// name (a renewed one).
class TlsConnector
{
public:
    // The handshake's time: the connection's wait limit, or this when it has none.
    static constexpr std::chrono::milliseconds HandshakeLimit{15000};

    // Why the last connection was refused, for a window that asks the user.
    struct Refusal
    {
        enum class Kind { None, Unknown, Changed, Failed };
        Kind kind = Kind::None;
        QString host;
        quint16 port = 0;
        QString fingerprint; // the server's now
        QString remembered;  // for Changed
    };

    explicit TlsConnector(KnownServers known = KnownServers());
    ~TlsConnector();

    // A fingerprint checked out of band: a new server showing it is trusted and remembered.
    void setExpectedFingerprint(const QString &fingerprint) { m_expected = fingerprint; }
    // Trust (and remember) a server not seen before without asking.
    void setTrustNew(bool trust) { m_trustNew = trust; }
    // Offer a Tolvane server the protocol of two Tolvanes (resume, digests, any size); on by default.
    void setExtension(bool offer) { m_extension = offer; }
    KnownServers &knownServers() { return m_known; }
    // This side's own key and certificate, shown when a server of two Tolvanes asks who sends (the
    // fingerprint of the certificate is who it is there). Set it while not connecting. Throws TlsError
    // when they can't be read.
    void setIdentity(const TlsIdentity &identity);
    // The fingerprint shown, empty when none is.
    QString identityFingerprint() const;

    // Wraps the connection made to host at port, on the calling thread. Throws TlsError, the connection
    // closed, when the handshake fails, does not end in time or the server isn't trusted; cancelled
    // gives the handshake up.
    std::unique_ptr<Connection> wrap(std::unique_ptr<Connection> made, const QString &host, quint16 port,
                                     const std::atomic<bool> &cancelled);

    Refusal lastRefusal() const;
    void clearRefusal();

private:
    void refuse(Refusal refusal, const QString &text);

    KnownServers m_known;
    QString m_expected;
    bool m_trustNew = false;
    bool m_extension = true;
    QString m_identity;
    std::shared_ptr<SSL_CTX> m_context;
    mutable std::mutex m_mutex;
    Refusal m_refusal;
};

} // namespace tolvane::tls
