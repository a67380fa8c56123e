#pragma once

#include <cstdint>

namespace tolvane {

// An epoll set for one thread to wait on, with an eventfd in it that other threads write to wake that
// thread. The eventfd's event carries a null data pointer, so the waiting thread can tell it apart.
class WakeableEpoll
{
public:
    // Throws std::system_error when the system can't make either.
    WakeableEpoll();
    ~WakeableEpoll();
    WakeableEpoll(const WakeableEpoll &) = delete;
    WakeableEpoll &operator=(const WakeableEpoll &) = delete;

    int fd() const { return m_epoll; }
    // From any thread.
    void wake();
    // By the waiting thread, before it looks at what it was woken for: a wake after this is not lost.
    void takeWakes();

private:
    int m_epoll = -1;
    int m_wake = -1;
};

} // namespace tolvane
