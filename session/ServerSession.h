#pragma once

#include "tls/TlsIdentity.h"

#include <QFile>
#include <QString>

#include <memory>
#include <optional>

namespace tolvane {

class TcpServer;

// The server as its operator runs it, from the Server tab or from `serve`: the engine, plain or with its
// TLS identity, started and stopped, and the operator's pushes checked before they go (chat lines:
// checkChatLine, session/ChatLine.h).
// The views decide what to show; the steps and the checks are here, once.
class ServerSession
{
public:
    // A file opened and checked for a push, not yet handed to the server.
    struct Push
    {
        std::shared_ptr<QFile> file;
        QString name;
        qint64 size = 0;
    };

    explicit ServerSession(TcpServer &server);
    ~ServerSession();
    ServerSession(const ServerSession &) = delete;
    ServerSession &operator=(const ServerSession &) = delete;

    // Starts listening on port, encrypted with identity when one is given. Throws what went wrong; after
    // a failure nothing listens.
    void start(quint16 port, const std::optional<tls::TlsIdentity> &identity = std::nullopt);
    // Ends every connection, those in their handshake too, and returns when each has ended.
    void stop();
    bool isEncrypted() const { return !m_fingerprint.isEmpty(); }
    // The certificate's fingerprint while encrypted; empty otherwise.
    QString fingerprint() const;

    // Opens path and checks that it can go (size, name): beyond 2 GiB only while encrypted, when it goes
    // to the peers that are Tolvanes. Throws ProtocolError with the reason.
    Push preparePush(const QString &path) const;
    // Hands a prepared file to the server, which sends, logs and closes it.
    void push(Push push, const std::optional<QString> &onlyAddress);

private:
    TcpServer &m_server;
    QString m_fingerprint;
};

} // namespace tolvane
