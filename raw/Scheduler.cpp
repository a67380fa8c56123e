#include "raw/Scheduler.h"

#include <utility>

namespace tolvane::raw {

Scheduler::Scheduler() : m_thread([this] { run(); }) {}

Scheduler::~Scheduler()
{
    std::map<Key, std::function<void()>> cancelled;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        cancelled.swap(m_jobs);
        m_whenOf.clear();
    }
    m_wake.notify_all();
    m_thread.join();
    // The jobs' captures are released here, outside the lock.
}

Scheduler::Id Scheduler::at(std::chrono::steady_clock::time_point when, std::function<void()> job)
{
    bool earliest = false;
    Id id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = m_nextId++;
        if (m_stopping)
            return id;
        const auto placed = m_jobs.emplace(Key{when, id}, std::move(job)).first;
        m_whenOf.emplace(id, when);
        earliest = placed == m_jobs.begin();
    }
    // Only a new first job changes how long the thread sleeps.
    if (earliest)
        m_wake.notify_one();
    return id;
}

Scheduler::Id Scheduler::after(std::chrono::milliseconds delay, std::function<void()> job)
{
    return at(std::chrono::steady_clock::now() + delay, std::move(job));
}

void Scheduler::cancel(Id id)
{
    std::function<void()> cancelled;
    {
        std::lock_guard lock(m_mutex);
        const auto when = m_whenOf.find(id);
        if (when == m_whenOf.end())
            return;
        const auto job = m_jobs.find(Key{when->second, id});
        if (job != m_jobs.end()) {
            cancelled = std::move(job->second);
            m_jobs.erase(job);
        }
        m_whenOf.erase(when);
    }
    // Its captures are released outside the lock: they may end objects that cancel jobs themselves.
}

bool Scheduler::onSchedulerThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void Scheduler::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_jobs.empty()) {
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            continue;
        }
        const auto first = m_jobs.begin();
        const auto when = first->first.first;
        if (std::chrono::steady_clock::now() < when) {
            // Woken early by a new first job, a stop, or spuriously: the loop looks again.
            m_wake.wait_until(lock, when);
            continue;
        }
        std::function<void()> job = std::move(first->second);
        m_whenOf.erase(first->first.second);
        m_jobs.erase(first);
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

} // namespace tolvane::raw
