/*
 * Switches a TcpClient between plain and encrypted connections by giving it, or taking away, a
 * wrapper that runs each new connection through the TLS connector. The connector is shared with
 * that wrapper and lasts across switches, so its settings stay when encryption goes off and on.
 */
#include "session/ClientSession.h"

#include "client/TcpClient.h"
#include "tls/TlsConnector.h"
#include "tls/TlsIdentity.h"

namespace tolvane {

ClientSession::ClientSession(TcpClient &client)
    : m_client(client), m_tls(std::make_shared<tls::TlsConnector>())
{
}

ClientSession::~ClientSession() = default;

void ClientSession::setEncrypted(bool encrypted)
{
    if (!encrypted) {
        m_client.setConnectionWrapper(nullptr);
        return;
    }
    if (!m_identityLoaded) {
        // Set before the attempt, so a failed load is not tried again: m_identityError keeps its
        // text, and the wrapper is installed all the same.
        m_identityLoaded = true;
        try {
            m_tls->setIdentity(tls::TlsIdentity::loadOrCreate(m_identityFolder.isEmpty() ? tls::dataFolder()
                                                                                         : m_identityFolder,
                                                              tls::TlsIdentity::Role::Client));
        } catch (const std::exception &e) {
            m_identityError = QString::fromUtf8(e.what());
        }
    }
    // The wrapper runs on the client's connecting thread and may outlive this session's use of it.
    m_client.setConnectionWrapper([tls = m_tls](std::unique_ptr<Connection> made, const QString &host,
                                                quint16 port, const std::atomic<bool> &cancelled) {
        return tls->wrap(std::move(made), host, port, cancelled);
    });
}

void ClientSession::setRaw(bool raw)
{
    m_client.setRaw(raw);
    // Engine and connector must agree: raw on one means no extension on the other.
    m_tls->setExtension(!raw);
}

} // namespace tolvane

namespace tolvane {

QString ClientSession::identityFingerprint() const
{
    return m_tls->identityFingerprint();
}

} // namespace tolvane
