#pragma once

#include <QString>

#include <cstddef>
#include <mutex>
#include <string>
#include <sys/types.h>

typedef struct ssl_st SSL;

namespace tolvane {

// The TLS session of one connection, over the connection's own non-blocking socket: what the
// connection reads and writes goes through here when it is encrypted.
//
// The connection's reading and writing threads both use it, so every call takes the session's lock and
// none waits inside it: a call that can't go on says what the socket must become (readable or writable)
// and the caller waits for that outside the lock. So an OpenSSL object is only ever used by one thread
// at a time, by construction.
class TlsChannel
{
public:
    // What a call that did not finish waits for on the socket: POLLIN or POLLOUT.
    using Wait = short;

    // Sets ssl to read and write the socket fd. Its writes never raise SIGPIPE (a peer's reset would
    // end the process): they go with MSG_NOSIGNAL, as every other write of the program does. False when
    // OpenSSL can't.
    static bool bindSocket(SSL *ssl, int fd);

    // Takes ssl over (bound to the connection's socket, in its accept or connect state).
    explicit TlsChannel(SSL *ssl);
    ~TlsChannel();
    TlsChannel(const TlsChannel &) = delete;
    TlsChannel &operator=(const TlsChannel &) = delete;

    // One step of the handshake: 1 done, 0 to be called again once the socket is as wait says, -1
    // failed.
    int handshake(Wait &wait);
    // As recv and send on a non-blocking socket: the bytes taken or given (read takes all the session
    // holds up to max), 0 from read at the peer's end, or -1 with errno set: EAGAIN with wait set, or the
    // reason the session can't go on. A write that returned EAGAIN must be called again with the same
    // bytes first (more may follow them).
    ssize_t read(char *data, size_t max, Wait &wait);
    ssize_t write(const char *data, size_t size, Wait &wait);
    // Decrypted bytes waiting in the session that the socket no longer shows as readable.
    bool hasPending();
    // After the handshake: the peer and this side agreed on the protocol of protocol/Extension.h.
    bool speaksExtension() const { return m_extension; }
    // After the handshake: the SHA-256 fingerprint of the certificate the peer showed ("AB:CD:...", as
    // tls::fingerprintOf gives it), empty when it showed none.
    const QString &peerFingerprint() const { return m_peerFingerprint; }
    // Tells the peer this side sends no more (close_notify), once, without waiting; nothing after a
    // failure. Not waiting: when another thread is in the session just now (a write under way that the
    // caller is about to cut off), nothing is sent, so a stop or a drop never queues behind a writer.
    void closeNotify(bool waitForLock = true);

    // What OpenSSL said of the failure that ended the session, if it said anything.
    std::string failureText();

private:
    ssize_t failure(int result, Wait &wait);

    std::mutex m_mutex;
    SSL *m_ssl;
    bool m_failed = false;
    bool m_notified = false;
    bool m_extension = false;
    QString m_peerFingerprint;
    std::string m_failureText;
};

} // namespace tolvane
