/*
 * Runs a TLS session over a non-blocking socket, with each call under one lock. handshake, read
 * and write clear OpenSSL's error queue before their call, and failure turns a result that is no
 * success into errno and, where a retry can help, a poll event. The caller waits for that event
 * outside the lock and calls again. A fatal error sets m_failed, after which read and write refuse
 * at once; closeNotify stops later writes but leaves reading open.
 */
#include "protocol/TlsChannel.h"

#include "protocol/Extension.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace tolvane {

namespace {

int sendNoSignal(BIO *bio, const char *data, int size)
{
    int fd = -1;
    BIO_get_fd(bio, &fd);
    const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
    // Flags left from an earlier call must go first: SSL_get_error reports a wanted write only
    // when the retry flag is set, and otherwise a full socket buffer would pass for a fatal error.
    BIO_clear_retry_flags(bio);
    if (n <= 0 && BIO_sock_should_retry(int(n)))
        BIO_set_retry_write(bio);
    return int(n);
}

// OpenSSL's socket BIO with a write of our own; everything else is the library's.
const BIO_METHOD *socketMethod()
{
    // Built once, on first use, and shared by all sessions for the life of the process.
    static BIO_METHOD *const method = [] {
        const BIO_METHOD *socket = BIO_s_socket();
        BIO_METHOD *own = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                       "socket, no SIGPIPE");
        if (own) {
            BIO_meth_set_write(own, sendNoSignal);
            BIO_meth_set_read(own, BIO_meth_get_read(socket));
            BIO_meth_set_puts(own, BIO_meth_get_puts(socket));
            BIO_meth_set_ctrl(own, BIO_meth_get_ctrl(socket));
            BIO_meth_set_create(own, BIO_meth_get_create(socket));
            BIO_meth_set_destroy(own, BIO_meth_get_destroy(socket));
        }
        return own;
    }();
    return method;
}

} // namespace

bool TlsChannel::bindSocket(SSL *ssl, int fd)
{
    const BIO_METHOD *method = socketMethod();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (!bio)
        return false;
    // BIO_NOCLOSE leaves the descriptor to the connection: freeing the session does not close the
    // socket.
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // With the same BIO for both directions the session takes over its single reference, so
    // SSL_free releases it.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

TlsChannel::TlsChannel(SSL *ssl) : m_ssl(ssl) {}

TlsChannel::~TlsChannel()
{
    SSL_free(m_ssl);
}

ssize_t TlsChannel::failure(int result, Wait &wait)
{
    const int error = SSL_get_error(m_ssl, result);
    // Saved at once, because the calls that follow may change errno.
    const int code = errno;
    if (const unsigned long reason = ERR_peek_error(); reason != 0) {
        char text[256];
        ERR_error_string_n(reason, text, sizeof text);
        m_failureText = text;
    }
    ERR_clear_error();
    switch (error) {
    case SSL_ERROR_WANT_READ:
        wait = POLLIN;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        wait = POLLOUT;
        errno = EAGAIN;
        return -1;
    // The peer's orderly end is no failure: m_failed stays false, so this side may still write.
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        m_failed = true;
        // A zero or EAGAIN here would tell the caller nothing or make it retry a dead session, so
        // ECONNRESET takes its place.
        errno = code != 0 && code != EAGAIN ? code : ECONNRESET;
        return -1;
    default:
        // A record that does not decrypt, an alert from the peer: the stream can't go on.
        m_failed = true;
        errno = EPROTO;
        return -1;
    }
}

int TlsChannel::handshake(Wait &wait)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        const unsigned char *name = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(m_ssl, &name, &length);
        // The name has a length and no terminating null, and is null when no protocol was agreed.
        m_extension = name && QByteArrayView(reinterpret_cast<const char *>(name), qsizetype(length)) ==
                                  QByteArrayView(extension::AlpnName);
        // The certificate is borrowed from the session and must not be freed here.
        if (X509 *certificate = SSL_get0_peer_certificate(m_ssl)) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            if (X509_digest(certificate, EVP_sha256(), digest, &size) == 1)
                m_peerFingerprint = QString::fromLatin1(
                    QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex(':').toUpper());
        }
        return 1;
    }
    // Only EAGAIN asks for another step; a peer that closes during the handshake gives 0 from
    // failure and counts as failed too.
    return failure(result, wait) < 0 && errno == EAGAIN ? 0 : -1;
}

ssize_t TlsChannel::read(char *data, size_t max, Wait &wait)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failed) {
        errno = EPROTO;
        return -1;
    }
    // A call gives at most a record; what the session already holds is taken together.
    size_t taken = 0;
    // When bytes have been taken wait is left unset, so the caller should look at it only after
    // EAGAIN.
    while (taken < max) {
        size_t n = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(m_ssl, data + taken, max - taken, &n);
        if (result == 1) {
            taken += n;
            continue;
        }
        if (taken > 0) {
            // What came before an end or a failure goes first; the next call meets it again.
            ERR_clear_error();
            break;
        }
        return failure(result, wait);
    }
    return ssize_t(taken);
}

ssize_t TlsChannel::write(const char *data, size_t size, Wait &wait)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failed || m_notified) {
        errno = m_failed ? EPROTO : EPIPE;
        return -1;
    }
    size_t n = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(m_ssl, data, size, &n);
    if (result == 1)
        return ssize_t(n);
    const ssize_t failed = failure(result, wait);
    if (failed == 0)
        errno = EPIPE; // the peer's close_notify does not end this direction, but a failure to write does
    return -1;
}

std::string TlsChannel::failureText()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failureText;
}

bool TlsChannel::hasPending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_failed && SSL_has_pending(m_ssl) == 1;
}

void TlsChannel::closeNotify(bool waitForLock)
{
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    if (waitForLock)
        lock.lock();
    else if (!lock.try_lock())
        return;
    // SSL_shutdown is an error before the handshake is finished, so nothing is sent then.
    if (m_failed || m_notified || !SSL_is_init_finished(m_ssl))
        return;
    // Set before the attempt, so close_notify is tried once whatever comes of it.
    m_notified = true;
    ERR_clear_error();
    // One call sends this side's close_notify and does not wait for the peer's.
    SSL_shutdown(m_ssl);
    ERR_clear_error();
}

} // namespace tolvane
