#pragma once

#include "tls/KnownSenders.h"
#include "tls/TlsIdentity.h"

#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tolvane {

namespace discovery {
class Announcer;
}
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

    // Starts listening on port, encrypted with identity when one is given, then announces the server
    // when announcing is on. Throws what went wrong; after a failure nothing listens.
    void start(quint16 port, const std::optional<tls::TlsIdentity> &identity = std::nullopt);
    // Withdraws the announcement (browsers drop the server at once), then ends every connection, those
    // in their handshake too, and returns when each has ended.
    void stop();

    // Announce the server on the local network (DNS-SD through the system's daemon, discovery/) as
    // "NAME@HOST", the operator's name and this machine's, on the address it is bound to alone when it
    // is bound to one: at each start, and at once (or withdrawn at once) when it is turned on or off
    // while the server runs. Off by default.
    void setAnnouncing(bool on, const QString &operatorName);
    // The status lines announcing leads to: the name announced (another after a collision), or that
    // announcing is off (without a daemon: once). Called on the session's thread.
    void setAnnounceReport(std::function<void(const QString &line)> report) { m_report = std::move(report); }
    bool isEncrypted() const { return !m_fingerprint.isEmpty(); }
    // The certificate's fingerprint while encrypted; empty otherwise.
    QString fingerprint() const;

    // Who may send between two Tolvanes (tls/KnownSenders: the known-senders file of the data folder
    // unless another is given while stopped); the policy is the server's (TcpServer::setSenderPolicy),
    // the answer to its question is too (TcpServer::answerSender), an "always" adds the key here.
    tls::KnownSenders &senders() { return *m_senders; }
    void setKnownSenders(tls::KnownSenders senders);

    // Opens path and checks that it can go (size, name): beyond 2 GiB only while encrypted, when it goes
    // to the peers that are Tolvanes; of any size in raw mode. Throws ProtocolError with the reason.
    Push preparePush(const QString &path) const;
    // The operator's push of the folder at path, to the Tolvanes among the targets (TcpServer::pushFolder).
    // Throws ProtocolError when path is no folder, or the server is plain or raw (a folder goes only
    // between two Tolvanes over TLS).
    void pushFolder(const QString &path, const std::optional<QString> &onlyAddress);
    // Hands a prepared file to the server, which sends, logs and closes it.
    void push(Push push, const std::optional<QString> &onlyAddress);

private:
    discovery::Announcer &announcer();
    void announce();

    TcpServer &m_server;
    // Shared with the server's threads, which look senders up and remember them.
    std::shared_ptr<tls::KnownSenders> m_senders;
    QString m_fingerprint;
    bool m_announce = false;
    bool m_started = false;
    QString m_operatorName;
    std::function<void(const QString &)> m_report;
    // Made at the first announcing start; one for the session's life, so its daemon's absence is said once.
    std::unique_ptr<discovery::Announcer> m_announcer;
};

} // namespace tolvane
