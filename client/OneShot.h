#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tolvane {

// One value handed from one thread to another that waits for it: given once (or the slot closed, when
// it will never come), taken once, by a deadline. The giver wakes the taker; nobody looks in between.
template <typename T> class OneShot
{
public:
    // The first of give and close counts; later ones do nothing.
    void give(T value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_done)
            return;
        m_value = std::move(value);
        m_done = true;
        m_ready.notify_all();
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_ready.notify_all();
    }

    enum class Outcome { Given, Closed, TimedOut };
    // Waits until the value is given or the slot closed, at most until deadline.
    Outcome take(T &value, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_ready.wait_until(lock, deadline, [this] { return m_done; }))
            return Outcome::TimedOut;
        return finish(value);
    }
    // The same with no deadline.
    Outcome take(T &value)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_done; });
        return finish(value);
    }

private:
    Outcome finish(T &value)
    {
        if (!m_value)
            return Outcome::Closed;
        value = std::move(*m_value);
        m_value.reset();
        return Outcome::Given;
    }

    // This mutex guards the slot's value and whether it is done.
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::optional<T> m_value;
    bool m_done = false;
};

} // namespace tolvane
