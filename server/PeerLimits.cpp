/*
 * Decides whether an address may connect, from a block test and two counts of live peers. watch()
 * ties it to the server: the server asks check(), and its signals raise and lower the counts. One
 * mutex covers the settings and the counts.
 */
#include "server/PeerLimits.h"

#include "server/TcpServer.h"

namespace tolvane {

void PeerLimits::watch(TcpServer &server)
{
    server.setAdmissionCheck([this](const QString &peer) { return check(peer); });
    // Direct, so the count changes on the emitting thread before the signal returns, without
    // waiting for an event loop.
    QObject::connect(
        &server, &TcpServer::connectionOpened, &server, [this](const QString &peer) { opened(peer); },
        Qt::DirectConnection);
    QObject::connect(
        &server, &TcpServer::connectionClosed, &server, [this](const QString &peer) { closed(peer); },
        Qt::DirectConnection);
    // A peer in its handshake counts too, so strangers that never finish one can't pass the caps.
    QObject::connect(
        &server, &TcpServer::handshakeStarted, &server, [this](const QString &peer) { opened(peer); },
        Qt::DirectConnection);
    QObject::connect(
        &server, &TcpServer::handshakeEnded, &server, [this](const QString &peer) { closed(peer); },
        Qt::DirectConnection);
}

void PeerLimits::setBlocked(std::function<bool(const QString &)> blocked)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blocked = std::move(blocked);
}

void PeerLimits::setMaxPeers(int peers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxPeers = peers;
}

void PeerLimits::setMaxPerAddress(int peers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxPerAddress = peers;
}

QString PeerLimits::check(const QString &peerAddress) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Runs with the mutex held, so the function must not call back into this object.
    if (m_blocked && m_blocked(peerAddress))
        return QStringLiteral("차단된 주소");
    // The asking peer isn't counted yet: with a cap of 2, the third is refused.
    if (m_maxPeers > 0 && m_live >= m_maxPeers)
        return QStringLiteral("최대 연결 수 %1 초과").arg(m_maxPeers);
    if (m_maxPerAddress > 0 && m_perAddress.value(peerAddress) >= m_maxPerAddress)
        return QStringLiteral("주소당 최대 연결 수 %1 초과").arg(m_maxPerAddress);
    return QString();
}

void PeerLimits::opened(const QString &peerAddress)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_live;
    ++m_perAddress[peerAddress];
}

// Each call must match one earlier opened() for the same address, or the total drifts.
void PeerLimits::closed(const QString &peerAddress)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_live;
    const auto found = m_perAddress.find(peerAddress);
    // Entries go at zero, so the table holds just addresses with live peers.
    if (found != m_perAddress.end() && --found.value() <= 0)
        m_perAddress.erase(found);
}

} // namespace tolvane
