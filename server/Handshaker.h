#pragma once

#include "server/PeerLoop.h"
#include "server/ServerConnection.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvane {

// Runs the TLS handshakes of newly admitted encrypted peers on threads of their own, so a listed peer's
// lines never wait behind a stranger's key exchange. Each thread has its own epoll set and owns the peers
// handed to it until their handshake is done (handed on through done), fails or passes its deadline
// (failed). Handshakes under way from one address are capped: a peer past the cap gets no place
// (reserve), before a byte of its handshake is read.
class Handshaker
{
public:
    using Peer = std::shared_ptr<ServerConnection>;
    struct Events
    {
        // On a handshake thread; the peer is no longer watched here.
        std::function<void(const Peer &)> done;
        std::function<void(const Peer &)> failed;
    };

    // Enough for a load test from one machine that keeps some dozens in flight; a stranger holding
    // handshakes open for their whole deadline gets this many in that time, no more.
    static constexpr int DefaultMaxPerAddress = 128;

    // threads: how many handshake threads (at least one). Throws std::system_error when the system
    // can't make them.
    Handshaker(int threads, std::chrono::milliseconds limit, Events events);
    ~Handshaker();
    Handshaker(const Handshaker &) = delete;
    Handshaker &operator=(const Handshaker &) = delete;

    // 0: no cap.
    void setMaxPerAddress(int handshakes);
    // Takes a place for a handshake from address; false when it has the most under way that it may.
    bool reserve(const QString &address);
    // Gives back a place reserved for a peer that won't be added.
    void unreserve(const QString &address);
    int maxPerAddress();
    // Takes a peer, its place reserved, whose TLS session is set up in the accept state.
    void add(const Peer &peer);

private:
    struct Loop;
    void run(Loop &loop);
    // One step of peer's handshake on its loop; false once it is no longer the loop's.
    bool step(Loop &loop, const Peer &peer);
    void leave(Loop &loop, const Peer &peer, bool done);

    const std::chrono::milliseconds m_limit;
    Events m_events;
    std::vector<std::unique_ptr<Loop>> m_loops;
    std::atomic<unsigned> m_next{0};

    // This mutex guards the two below.
    std::mutex m_countMutex;
    int m_maxPerAddress = DefaultMaxPerAddress;
    QHash<QString, int> m_perAddress;
};

} // namespace tolvane
