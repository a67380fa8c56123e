#pragma once

#include <atomic>

namespace tolvane {

// A request to give up, made once from any thread, and a descriptor that turns readable when it is
// made: a wait in poll takes it beside what it waits for, so a cancel wakes it at once and nothing
// wakes just to look.
class Cancellation
{
public:
    // Throws SocketError when the system has no descriptor to give.
    Cancellation();
    ~Cancellation();
    Cancellation(const Cancellation &) = delete;
    Cancellation &operator=(const Cancellation &) = delete;

    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }
    // For those who look at the request between steps of their own.
    const std::atomic<bool> &flag() const { return m_cancelled; }
    // Readable (POLLIN) once cancelled.
    int descriptor() const { return m_fd; }

private:
    std::atomic<bool> m_cancelled{false};
    int m_fd = -1;
};

} // namespace tolvane
