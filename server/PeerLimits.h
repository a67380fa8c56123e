#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <mutex>

namespace tolvane {

class TcpServer;

// Who may connect beyond the allow list: blocked addresses, and caps on the number of live peers in
// all and from one address (0: no cap, the default, so a load test from one machine still works).
// The server asks check() before it admits a peer and tells opened() and closed() as peers come and
// go (an encrypted one from the start of its handshake); all three may come from different threads.
class PeerLimits
{
public:
    // Becomes server's admission check and counts its peers. Call it before the server starts; this
    // object must outlive the server's running.
    void watch(TcpServer &server);

    // Whether an address is blocked; the matching belongs to the caller.
    void setBlocked(std::function<bool(const QString &peerAddress)> blocked);
    void setMaxPeers(int peers);
    void setMaxPerAddress(int peers);

    // Empty when the peer may come in, else the reason it is refused for.
    QString check(const QString &peerAddress) const;
    void opened(const QString &peerAddress);
    void closed(const QString &peerAddress);

private:
    // This mutex guards everything below.
    mutable std::mutex m_mutex;
    std::function<bool(const QString &)> m_blocked;
    int m_maxPeers = 0;
    int m_maxPerAddress = 0;
    int m_live = 0;
    QHash<QString, int> m_perAddress;
};

} // namespace tolvane
