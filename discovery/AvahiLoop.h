#pragma once

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace tolvane::discovery {

// One client of the system's Avahi daemon and the thread that makes every call to it. The client and
// everything made with it (browsers, resolvers, entry groups) are made, used and freed on that thread,
// whose callbacks run under the loop's lock; so no caller's thread ever waits for the daemon, except
// in the destructor.
class AvahiLoop
{
public:
    // Called on the loop thread with each state of the client. While no daemon runs the client waits
    // for one (AVAHI_CLIENT_CONNECTING) and goes on when one comes, also after a daemon went away; a
    // client that could not be made at all comes as a null client in AVAHI_CLIENT_FAILURE, with error
    // the daemon library's error.
    using StateHandler = std::function<void(AvahiClient *client, AvahiClientState state, int error)>;

    explicit AvahiLoop(StateHandler handler);
    // Stops the thread, then frees the client and all made with it: the daemon withdraws what it
    // published, with a goodbye.
    ~AvahiLoop();
    AvahiLoop(const AvahiLoop &) = delete;
    AvahiLoop &operator=(const AvahiLoop &) = delete;

    // Runs job on the loop thread after the jobs posted before it; from any thread, the loop's own too.
    void post(std::function<void()> job);
    // On the loop thread: connects to the daemon, once.
    void connect();
    // On the loop thread: calls callback once, after ms, unless cancelled before; freed with the loop.
    AvahiTimeout *after(int ms, AvahiTimeoutCallback callback, void *userdata);
    void cancel(AvahiTimeout *timeout);

    // Whether an error means that no daemon can be reached (none on the bus, or no bus at all).
    static bool meansNoDaemon(int error);
    static const char *errorText(int error);

private:
    static void runJobs(AvahiTimeout *timeout, void *self);
    static void clientChanged(AvahiClient *client, AvahiClientState state, void *self);
    bool onLoopThread() const { return m_loopThread.load() == std::this_thread::get_id(); }

    AvahiThreadedPoll *m_poll = nullptr;
    StateHandler m_handler;
    // Under the loop's lock.
    std::vector<std::function<void()>> m_jobs;
    AvahiTimeout *m_wake = nullptr;
    AvahiClient *m_client = nullptr;
    std::atomic<std::thread::id> m_loopThread;
};

} // namespace tolvane::discovery
