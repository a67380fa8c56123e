/*
 * Builds an epoll set holding a non-blocking eventfd watched for input. Wakes add up in the
 * eventfd's counter and keep it readable until one read by the waiting thread clears them all.
 */
#include "server/WakeableEpoll.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace tolvane {

WakeableEpoll::WakeableEpoll()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (m_epoll < 0 || m_wake < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) {
        // Saved first, since the closes below may overwrite errno.
        const int code = errno;
        if (m_epoll >= 0)
            ::close(m_epoll);
        if (m_wake >= 0)
            ::close(m_wake);
        throw std::system_error(code, std::generic_category(), "epoll");
    }
}

WakeableEpoll::~WakeableEpoll()
{
    ::close(m_wake);
    ::close(m_epoll);
}

void WakeableEpoll::wake()
{
    const uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof one);
}

void WakeableEpoll::takeWakes()
{
    // Three wakes read as 3 and leave 0; with none pending the read returns at once.
    uint64_t wakes;
    (void)::read(m_wake, &wakes, sizeof wakes);
}

} // namespace tolvane
