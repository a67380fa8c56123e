/*
 * Spreads encrypted peers over several threads, each of which moves many TLS handshakes forward
 * from one epoll wait. A place is first taken with reserve; add then sets the deadline and hands
 * the peer to a loop, whose thread takes it in run and calls step whenever its socket is ready.
 * Success, failure and a passed deadline go out through leave, which gives the place back before
 * telling the event. A loop's peers and deadlines belong to its thread, while the counts for each
 * address are shared under a mutex.
 */
#include "server/Handshaker.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>

namespace tolvane {

// An entry outlives its peer's stay here; being weak, it keeps no connection alive, and run
// discards it at the front.
struct Handshaker::Loop : PeerLoop
{
    // The loop's own: the deadlines of its peers in order (all have the same limit).
    std::deque<std::weak_ptr<ServerConnection>> deadlines;
};

Handshaker::Handshaker(int threads, std::chrono::milliseconds limit, Events events)
    : m_limit(limit), m_events(std::move(events))
{
    // At least one loop, as add takes a remainder by their number.
    for (int i = 0; i < std::max(threads, 1); ++i) {
        m_loops.push_back(std::make_unique<Loop>());
        Loop &loop = *m_loops.back();
        loop.thread = std::thread([this, &loop] {
            ::pthread_setname_np(::pthread_self(), "tv-handshake");
            run(loop);
        });
    }
}

Handshaker::~Handshaker()
{
    for (auto &loop : m_loops) {
        loop->quit();
        // Handed and never taken: it fails here.
        for (auto &peer : loop->handedLeft())
            m_events.failed(peer);
    }
}

void Handshaker::setMaxPerAddress(int handshakes)
{
    std::lock_guard<std::mutex> lock(m_countMutex);
    m_maxPerAddress = handshakes;
}

bool Handshaker::reserve(const QString &address)
{
    std::lock_guard<std::mutex> lock(m_countMutex);
    int &count = m_perAddress[address];
    // With a cap of 128, the 128th handshake finds a count of 127 and gets in; the next finds 128
    // and is refused.
    if (m_maxPerAddress > 0 && count >= m_maxPerAddress) {
        if (count == 0)
            m_perAddress.remove(address);
        return false;
    }
    ++count;
    return true;
}

void Handshaker::add(const Peer &peer)
{
    // Set before the handing over, so time spent waiting for the loop counts too.
    peer->handshakeDeadline = std::chrono::steady_clock::now() + m_limit;
    Loop &loop = *m_loops[m_next.fetch_add(1) % m_loops.size()];
    loop.hand(peer);
}

void Handshaker::unreserve(const QString &address)
{
    std::lock_guard<std::mutex> lock(m_countMutex);
    const auto found = m_perAddress.find(address);
    if (found != m_perAddress.end() && --found.value() <= 0)
        m_perAddress.erase(found);
}

int Handshaker::maxPerAddress()
{
    std::lock_guard<std::mutex> lock(m_countMutex);
    return m_maxPerAddress;
}

void Handshaker::leave(Loop &loop, const Peer &peer, bool done)
{
    ::epoll_ctl(loop.epoll.fd(), EPOLL_CTL_DEL, peer->connection.nativeHandle(), nullptr);
    // This drops the map's reference, so callers pass a pointer of their own, never the map's
    // element: the events below still need the peer.
    loop.peers.erase(peer.get());
    unreserve(peer->address);
    if (done)
        m_events.done(peer);
    else
        m_events.failed(peer);
}

bool Handshaker::step(Loop &loop, const Peer &peer)
{
    short wait = 0;
    const int result = peer->connection.handshakeStep(wait);
    if (result != 0) {
        leave(loop, peer, result > 0);
        return false;
    }
    const uint32_t events = wait == POLLOUT ? EPOLLOUT | EPOLLRDHUP : EPOLLIN | EPOLLRDHUP;
    // Waiting for the same readiness as before costs no system call.
    if (events != peer->watching) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = peer.get();
        ::epoll_ctl(loop.epoll.fd(), EPOLL_CTL_MOD, peer->connection.nativeHandle(), &event);
        peer->watching = events;
    }
    return true;
}

void Handshaker::run(Loop &loop)
{
    epoll_event events[256];
    std::vector<Peer> incoming;
    for (;;) {
        const int timeout = PeerLoop::msToFirst(
            loop.deadlines, [&](ServerConnection &peer) { return loop.peers.contains(&peer); },
            [](const ServerConnection &peer) { return peer.handshakeDeadline; });
        // A failed wait gives -1: no events are walked, but handed peers and deadlines still get
        // their turn.
        const int n = ::epoll_wait(loop.epoll.fd(), events, 256, timeout);
        if (!loop.takeHanded(incoming))
            break;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr)
                continue; // the wake
            const auto found = loop.peers.find(static_cast<ServerConnection *>(events[i].data.ptr));
            if (found != loop.peers.end()) {
                // A copy, since step may erase the entry found.
                const Peer peer = found->second;
                step(loop, peer);
            }
        }
        for (auto &peer : incoming) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.ptr = peer.get();
            if (::epoll_ctl(loop.epoll.fd(), EPOLL_CTL_ADD, peer->connection.nativeHandle(), &event) != 0) {
                loop.peers.emplace(peer.get(), peer);
                leave(loop, peer, false);
                continue;
            }
            peer->watching = event.events;
            loop.peers.emplace(peer.get(), peer);
            loop.deadlines.push_back(peer);
            // The peer may have sent its hello already.
            step(loop, peer);
        }
        incoming.clear();
        // Handshakes that took too long end here.
        const auto now = std::chrono::steady_clock::now();
        while (!loop.deadlines.empty()) {
            const Peer first = loop.deadlines.front().lock();
            // A peer past its handshake may live on elsewhere, so being alive isn't enough: only
            // one still in this loop's map may be failed.
            const bool mine = first && loop.peers.contains(first.get());
            if (mine && first->handshakeDeadline > now)
                break;
            loop.deadlines.pop_front();
            if (mine)
                leave(loop, first, false);
        }
    }
    // The server stops its connections before this object goes; whatever is left fails here.
    std::vector<Peer> left;
    // Copied first, because leave erases from the map being walked.
    for (auto &[raw, peer] : loop.peers)
        left.push_back(peer);
    for (auto &peer : left)
        leave(loop, peer, false);
}

} // namespace tolvane
