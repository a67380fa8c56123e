#pragma once

#include <QString>

#include <memory>
#include <optional>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace tolvane::tls {

// The TLS 1.3 suites both sides offer, fastest first.
inline constexpr const char *PreferredSuites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

// What a TLS connection reads from its socket at once: many records, so a body costs few reads.
inline constexpr size_t ReadBufferBytes = 256 * 1024;

// The folder the server's key and the client's known servers live in: the service's state folder when
// it runs as one, else the user's data folder (~/.local/share/Tolvane).
QString dataFolder();

// The SHA-256 of a certificate's DER form, as "AB:CD:..." (upper case, as `openssl x509 -noout
// -fingerprint -sha256` prints it).
QString fingerprintOf(X509 *certificate);
// A fingerprint as a person may type it: with or without colons or a "SHA256:"-style prefix, any case.
// Nothing when it isn't 32 bytes of hex.
std::optional<QString> parseFingerprint(const QString &text);
// The status line that tells a server's fingerprint, for the window's memo and serve's first lines.
QString fingerprintLine(const QString &fingerprint);

// Writes bytes to path through a file of its own (mode 0600, a name no other writer uses) renamed over
// path, so a reader never sees half of it, nobody else can read it and writers at once don't meet.
// Throws TlsError.
void writePrivateFile(const QString &path, const QByteArray &bytes);

// The server's key and certificate (PEM files) and the certificate's fingerprint.
class TlsIdentity
{
public:
    // Whose key it is: the server's, or the client's own, which it shows as a client certificate to a
    // server of two Tolvanes that asks, so that server knows who sends. Each has files of its own in the
    // same folder.
    enum class Role { Server, Client };
    // The key and self-signed certificate kept in folder (P-256, valid for decades), made there with
    // mode 0600 when there are none yet (once: under a lock, so starts at once share one pair), so the
    // fingerprint stays the same across restarts.
    static TlsIdentity loadOrCreate(const QString &folder, Role role = Role::Server);
    // An operator's certificate (PEM, the chain after it allowed) and its key. Throws TlsError when
    // either can't be read or they don't belong together.
    static TlsIdentity load(const QString &certificateFile, const QString &keyFile);

    QString fingerprint() const { return m_fingerprint; }
    QString certificateFile() const { return m_certificateFile; }
    QString keyFile() const { return m_keyFile; }

    // A server context for this identity: TLS 1.3 only. Throws TlsError.
    // offerExtension false: the protocol of two Tolvanes is never agreed (a raw server speaks none).
    // A client that agrees it is asked for its certificate, any one (its fingerprint is who it is), and
    // a handshake without one still succeeds; no other client is asked for one.
    std::shared_ptr<SSL_CTX> serverContext(bool offerExtension = true) const;

private:
    QString m_certificateFile;
    QString m_keyFile;
    QString m_fingerprint;
};

} // namespace tolvane::tls
