/*
 * Gives tests a blocking IPv4 loopback TCP client and listener on bare POSIX sockets, so they
 * control exact bytes, half-closes and resets. Incoming data passes through one buffer: fill()
 * appends whatever a single recv returns, and the receive methods loop on it until their condition
 * holds or the deadline passes, then cut their result from the front. Leftover bytes stay for the
 * next call. Each peer owns its descriptor, with -1 meaning none.
 */
#include "support/RawPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

RawPeer::~RawPeer()
{
    close();
}

RawPeer::RawPeer(RawPeer &&other) noexcept
    : m_fd(other.m_fd), m_pending(std::move(other.m_pending)), m_timedOut(other.m_timedOut), m_eof(other.m_eof)
{
    // Without this, both destructors would close the same descriptor number.
    other.m_fd = -1;
}

RawPeer &RawPeer::operator=(RawPeer &&other) noexcept
{
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_pending = std::move(other.m_pending);
        m_timedOut = other.m_timedOut;
        m_eof = other.m_eof;
        other.m_fd = -1;
    }
    return *this;
}

RawPeer RawPeer::connect(quint16 port, const std::string &fromAddress)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    if (!fromAddress.empty()) {
        sockaddr_in local{};
        // The port stays 0, so the kernel picks the source port and only the address is fixed.
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, fromAddress.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(fd);
            throw std::runtime_error("bind failed");
        }
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd);
        // A failed connect yields a peer without a descriptor, whereas socket and bind failures
        // throw.
        return RawPeer();
    }
    return RawPeer(fd);
}

void RawPeer::send(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would kill the process. A short write advances done and the loop sends the
        // rest.
        const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        done += n;
    }
}

bool RawPeer::fill(std::chrono::steady_clock::time_point deadline)
{
    if (m_eof || m_fd < 0)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{m_fd, POLLIN, 0};
    // The remainder is cut to whole milliseconds, so 0.6 ms left counts as expired.
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
        m_timedOut = true;
        return false;
    }
    char chunk[65536];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    // Both an orderly close (0) and a receive error such as a connection reset (-1) end the
    // stream.
    if (n <= 0) {
        m_eof = true;
        return false;
    }
    m_pending.append(chunk, n);
    return true;
}

QByteArray RawPeer::receive(qsizetype n, std::chrono::milliseconds timeout)
{
    m_timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // On timeout or end of stream the result is shorter than n.
    while (m_pending.size() < n && fill(deadline)) {
    }
    const QByteArray out = m_pending.left(n);
    m_pending.remove(0, out.size());
    return out;
}

QByteArray RawPeer::receiveLine(std::chrono::milliseconds timeout)
{
    m_timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const qsizetype lf = m_pending.indexOf('\n');
        if (lf >= 0) {
            QByteArray line = m_pending.left(lf);
            // With "ab\r\ncd" buffered, lf is 3: four bytes go, "ab" is returned and "cd" remains.
            m_pending.remove(0, lf + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            return line;
        }
        if (!fill(deadline)) {
            // Set at end of stream too, which tells a missing line from an empty one; the partial
            // line stays buffered.
            m_timedOut = true;
            return {};
        }
    }
}

QByteArray RawPeer::receiveAll(std::chrono::milliseconds timeout)
{
    m_timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    QByteArray out = m_pending;
    m_pending.clear();
    return out;
}

bool RawPeer::waitClosed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    // Data read while waiting remains available to later receive calls.
    return m_eof;
}

void RawPeer::shutdownWrite()
{
    ::shutdown(m_fd, SHUT_WR);
}

void RawPeer::reset()
{
    if (m_fd < 0)
        return;
    // Linger on with zero seconds makes close() send RST and discard unsent data.
    linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void RawPeer::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes repeated closes harmless; buffered bytes remain readable.
    m_fd = -1;
}

void RawPeer::setReceiveBuffer(int bytes)
{
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

RawListener::RawListener()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    ::listen(m_fd, 64);
    // Binding to port 0 let the kernel choose, so the real port must be read back.
    socklen_t len = sizeof local;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &len);
    m_port = ntohs(local.sin_port);
}

RawListener::~RawListener()
{
    ::close(m_fd);
}

RawPeer RawListener::accept(std::chrono::milliseconds timeout)
{
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0)
        return RawPeer();
    return RawPeer(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
}

quint16 freePort()
{
    RawListener listener;
    // The listener's destructor releases the port on return, letting the caller bind it.
    return listener.port();
}
