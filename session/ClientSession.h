#pragma once

#include <QString>

#include <memory>

namespace tolvane {

class TcpClient;

namespace tls {
class TlsConnector;
}

// The client as its user runs it, from the Client tab or from `connect`: the engine, plain or with every
// connection checked and encrypted by the connector, which keeps the trust decisions (the pinned
// servers, a fingerprint given, whether a new server is trusted) and the last refusal.
class ClientSession
{
public:
    explicit ClientSession(TcpClient &client);
    ~ClientSession();
    ClientSession(const ClientSession &) = delete;
    ClientSession &operator=(const ClientSession &) = delete;

    tls::TlsConnector &trust() { return *m_tls; }
    // For the connections made from now on. Encrypted, this side's own key (made once in the identity
    // folder, tls::dataFolder() unless set, beside the server's) is shown to a server of two Tolvanes
    // that asks who sends; a key that can't be made or read is no reason not to connect (identityError).
    void setEncrypted(bool encrypted);
    // Where this side's key lives; set it before the first encrypted connect.
    void setIdentityFolder(const QString &folder) { m_identityFolder = folder; }
    // The fingerprint this side shows, once loaded; empty before, or when it can't be.
    QString identityFingerprint() const;
    QString identityError() const { return m_identityError; }
    // Bytes only, none of the protocol (encrypted too: nothing of two Tolvanes is offered in the
    // handshake). Takes effect at the next connect.
    void setRaw(bool raw);

private:
    TcpClient &m_client;
    std::shared_ptr<tls::TlsConnector> m_tls;
    QString m_identityFolder;
    bool m_identityLoaded = false;
    QString m_identityError;
};

} // namespace tolvane
