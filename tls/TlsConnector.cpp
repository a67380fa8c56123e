/*
 * Keeps one OpenSSL client context and uses it to turn connections already made into TLS sessions.
 * wrap() sets up a session from that context, drives the handshake with poll(), then weighs the
 * server's certificate against the pin stored for its host and port, the CA result and the user's
 * fingerprint, in that order of refusal. A rejected server goes through refuse(), which stores the
 * reason under m_mutex and throws, so lastRefusal() can be asked afterwards. The mutex covers
 * m_refusal and m_identity, not the context or the other settings.
 */
#include "tls/TlsConnector.h"

#include "protocol/Connection.h"
#include "protocol/Extension.h"
#include "protocol/TlsChannel.h"
#include "protocol/WaitText.h"
#include "tls/TlsError.h"
#include "tls/TlsIdentity.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <QFile>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <poll.h>

namespace tolvane::tls {

namespace {

bool isAddress(const QString &host)
{
    // Sixteen bytes hold the larger result, an IPv6 address. Only the return value matters; an
    // address in brackets or with a zone suffix doesn't parse and counts as a name.
    unsigned char buffer[16];
    const QByteArray text = host.toLatin1();
    return ::inet_pton(AF_INET, text.constData(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.constData(), buffer) == 1;
}

// How often a handshake looks at its cancel flag.
constexpr int CancelCheckMs = 100;

// Cancelling has no value of its own: it comes back as Failed, so wrap() reports it as a failed
// handshake.
enum class Handshake { Done, Failed, TimedOut };

// Runs the handshake of connection until it is done, fails, takes longer than limit or is cancelled.
Handshake handshake(Connection &connection, std::chrono::milliseconds limit,
                    const std::atomic<bool> &cancelled)
{
    // Fixed once, so the limit covers the whole handshake and not each wait for the peer.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        short wait = 0;
        // 1 means done, 0 means the socket must first become ready for the events put in wait, and
        // anything else is a failure.
        const int step = connection.handshakeStep(wait);
        if (step != 0)
            return step == 1 ? Handshake::Done : Handshake::Failed;
        for (;;) {
            if (cancelled)
                return Handshake::Failed;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so less than a millisecond left already counts as timed
            // out.
            if (left.count() <= 0)
                return Handshake::TimedOut;
            pollfd socket{connection.nativeHandle(), wait, 0};
            // With 250 ms left this sleeps at most 100 ms, with 40 ms left at most 40, so a cancel
            // is noticed soon and the deadline isn't overslept.
            const int n = ::poll(&socket, 1, std::min<int>(int(left.count()), CancelCheckMs));
            if (n < 0 && errno != EINTR)
                return Handshake::Failed;
            // An error or hang-up on the socket also ends the wait; the next step then finds out
            // what happened. A timeout or a signal goes round again to check the flag and the
            // deadline.
            if (n > 0)
                break;
        }
    }
}

} // namespace

TlsConnector::TlsConnector(KnownServers known) : m_known(std::move(known))
{
    m_context.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!m_context)
        throw TlsError(QStringLiteral("cannot set up TLS: %1").arg(lastSslError()));
    SSL_CTX_set_min_proto_version(m_context.get(), TLS1_2_VERSION);
    // This list governs TLS 1.3 alone; the cipher list below governs TLS 1.2, and neither affects
    // the other.
    SSL_CTX_set_ciphersuites(m_context.get(), PreferredSuites);
    // Forward-secret AEAD suites only, for a TLS 1.2 server.
    SSL_CTX_set_cipher_list(m_context.get(), "ECDHE+AESGCM:ECDHE+CHACHA20");
    SSL_CTX_set_options(m_context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // A write may take only part of the bytes, and a retry may pass them from another address;
    // without the second mode OpenSSL rejects such a retry.
    SSL_CTX_set_mode(m_context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Bytes may then wait inside the session while the socket looks empty, so a reader must drain
    // the session before it polls.
    SSL_CTX_set_read_ahead(m_context.get(), 1);
    SSL_CTX_set_default_read_buffer_len(m_context.get(), ReadBufferBytes);
    // The system's CAs are checked, but a self-signed server is not refused by the handshake: its
    // fingerprint decides after it.
    SSL_CTX_set_default_verify_paths(m_context.get());
    // The chain is still checked in this mode and its result kept, which wrap() reads after the
    // handshake.
    SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_NONE, nullptr);
}

TlsConnector::~TlsConnector() = default;

void TlsConnector::setIdentity(const TlsIdentity &identity)
{
    if (SSL_CTX_use_certificate_chain_file(m_context.get(),
                                           QFile::encodeName(identity.certificateFile()).constData()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_context.get(), QFile::encodeName(identity.keyFile()).constData(),
                                    SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(m_context.get()) != 1)
        throw TlsError(QStringLiteral("cannot use the key %1: %2").arg(identity.keyFile(), lastSslError()));
    // Reached only when the certificate, the key and their match were all accepted, so a throw
    // above leaves the previous fingerprint in place.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identity = identity.fingerprint();
}

QString TlsConnector::identityFingerprint() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_identity;
}

TlsConnector::Refusal TlsConnector::lastRefusal() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refusal;
}

void TlsConnector::clearRefusal()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusal = Refusal();
}

// Never returns normally, so code after a call to it in wrap() isn't reached. The lock is released
// before the throw.
void TlsConnector::refuse(Refusal refusal, const QString &text)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refusal = std::move(refusal);
    }
    throw TlsError(text);
}

std::unique_ptr<Connection> TlsConnector::wrap(std::unique_ptr<Connection> made, const QString &host,
                                               quint16 port, const std::atomic<bool> &cancelled)
{
    {
        // Cleared first, so an error while setting up the session doesn't leave the previous
        // server's refusal to be read as this one's.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refusal = Refusal();
    }
    Refusal refusal;
    refusal.host = host;
    refusal.port = port;
    // Non-blocking, because a blocking read or write inside a handshake step would ignore both the
    // limit and the cancel flag.
    const int fd = made->nativeHandle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    SSL *ssl = SSL_new(m_context.get());
    if (!ssl || !TlsChannel::bindSocket(ssl, fd)) {
        // Until useTls() below the session belongs to this function and must be freed here.
        // SSL_free accepts null, so both failures share the branch.
        SSL_free(ssl);
        throw TlsError(QStringLiteral("cannot set up TLS: %1").arg(lastSslError()));
    }
    SSL_set_connect_state(ssl);
    if (m_extension) {
        // One name, after its length: a server that knows it answers with it, any other ignores it.
        const QByteArray offer = char(sizeof extension::AlpnName - 1) + QByteArray(extension::AlpnName);
        // The server's selectProtocol() walks this same list; when it finds its name there it also
        // asks for the certificate that setIdentity() loaded.
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char *>(offer.constData()),
                            unsigned(offer.size()));
    }
    const QByteArray name = host.toUtf8();
    // Server name indication carries DNS names only, so a literal address is not sent.
    if (!isAddress(host))
        SSL_set_tlsext_host_name(ssl, name.constData());
    // Ties the CA check to this host, by address or by name. Without it, a CA-signed certificate
    // for any other host would pass as this one's.
    if (isAddress(host))
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.constData());
    else
        SSL_set1_host(ssl, name.constData());
    // From here on the connection's stream is the session; it goes with the connection.
    made->useTls(std::make_unique<TlsChannel>(ssl));

    const std::chrono::milliseconds limit =
        made->waitLimit().count() > 0 ? made->waitLimit() : HandshakeLimit;
    switch (handshake(*made, limit, cancelled)) {
    case Handshake::Done:
        break;
    case Handshake::TimedOut:
        refusal.kind = Refusal::Kind::Failed;
        refuse(refusal, waittext::handshakeTimedOut(limit));
        break;
    case Handshake::Failed: {
        const QString detail = QString::fromStdString(made->tlsChannel()->failureText());
        refusal.kind = Refusal::Kind::Failed;
        refuse(refusal, detail.isEmpty() ? QStringLiteral("the TLS handshake failed")
                                         : QStringLiteral("the TLS handshake failed: %1").arg(detail));
    }
    }
    // Borrowed from the session, so it isn't freed here. The null check has to precede the verify
    // result, which also reads X509_V_OK when no certificate was shown.
    X509 *certificate = SSL_get0_peer_certificate(ssl);
    if (!certificate) {
        refusal.kind = Refusal::Kind::Failed;
        refuse(refusal, QStringLiteral("the server showed no certificate"));
    }
    refusal.fingerprint = fingerprintOf(certificate);
    const bool caSigned = SSL_get_verify_result(ssl) == X509_V_OK;
    const std::optional<KnownServers::Pin> pin = m_known.pin(host, port);
    // A pin a CA vouched for follows the CA: a certificate it signed for the name later (a renewal)
    // takes its place. Any other certificate than the pinned one is a changed identity.
    const bool renewed = pin && pin->source == KnownServers::Source::Ca && caSigned;
    // Say A is pinned and B is shown. If a CA vouched for A and signed B, B goes on; if B is
    // self-signed, or A is the user's pin, it is refused. This comes before the user's settings,
    // so neither a matching fingerprint nor trusting new servers overrides an old pin.
    if (pin && pin->fingerprint != refusal.fingerprint && !renewed) {
        refusal.kind = Refusal::Kind::Changed;
        refusal.remembered = pin->fingerprint;
        refuse(refusal,
               QStringLiteral(
                   "THE SERVER'S IDENTITY HAS CHANGED: %1 shows the certificate %2, not %3 as before. "
                   "Someone may be posing as the server. If the change is expected, forget the old one "
                   "('Marlet forget %1') and connect again.")
                   .arg(KnownServers::key(host, port), refusal.fingerprint, pin->fingerprint));
    }
    // Binds even a server that is CA-signed or already pinned.
    if (!m_expected.isEmpty() && m_expected != refusal.fingerprint) {
        refusal.kind = Refusal::Kind::Unknown;
        refuse(refusal, QStringLiteral("%1 shows the certificate %2, not the fingerprint given")
                            .arg(KnownServers::key(host, port), refusal.fingerprint));
    }
    const bool known = pin && pin->fingerprint == refusal.fingerprint;
    if (!known && caSigned) {
        // Remembered too, so that a certificate no CA signed is not taken for a new server later. The
        // user's word, when given, makes it the user's pin. A pin that can't be written doesn't refuse
        // a server the CA vouches for.
        try {
            m_known.remember(host, port, refusal.fingerprint,
                             m_expected.isEmpty() ? KnownServers::Source::Ca : KnownServers::Source::User);
        } catch (const TlsError &) {
        }
    } else if (!known) {
        // No pin exists here, since a differing one without a CA signature was refused above. A
        // fingerprint given has already matched, so only its absence needs asking about.
        if (m_expected.isEmpty() && !m_trustNew) {
            refusal.kind = Refusal::Kind::Unknown;
            refuse(refusal,
                   QStringLiteral("%1 is not a known server; its certificate's SHA256 fingerprint is %2. "
                                  "Compare it with the one the server shows and connect again with "
                                  "--fingerprint %2 (or --trust-new)")
                       .arg(KnownServers::key(host, port), refusal.fingerprint));
        }
        // Unlike the CA case, a TlsError from here is not caught, and the connection is given up
        // with it.
        m_known.remember(host, port, refusal.fingerprint);
    }

    return made;
}

} // namespace tolvane::tls
