#include "server/ConnectionManager.h"

#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"

namespace tolvane {

ConnectionManager::ConnectionManager(int loops, Events events)
    : m_loops(std::max(loops, 1)), m_events(std::move(events))
{
}

ConnectionManager::~ConnectionManager()
{
    reapFinished();
}

void ConnectionManager::addHandshaking(const Peer &peer)
{
    peer->handshakeBegins();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handshaking.push_back(peer);
}

void ConnectionManager::handshakeFailed(const Peer &peer)
{
    // Closed here already: dropped or stopped, not the peer's failure.
    const bool ours = !peer->connection.isOpen();
    peer->end(ServerConnection::Ending::NeverListed);
    m_events.handshakeEnded(peer->address);
    if (!ours)
        m_events.refused(peer->address, logtext::tlsFailed());
    // Told before it leaves, so a stop returns only after it was.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase(m_handshaking, peer);
    }
    m_left.notify_all();
}

bool ConnectionManager::list(const Peer &peer)
{
    const bool handshaking = peer->state() == ServerConnection::State::Handshaking;
    try {
        peer->startWriting();
    } catch (const std::system_error &error) {
        // Out of descriptors or memory: refuse this one and go on serving the others.
        peer->end(ServerConnection::Ending::NeverListed);
        if (handshaking)
            m_events.handshakeEnded(peer->address);
        m_events.refused(peer->address, QString::fromStdString(error.code().message()));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::erase(m_handshaking, peer);
        }
        m_left.notify_all();
        return false;
    }
    {
        // In one step from the handshakes to the list, so a stop finds it in one or the other.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (handshaking)
            std::erase(m_handshaking, peer);
        m_live.push_back(peer);
        listChanged();
    }
    peer->readingBegins();
    if (handshaking)
        m_events.handshakeEnded(peer->address);
    m_events.opened(peer->address);
    return true;
}

void ConnectionManager::readingDone(const Peer &peer, bool failed)
{
    if (peer->end(failed ? ServerConnection::Ending::ReadingFailed : ServerConnection::Ending::InputOver))
        leave(peer);
}

void ConnectionManager::writingDone(const Peer &peer, bool dropped)
{
    if (peer->end(dropped ? ServerConnection::Ending::WritingDropped
                          : ServerConnection::Ending::WritingClosed))
        leave(peer);
}

void ConnectionManager::abort(ServerConnection &peer)
{
    peer.abort();
}

void ConnectionManager::leave(const Peer &peer)
{
    m_events.ended(*peer);
    m_events.closed(peer->address);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase(m_live, peer);
        listChanged();
    }
    m_left.notify_all();
}

void ConnectionManager::runTransfer(const Peer &peer,
                                    const std::function<std::thread(std::function<void()>)> &start,
                                    std::function<bool()> work, std::function<void(const Peer &)> resume)
{
    peer->transferBegins();
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Made under the lock, so the thread can't hand its handle on before it is stored.
        peer->thread = start([this, peer, work = std::move(work), resume = std::move(resume)] {
            const bool goesOn = work();
            {
                // Handed on before the peer is: its next transfer may start at once.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_finished.push_back(std::move(peer->thread));
            }
            if (goesOn) {
                peer->readingBegins();
                resume(peer);
            } else {
                readingDone(peer, true);
            }
        });
    } catch (const std::system_error &) {
        readingDone(peer, true);
        throw;
    }
}

void ConnectionManager::reapFinished()
{
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        finished.swap(m_finished);
    }
    for (std::thread &thread : finished)
        thread.join();
}

void ConnectionManager::stopAll()
{
    PeerList live, handshaking;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        live = m_live;
        handshaking = m_handshaking;
    }
    // Each closed socket wakes the reading thread, or the transfer's thread, which ends its reading
    // side; the sender ends the writing side. A handshake under way fails on its closed socket.
    for (const auto &peer : live)
        abort(*peer);
    for (const auto &peer : handshaking)
        peer->connection.Disconnect();
    live.clear();
    handshaking.clear();
    {
        // The last connection to leave wakes this; the wait gives the lock back while it sleeps, so the
        // threads that end them are never kept from it.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_left.wait(lock, [this] { return m_live.empty() && m_handshaking.empty(); });
    }
    // A transfer's thread hands its handle on before its connection ends, so every one is here now.
    reapFinished();
}

int ConnectionManager::drop(const QString &address)
{
    PeerList matching;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &peer : m_live)
            if (peer->address == address)
                matching.push_back(peer);
    }
    // Closed outside the lock: closing touches the peer's stream and queue, which others may hold.
    for (const auto &peer : matching)
        abort(*peer);
    return int(matching.size());
}

QStringList ConnectionManager::addresses() const
{
    QStringList addresses;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &peer : m_live)
        addresses << peer->address;
    return addresses;
}

std::shared_ptr<const ConnectionManager::PeerList> ConnectionManager::peers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Made when first needed after a change: thousands of peers coming or going cost one copy, not one
    // each.
    if (!m_peers)
        m_peers = std::make_shared<const PeerList>(m_live);
    return m_peers;
}

ConnectionManager::PeerList ConnectionManager::targets(const std::optional<QString> &onlyAddress) const
{
    const auto all = peers();
    if (!onlyAddress)
        return *all;
    PeerList selected;
    for (const auto &peer : *all)
        if (peer->address == *onlyAddress)
            selected.push_back(peer);
    return selected;
}

std::shared_ptr<const ConnectionManager::LoopTargets> ConnectionManager::relayTargets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_relayTargets) {
        std::vector<std::shared_ptr<Sender::Targets>> each(static_cast<size_t>(m_loops));
        for (auto &targets : each)
            targets = std::make_shared<Sender::Targets>();
        for (const auto &peer : m_live)
            each[size_t(peer->loop)]->push_back(peer->outbox);
        auto all = std::make_shared<LoopTargets>();
        all->reserve(each.size());
        for (auto &targets : each)
            all->push_back(targets->empty() ? nullptr : std::move(targets));
        m_relayTargets = std::move(all);
    }
    return m_relayTargets;
}

void ConnectionManager::setLoops(int loops)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loops = std::max(loops, 1);
    listChanged();
}

void ConnectionManager::listChanged()
{
    m_version.fetch_add(1, std::memory_order_release);
    m_peers.reset();
    m_relayTargets.reset();
}

} // namespace tolvane
