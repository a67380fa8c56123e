#pragma once

#include "tls/TlsIdentity.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tolvane {
class TcpServer;
}

namespace tolvane::tls {

// Terminates the server's encrypted connections: each accepted socket gets a thread of its own that
// runs the handshake and then moves bytes between it and one end of a socket pair, whose other end the
// server serves as a plain connection with the peer's real address. So the server's own threads, its
// queues and its file transfers never see TLS, and one thread alone ever uses a connection's TLS state.
//
// Make it before the server starts (it sets the server's socket handoff), stop it before the server
// stops, and destroy it only while the server is stopped.
class TlsServerFront
{
public:
    // A handshake that takes longer than this ends its connection.
    static constexpr std::chrono::milliseconds HandshakeLimit{10000};

    // Throws TlsError when the identity's key or certificate can't be used.
    TlsServerFront(TcpServer &server, const TlsIdentity &identity);
    ~TlsServerFront();
    TlsServerFront(const TlsServerFront &) = delete;
    TlsServerFront &operator=(const TlsServerFront &) = delete;

    QString fingerprint() const { return m_fingerprint; }
    // Told of a connection that ended before the server saw it (a failed handshake), on its thread.
    void setRefusalReport(std::function<void(const QString &peer, const QString &reason)> report)
    {
        m_report = std::move(report);
    }

    // Takes over an accepted socket.
    void take(int fd);
    // Ends every encrypted connection, those in their handshake too, and returns when their threads
    // have ended. No connection reaches the server after it.
    void stop();

private:
    void serve(int fd, const QString &peer);

    TcpServer &m_server;
    std::shared_ptr<SSL_CTX> m_context;
    QString m_fingerprint;
    std::function<void(const QString &, const QString &)> m_report;
    // Readable once the front stops: wakes every connection's thread.
    int m_stopFd = -1;

    // This mutex guards the two below, and hands connections to the server one at a time, so nothing
    // reaches it once stopped is set.
    std::mutex m_mutex;
    std::condition_variable m_threadEnded;
    int m_threads = 0;
    bool m_stopped = false;
};

} // namespace tolvane::tls
