#pragma once

#include "server/WakeableEpoll.h"

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvane {

struct ServerConnection;

// One thread's epoll over the peers it owns, and the hand-over of new peers to it from other threads.
// The loops of the server (reading) and of the handshakes are made of it.
class PeerLoop
{
public:
    using Peer = std::shared_ptr<ServerConnection>;

    // From any thread: the loop's thread takes peer in its next pass.
    void hand(const Peer &peer)
    {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            first = m_incoming.empty();
            m_incoming.push_back(peer);
        }
        if (first)
            epoll.wake();
    }
    // On the loop's thread, after its wait: the peers handed since, into incoming (empty); false once
    // the loop is to end.
    bool takeHanded(std::vector<Peer> &incoming)
    {
        epoll.takeWakes();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_quit)
            return false;
        incoming.swap(m_incoming);
        return true;
    }
    // From another thread: ends the loop's passes and waits for its thread. What was handed and not
    // taken stays in handedLeft().
    void quit()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        epoll.wake();
        thread.join();
    }
    std::vector<Peer> handedLeft()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_incoming);
    }

    WakeableEpoll epoll;
    std::thread thread;
    // The loop's thread's own: every peer it watches, by address of the object.
    std::unordered_map<ServerConnection *, Peer> peers;

private:
    // This mutex guards the two below.
    std::mutex m_mutex;
    std::vector<Peer> m_incoming;
    bool m_quit = false;
};

} // namespace tolvane
