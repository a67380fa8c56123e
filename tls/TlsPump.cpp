#include "tls/TlsPump.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

namespace tolvane::tls {

namespace {

// Bytes held for each direction; a side that doesn't take them holds up only its own connection.
constexpr size_t BufferSize = 256 * 1024;
// How often a handshake looks at its cancel flag.
constexpr int CancelCheckMs = 100;
// How long the TLS peer may take to end after this side has said all it had to.
constexpr auto Linger = std::chrono::seconds(5);

} // namespace

bool handshake(SSL *ssl, int socketFd, std::chrono::milliseconds limit, int stopFd,
               const std::atomic<bool> *cancelled)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl);
        if (result == 1)
            return true;
        short events = 0;
        switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            events = POLLIN;
            break;
        case SSL_ERROR_WANT_WRITE:
            events = POLLOUT;
            break;
        default:
            return false;
        }
        for (;;) {
            if (cancelled && *cancelled)
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd fds[2] = {{socketFd, events, 0}, {stopFd, POLLIN, 0}};
            const int wait = cancelled ? std::min<int>(int(left.count()), CancelCheckMs) : int(left.count());
            const int n = ::poll(fds, 2, wait);
            if (n < 0 && errno != EINTR)
                return false;
            if (fds[1].revents)
                return false;
            if (n > 0 && fds[0].revents)
                break;
        }
    }
}

bool plainPair(int pair[2])
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    const int size = 1024 * 1024;
    for (int i = 0; i < 2; ++i) {
        ::setsockopt(pair[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(pair[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return true;
}

void pump(SSL *ssl, int tlsFd, int plainFd, int stopFd)
{
    // down: from the TLS peer to the plain side; up: the other way.
    const std::unique_ptr<char[]> down(new char[BufferSize]);
    const std::unique_ptr<char[]> up(new char[BufferSize]);
    size_t downEnd = 0, downAt = 0, upEnd = 0, upAt = 0;
    bool tlsEnded = false, plainEnded = false, plainShut = false, tlsShut = false, plainGone = false;
    bool tlsFailed = false;
    // Set once this side has said all it will (the plain side ended, or closed altogether): the TLS peer
    // has until then to take the rest and end, and the pump never waits longer than that for it.
    std::optional<std::chrono::steady_clock::time_point> lingerEnd;
    const auto linger = [&] {
        if (!lingerEnd)
            lingerEnd = std::chrono::steady_clock::now() + Linger;
    };
    // What each of the four operations waits for since it last could not go on (0 or false: try it).
    // An operation is tried again only once the poll says so, so a pass costs no call that is bound to
    // find nothing.
    short tlsReadWait = 0, tlsWriteWait = 0;
    bool plainReadWait = false, plainWriteWait = false;
    for (;;) {
        bool progress = false;

        // The TLS peer to the plain side: what the records hold, a buffer at a time.
        while (!tlsEnded && downAt == 0 && downEnd < BufferSize && tlsReadWait == 0) {
            size_t n = 0;
            ERR_clear_error();
            const int result = SSL_read_ex(ssl, down.get() + downEnd, BufferSize - downEnd, &n);
            if (result == 1) {
                downEnd += n;
                progress = true;
                continue;
            }
            const int error = SSL_get_error(ssl, result);
            if (error == SSL_ERROR_WANT_READ)
                tlsReadWait = POLLIN;
            else if (error == SSL_ERROR_WANT_WRITE)
                tlsReadWait = POLLOUT;
            else if (error == SSL_ERROR_ZERO_RETURN) {
                tlsEnded = true;
                progress = true;
            } else {
                // A reset, say: nothing more comes or goes on the TLS side, but what came before it still
                // goes to the plain side, as a plain socket would still give it.
                tlsEnded = tlsFailed = true;
                progress = true;
                break;
            }
        }
        if (downAt < downEnd && !plainWriteWait) {
            const ssize_t n = ::send(plainFd, down.get() + downAt, downEnd - downAt, MSG_NOSIGNAL);
            if (n > 0) {
                downAt += size_t(n);
                if (downAt == downEnd)
                    downAt = downEnd = 0;
                progress = true;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                plainWriteWait = true;
            else
                return; // the plain side is gone
        }
        if (tlsEnded && downEnd == 0 && !plainShut) {
            ::shutdown(plainFd, SHUT_WR);
            plainShut = true;
        }
        if (tlsFailed && downEnd == 0)
            return;

        // The plain side to the TLS peer.
        if (!plainEnded && upEnd == 0 && !plainReadWait) {
            const ssize_t n = ::recv(plainFd, up.get(), BufferSize, 0);
            if (n > 0) {
                upEnd = size_t(n);
                progress = true;
            } else if (n == 0) {
                plainEnded = true;
                progress = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                plainReadWait = true;
            else
                return;
        }
        if (upAt < upEnd && tlsWriteWait == 0) {
            size_t n = 0;
            ERR_clear_error();
            const int result = SSL_write_ex(ssl, up.get() + upAt, upEnd - upAt, &n);
            if (result == 1) {
                upAt += n;
                if (upAt == upEnd)
                    upAt = upEnd = 0;
                progress = true;
            } else {
                const int error = SSL_get_error(ssl, result);
                if (error == SSL_ERROR_WANT_READ)
                    tlsWriteWait = POLLIN;
                else if (error == SSL_ERROR_WANT_WRITE)
                    tlsWriteWait = POLLOUT;
                else
                    return;
            }
        }
        if (plainEnded && upEnd == 0 && !tlsShut) {
            ERR_clear_error();
            SSL_shutdown(ssl);
            ::shutdown(tlsFd, SHUT_WR);
            tlsShut = true;
            linger();
        }
        if (tlsShut && plainShut)
            return;
        if (progress)
            continue;

        // Only what an operation still wanted is waited for: a closed socket would wake the poll at once.
        const bool wantTlsRead = !tlsEnded && downAt == 0 && downEnd < BufferSize;
        const bool wantTlsWrite = upAt < upEnd;
        const short tlsEvents = short((wantTlsRead ? tlsReadWait : 0) | (wantTlsWrite ? tlsWriteWait : 0));
        const short plainEvents = short((!plainEnded && upEnd == 0 && plainReadWait ? POLLIN : 0) |
                                        (downAt < downEnd && plainWriteWait ? POLLOUT : 0));
        // The plain side is watched even when nothing is wanted of it: its close (a client that gave up on a
        // server that stopped reading) must not go unseen while bytes wait for the TLS side.
        pollfd fds[3] = {{tlsEvents ? tlsFd : -1, tlsEvents, 0},
                         {plainEvents || !plainGone ? plainFd : -1, plainEvents, 0},
                         {stopFd, POLLIN, 0}};
        int wait = -1;
        if (lingerEnd) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *lingerEnd - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            wait = int(left.count());
        }
        if (::poll(fds, 3, wait) < 0 && errno != EINTR)
            return;
        if (fds[2].revents)
            return;
        if ((fds[0].revents | fds[1].revents) & POLLNVAL)
            return;
        const short failed = POLLERR | POLLHUP;
        if (fds[0].revents & (tlsReadWait | failed))
            tlsReadWait = 0;
        if (fds[0].revents & (tlsWriteWait | failed))
            tlsWriteWait = 0;
        if (fds[1].revents & (POLLIN | POLLRDHUP | failed))
            plainReadWait = false;
        if (fds[1].revents & POLLHUP) {
            // The plain side is gone both ways: what it left gets the same time as after an end.
            plainGone = true;
            linger();
        }
        if (fds[1].revents & (POLLOUT | failed))
            plainWriteWait = false;
    }
}

} // namespace tolvane::tls
