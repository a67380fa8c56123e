#pragma once

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tolvane::raw {

// One thread that runs jobs at their time (steady clock), in time order; a cancelled job never runs
// after cancel returns (unless it is the one running on the scheduler's thread right then). Jobs due
// at the same time run in the order they were given. A job must not throw.
class Scheduler
{
public:
    Scheduler();
    ~Scheduler(); // cancels everything and joins
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    using Id = quint64;
    Id at(std::chrono::steady_clock::time_point when, std::function<void()> job);
    Id after(std::chrono::milliseconds delay, std::function<void()> job);
    void cancel(Id id);
    // Whether the calling thread is the scheduler's.
    bool onSchedulerThread() const;

private:
    using Key = std::pair<std::chrono::steady_clock::time_point, Id>;
    void run();

    // This mutex guards m_jobs, m_whenOf, m_nextId and m_stopping; jobs run without it.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<Key, std::function<void()>> m_jobs;
    std::unordered_map<Id, std::chrono::steady_clock::time_point> m_whenOf;
    Id m_nextId = 1;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace tolvane::raw
