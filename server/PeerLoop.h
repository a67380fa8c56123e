#pragma once

#include "server/WakeableEpoll.h"

#include <chrono>
#include <deque>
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

    // How long the loop may wait for the first of queue's deadlines (queued in the order of their
    // deadlines, all of one limit): the milliseconds to the first that is still live(peer), dropping the
    // others from the front; -1 when there is none.
    template <typename Live, typename DeadlineOf>
    static int msToFirst(std::deque<std::weak_ptr<ServerConnection>> &queue, Live live, DeadlineOf deadlineOf)
    {
        while (!queue.empty()) {
            const Peer first = queue.front().lock();
            if (!first || !live(*first)) {
                queue.pop_front();
                continue;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlineOf(*first) -
                                                                           std::chrono::steady_clock::now());
            return int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        return -1;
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
