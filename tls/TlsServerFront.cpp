/*
 * Puts a TLS layer in front of a plain TCP server. The server hands each accepted socket to take,
 * which counts it and starts a detached thread; serve then does the handshake, gives the server
 * one end of a socket pair and pumps bytes until the connection ends. As the threads are detached,
 * the count is what stop waits on.
 */
#include "tls/TlsServerFront.h"

#include "protocol/PeerAddress.h"
#include "server/TcpServer.h"
#include "tls/TlsPump.h"

#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tolvane::tls {

namespace {

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

// The context is built first, so an unusable identity throws before the eventfd is opened or the
// handoff set.
TlsServerFront::TlsServerFront(TcpServer &server, const TlsIdentity &identity)
    : m_server(server), m_context(identity.serverContext()), m_fingerprint(identity.fingerprint())
{
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    m_server.setSocketHandoff([this](int fd) { take(fd); });
}

TlsServerFront::~TlsServerFront()
{
    // Stopping first means a socket handed over before the handoff is cleared is just closed by
    // take.
    stop();
    m_server.setSocketHandoff(nullptr);
    ::close(m_stopFd);
}

void TlsServerFront::take(int fd)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            ::close(fd);
            return;
        }
        // Counted under the lock that tested m_stopped, so stop either waits for this connection
        // or has it refused.
        ++m_threads;
    }
    QString peer = peerAddressOf(fd);
    if (peer.isEmpty())
        peer = QStringLiteral("0.0.0.0");
    try {
        std::thread([this, fd, peer] { serve(fd, peer); }).detach();
    } catch (const std::system_error &error) {
        ::close(fd);
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_threads;
        if (m_report)
            m_report(peer, QString::fromStdString(error.code().message()));
    }
}

void TlsServerFront::serve(int fd, const QString &peer)
{
    setNonBlocking(fd);
    SSL *ssl = SSL_new(m_context.get());
    int pair[2] = {-1, -1};
    if (ssl)
        SSL_set_accept_state(ssl);
    if (ssl && SSL_set_fd(ssl, fd) == 1 && handshake(ssl, fd, HandshakeLimit, m_stopFd)) {
        if (plainPair(pair)) {
            bool handed = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_stopped) {
                    // The server owns its end from here on, and closes it.
                    m_server.serveSocket(pair[1], peer);
                    handed = true;
                }
            }
            if (!handed)
                ::close(pair[1]);
            setNonBlocking(pair[0]);
            if (handed)
                pump(ssl, fd, pair[0], m_stopFd);
            ::close(pair[0]);
        } else if (m_report) {
            m_report(peer, QStringLiteral("socketpair failed"));
        }
    } else {
        // Connections cut off by stop are not reported as failures.
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_report && !m_stopped)
            m_report(peer, QStringLiteral("TLS 연결 실패"));
    }
    // SSL_set_fd leaves the socket's ownership here, so it is closed separately.
    if (ssl)
        SSL_free(ssl);
    ::close(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Notified under the lock, so stop can't return and let the front be destroyed in between.
    if (--m_threads == 0)
        m_threadEnded.notify_all();
}

void TlsServerFront::stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopped = true;
    // Nothing reads the counter back, so the descriptor stays readable for every thread, and
    // calling stop again does no harm.
    const uint64_t one = 1;
    (void)::write(m_stopFd, &one, sizeof one);
    m_threadEnded.wait(lock, [this] { return m_threads == 0; });
}

} // namespace tolvane::tls
