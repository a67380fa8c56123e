#pragma once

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
    // For the connections made from now on.
    void setEncrypted(bool encrypted);
    // Bytes only, none of the protocol (encrypted too: nothing of two Tolvanes is offered in the
    // handshake). Takes effect at the next connect.
    void setRaw(bool raw);

private:
    TcpClient &m_client;
    std::shared_ptr<tls::TlsConnector> m_tls;
};

} // namespace tolvane
