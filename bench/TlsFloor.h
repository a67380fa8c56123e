// The floor of an encrypted transfer: OpenSSL alone, one TLS 1.3 connection over loopback, set as the
// program sets its own (AES-128-GCM, many records to a read), with no protocol around the bytes.
#pragma once

#include <QtGlobal>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Context = std::shared_ptr<SSL_CTX>;

// Throws with OpenSSL's own reason after what.
[[noreturn]] void sslFail(const std::string &what);

// A server context with a throwaway P-256 key and a self-signed certificate, made in memory, and a
// client context that takes it; both set as the program sets them.
Context floorServerContext();
Context floorClientContext();

// MiB/s of size bytes written with SSL_write by this thread and read with SSL_read by another, from
// the time the first byte is written until the reader has all of them. With source, the writer reads
// the bytes from that file; with target, the reader writes them into that new file (closed before the
// time is taken), the way an upload moves a file from one folder to another.
double floorRound(SSL_CTX *serverContext, SSL_CTX *clientContext, qint64 size, const std::string &source = {},
                  const std::string &target = {});

// The floor of a server's handshakes: OpenSSL alone, accepting TLS 1.3 on a loopback port with the
// context given (its key-exchange groups the system's, as the program's), on threads event loops of
// their own. Each loop takes connections from the one listening socket, runs their handshakes without
// blocking and counts each that ends; nothing is read or written after it. Every connection stays open
// until the floor goes.
class HandshakeFloor
{
public:
    HandshakeFloor(Context context, int threads);
    ~HandshakeFloor();
    HandshakeFloor(const HandshakeFloor &) = delete;
    HandshakeFloor &operator=(const HandshakeFloor &) = delete;

    quint16 port() const { return m_port; }
    int handshaken() const { return m_handshaken; }
    int failed() const { return m_failed; }
    // The key-exchange group of the first handshake that ended ("" before one has).
    std::string group() const;
    // CPU seconds the loops have used so far.
    double cpuSeconds() const;

private:
    void run();

    Context m_context;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshaken{0};
    std::atomic<int> m_failed{0};
    mutable std::mutex m_groupLock;
    std::string m_group;
    std::vector<std::thread> m_loops;
};

} // namespace bench
