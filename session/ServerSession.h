#pragma once

#include "tls/TlsIdentity.h"

#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

class TcpServer;

namespace tls {
class TlsServerFront;
}

// The server as its operator runs it, from the Server tab or from `serve`: the engine with its encrypted
// front, started and stopped in their order, and the operator's pushes checked before they go (chat
// lines: checkChatLine, session/ChatLine.h).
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

    // Told, on the front's threads, of an encrypted connection that ended before the server saw it.
    void setRefusalReport(std::function<void(const QString &peer, const QString &reason)> report);
    // Starts listening on port, encrypted with identity when one is given. Throws what went wrong; after
    // a failure nothing listens.
    void start(quint16 port, const std::optional<tls::TlsIdentity> &identity = std::nullopt);
    // Ends every connection and returns when each has ended. The front stops first, so no encrypted
    // connection reaches the server while it stops.
    void stop();
    bool isEncrypted() const { return m_front != nullptr; }
    // The certificate's fingerprint while encrypted; empty otherwise.
    QString fingerprint() const;

    // Opens path and checks that it can go (size, name). Throws ProtocolError with the reason.
    static Push preparePush(const QString &path);
    // Hands a prepared file to the server, which sends, logs and closes it.
    void push(Push push, const std::optional<QString> &onlyAddress);

private:
    TcpServer &m_server;
    std::unique_ptr<tls::TlsServerFront> m_front;
    std::function<void(const QString &, const QString &)> m_report;
};

} // namespace tolvane
