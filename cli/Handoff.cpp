/*
 * Runs closures from other threads in batches on the owner's event loop: post() queues one, then
 * signals an eventfd whose notifier calls run().
 */
#include "cli/Handoff.h"

#include <QSocketNotifier>

#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tolvane::cli {

Handoff::Handoff(QObject *parent)
    : QObject(parent), m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_notifier(nullptr)
{
    if (m_fd < 0)
        throw std::runtime_error("eventfd failed");
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Handoff::run);
}

Handoff::~Handoff()
{
    // The notifier must go while its descriptor is still open.
    delete m_notifier;
    ::close(m_fd);
}

void Handoff::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    // The counter only wakes the loop; a full counter (never, in practice) still leaves it readable.
    [[maybe_unused]] const ssize_t wrote = ::write(m_fd, &one, sizeof one);
}

void Handoff::run()
{
    std::uint64_t count = 0;
    // Reset the counter before the swap; after it, a job posted in between could lose its wake-up.
    [[maybe_unused]] const ssize_t got = ::read(m_fd, &count, sizeof count);
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(m_mutex);
        // Jobs run unlocked, so one may itself call post().
        jobs.swap(m_jobs);
    }
    for (const auto &job : jobs)
        job();
}

} // namespace tolvane::cli
