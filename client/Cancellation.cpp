/*
 * Raises an atomic flag, then makes an eventfd readable by a single write.
 */
#include "client/Cancellation.h"

#include "protocol/ProtocolError.h"

#include <cerrno>
#include <cstring>

#include <sys/eventfd.h>
#include <unistd.h>

namespace tolvane {

Cancellation::Cancellation() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_fd < 0)
        throw SocketError(errno, std::strerror(errno));
}

Cancellation::~Cancellation()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Cancellation::cancel()
{
    // The exchange returns the old value, so only the first caller goes on to write.
    if (m_cancelled.exchange(true))
        return;
    // An eventfd write needs eight bytes; adding 1 lifts the counter from 0, which poll reports as
    // POLLIN.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
}

} // namespace tolvane
