#pragma once

#include "server/Sender.h"
#include "server/ServerConnection.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolvane {

// The server's connections: the list of live peers, the encrypted ones still in their handshake, the
// threads of transfers, drop and stop. A connection ends itself (ServerConnection::end, the one place
// every way out goes through); the manager only lets it leave the list.
//
// A connection has two sides, and ends once both are done:
//   - reading: the peer's end of input, after every line before it was handled (what is queued for the
//     peer still goes: readingDone), or a failure, a drop or the stop (nothing more goes: abort);
//   - writing: its outbox closed (the Sender tells writingDone), after the finish went out and the
//     writing side was shut, or after the abort, or when its socket failed (the reading side still
//     reads to the peer's end), or when the peer was dropped by a limit, which aborts the reading side.
// Then it leaves the list and closed is told, once.
class ConnectionManager
{
public:
    using Peer = std::shared_ptr<ServerConnection>;
    using PeerList = std::vector<Peer>;

    struct Events
    {
        std::function<void(const QString &address)> opened;
        std::function<void(const QString &address)> closed;
        // With closed: what the server still held for the connection goes with it.
        std::function<void(const ServerConnection &peer)> ended;
        std::function<void(const QString &address)> handshakeEnded;
        std::function<void(const QString &address, const QString &reason)> refused;
    };

    // loops: how many event loops own the connections (each peer's loop and writer are in it).
    ConnectionManager(int loops, Events events);
    // Joins what transfer threads are left.
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager &) = delete;
    ConnectionManager &operator=(const ConnectionManager &) = delete;

    // An admitted encrypted peer whose handshake begins: not listed, but ended by a stop.
    void addHandshaking(const Peer &peer);
    // The handshake failed (or a stop or a drop closed it); refused is told when the peer failed it.
    void handshakeFailed(const Peer &peer);
    // Lists a peer whose stream is ready (a plain one at once, an encrypted one after its handshake)
    // and has the sender write for it; false, the peer closed and refused, when that can't be done.
    bool list(const Peer &peer);

    // The reading side is done: the peer's end (failed false: what is queued for it still goes) or a
    // failure, a drop or the stop.
    void readingDone(const Peer &peer, bool failed);
    // The Sender closed the peer's outbox; dropped: a limit ends the reading side too.
    void writingDone(const Peer &peer, bool dropped);
    // Closes both directions at once and lets the queue go; each side then says it is done.
    void abort(ServerConnection &peer);

    // Runs work on a thread of its own, made by start, its handle kept with the peer until work is done
    // and then joined by the next reap or the stop. Then, on that thread: resume when work said the
    // connection goes on, else its reading side is done (failed). Throws std::system_error, the reading
    // side done, when no thread can be made.
    void runTransfer(const Peer &peer, const std::function<std::thread(std::function<void()>)> &start,
                     std::function<bool()> work, std::function<void(const Peer &)> resume);
    void reapFinished();
    // Only while no peer is listed or in its handshake.
    void setLoops(int loops);

    // Ends every connection, those in their handshake too, and returns once each has ended and every
    // transfer thread with it.
    void stopAll();
    // Drops every live connection whose peer address is exactly address; returns how many.
    int drop(const QString &address);
    QStringList addresses() const;
    // The peers now: a list that is replaced, never changed, so a relay walks it without a lock.
    std::shared_ptr<const PeerList> peers() const;
    PeerList targets(const std::optional<QString> &onlyAddress) const;
    // The outboxes of the peers now, for relaying, one list for each loop's writer: replaced, never
    // changed, like peers().
    using LoopTargets = std::vector<std::shared_ptr<const Sender::Targets>>;
    std::shared_ptr<const LoopTargets> relayTargets() const;
    // Changes whenever the list does, read without the lock: a loop keeps the targets it was given and
    // asks again only once this moved on, so relaying takes no lock that every loop takes for every line.
    quint64 listVersion() const { return m_version.load(std::memory_order_acquire); }

private:
    // Both sides of a listed connection are done (ServerConnection::end said so): it leaves the list and
    // closed is told, once.
    void leave(const Peer &peer);
    // Forgets the copies of the list; call with m_mutex held.
    void listChanged();

    int m_loops;
    Events m_events;

    // This mutex guards everything below and each peer's transfer thread handle. It is never held while
    // writing to a peer, nor while waiting for anything: the threads that end connections need it.
    mutable std::mutex m_mutex;
    // Told whenever a connection leaves the list or the handshakes; the stop waits on it.
    std::condition_variable m_left;
    PeerList m_live;
    PeerList m_handshaking;
    // A copy of m_live for walking without the lock; empty after a change until it is needed.
    mutable std::shared_ptr<const PeerList> m_peers;
    mutable std::shared_ptr<const LoopTargets> m_relayTargets;
    std::atomic<quint64> m_version{0};
    // Transfer threads that have ended or are about to; joined by the next reap or the stop.
    std::vector<std::thread> m_finished;
};

} // namespace tolvane
