/*
 * Runs queued jobs and Avahi's callbacks on the one thread of an Avahi event loop. post() queues a
 * job and sets a timer that is due at once; runJobs() empties the queue when it fires. connect()
 * makes the client, whose states go to the handler given to the constructor. Other threads reach
 * the queue and its timer under the loop's lock, and the destructor touches what is left once the
 * thread has stopped.
 */
#include "discovery/AvahiLoop.h"

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include <stdexcept>

namespace tolvane::discovery {

AvahiLoop::AvahiLoop(StateHandler handler) : m_poll(avahi_threaded_poll_new()), m_handler(std::move(handler))
{
    if (!m_poll)
        throw std::runtime_error("cannot make the discovery's event loop");
    // The first job runs before any callback can: from then on the loop thread is known.
    post([this] { m_loopThread = std::this_thread::get_id(); });
    if (avahi_threaded_poll_start(m_poll) < 0) {
        // No destructor runs for an object whose constructor throws, so the loop is freed here.
        avahi_threaded_poll_free(m_poll);
        throw std::runtime_error("cannot start the discovery's thread");
    }
}

AvahiLoop::~AvahiLoop()
{
    // This waits for the thread to end, so the object must not be destroyed from its own loop
    // thread.
    avahi_threaded_poll_stop(m_poll);
    // The thread has ended: what is left is this thread's alone.
    m_jobs.clear();
    if (m_client)
        avahi_client_free(m_client);
    avahi_threaded_poll_free(m_poll);
}

void AvahiLoop::post(std::function<void()> job)
{
    // The loop thread already holds the lock while it runs a callback and must not take it again.
    const bool outside = !onLoopThread();
    if (outside)
        avahi_threaded_poll_lock(m_poll);
    m_jobs.push_back(std::move(job));
    timeval now;
    avahi_elapse_time(&now, 0, 0);
    const AvahiPoll *api = avahi_threaded_poll_get(m_poll);
    // One timer serves all posts: several jobs queued before it fires run in the same round.
    if (!m_wake)
        m_wake = api->timeout_new(api, &now, &AvahiLoop::runJobs, this);
    else
        api->timeout_update(m_wake, &now);
    if (outside)
        avahi_threaded_poll_unlock(m_poll);
}

void AvahiLoop::runJobs(AvahiTimeout *timeout, void *self)
{
    auto *loop = static_cast<AvahiLoop *>(self);
    // Disarmed before the jobs run: a job that posts arms it again, and disarming it afterwards
    // would lose that wake-up.
    avahi_threaded_poll_get(loop->m_poll)->timeout_update(timeout, nullptr);
    // A job may post more; they run in the next round.
    std::vector<std::function<void()>> jobs;
    jobs.swap(loop->m_jobs);
    for (auto &job : jobs)
        job();
}

void AvahiLoop::connect()
{
    if (m_client)
        return;
    // m_client is still null during that first state, so the handler has to use the client it is
    // passed.
    int error = 0;
    // The first state comes from inside avahi_client_new, before it returns the client.
    AvahiClient *client = avahi_client_new(avahi_threaded_poll_get(m_poll), AVAHI_CLIENT_NO_FAIL,
                                           &AvahiLoop::clientChanged, this, &error);
    if (!client) {
        m_handler(nullptr, AVAHI_CLIENT_FAILURE, error);
        return;
    }
    m_client = client;
}

AvahiTimeout *AvahiLoop::after(int ms, AvahiTimeoutCallback callback, void *userdata)
{
    timeval when;
    avahi_elapse_time(&when, unsigned(ms), 0);
    const AvahiPoll *api = avahi_threaded_poll_get(m_poll);
    return api->timeout_new(api, &when, callback, userdata);
}

void AvahiLoop::cancel(AvahiTimeout *timeout)
{
    avahi_threaded_poll_get(m_poll)->timeout_free(timeout);
}

void AvahiLoop::clientChanged(AvahiClient *client, AvahiClientState state, void *self)
{
    auto *loop = static_cast<AvahiLoop *>(self);
    loop->m_handler(client, state, state == AVAHI_CLIENT_FAILURE ? avahi_client_errno(client) : 0);
}

bool AvahiLoop::meansNoDaemon(int error)
{
    return error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DBUS_ERROR || error == AVAHI_ERR_DISCONNECTED;
}

const char *AvahiLoop::errorText(int error)
{
    return avahi_strerror(error);
}

} // namespace tolvane::discovery
