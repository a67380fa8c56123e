#include "tls/TlsIdentity.h"

#include "protocol/Extension.h"

#include "tls/FileLock.h"
#include "tls/TlsError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::tls {

namespace {

constexpr const char *KeyName = "tls-key.pem";
constexpr const char *CertificateName = "tls-cert.pem";
constexpr const char *ClientKeyName = "tls-client-key.pem";
constexpr const char *ClientCertificateName = "tls-client-cert.pem";
// 30 years of 365 days, 10950 days in all; leap days are not counted.
constexpr long ValidDays = 365L * 30;

// Turns a C free function into a deleter type, so the handles below are released on the paths that
// throw too.
template <typename T, void (*Free)(T *)> struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Call it straight after the OpenSSL call that failed: the detail comes from the thread's error
// queue, which further calls may add to.
[[noreturn]] void fail(const QString &what)
{
    const QString detail = lastSslError();
    throw TlsError(detail.isEmpty() ? what : what + QStringLiteral(": ") + detail);
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied out and outlive
// it.
QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

// Reads only the first certificate in the file. A chain file has the server's own one there, so
// the fingerprint is that of the certificate clients are shown.
Certificate readCertificate(const QString &path)
{
    Bio bio(BIO_new_file(QFile::encodeName(path).constData(), "r"));
    if (!bio)
        fail(QStringLiteral("cannot read the certificate %1").arg(path));
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        fail(QStringLiteral("no certificate in %1").arg(path));
    return certificate;
}

[[noreturn]] void cannotWrite(const QString &path, int error)
{
    throw TlsError(
        QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

// Bytes for path in a file of their own beside it: mode 0600, a name no other writer has, on the disk
// before it is renamed over path. Removed unless it was.
class Temporary
{
public:
    Temporary(const QString &path, const QByteArray &bytes)
        : m_path(path), m_name(QFile::encodeName(path + QStringLiteral(".XXXXXX")))
    {
        const int fd = ::mkostemp(m_name.data(), O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            m_name.clear();
            cannotWrite(path, error);
        }
        // A constructor that throws gets no destructor: a half-written file goes here.
        const auto fail = [&](int error) {
            ::close(fd);
            ::unlink(m_name.constData());
            m_name.clear();
            cannotWrite(path, error);
        };
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail(n < 0 ? errno : EIO);
            done += n;
        }
        if (::fsync(fd) != 0)
            fail(errno);
        ::close(fd);
    }
    ~Temporary()
    {
        if (!m_name.isEmpty())
            ::unlink(m_name.constData());
    }
    Temporary(const Temporary &) = delete;
    Temporary &operator=(const Temporary &) = delete;

    void moveOver()
    {
        if (::rename(m_name.constData(), QFile::encodeName(m_path).constData()) != 0) {
            const int error = errno;
            cannotWrite(m_path, error);
        }
        m_name.clear();
    }

private:
    QString m_path;
    QByteArray m_name;
};

// A new P-256 key and a certificate for it, signed by itself.
void create(const QString &keyPath, const QString &certificatePath)
{
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        fail(QStringLiteral("cannot make a key"));
    Certificate certificate(X509_new());
    if (!certificate)
        fail(QStringLiteral("cannot make a certificate"));
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        fail(QStringLiteral("cannot make a certificate"));
    serial[0] &= 0x7f; // a positive number
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // A day back, so a peer whose clock is a little behind still takes it.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600);
    X509_time_adj_ex(X509_getm_notAfter(certificate.get()), ValidDays, 0, nullptr);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME *name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Tolvane"),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        fail(QStringLiteral("cannot sign the certificate"));

    Bio keyText(BIO_new(BIO_s_mem()));
    Bio certificateText(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_bio_X509(certificateText.get(), certificate.get()))
        fail(QStringLiteral("cannot write the key"));
    // Both written before either is put in place, and the certificate last, after any old one is gone: a
    // start cut off half-way leaves no certificate, so the next one makes the pair again rather than
    // serve a key with a certificate that isn't its own.
    Temporary keyFile(keyPath, bioBytes(keyText.get()));
    Temporary certificateFile(certificatePath, bioBytes(certificateText.get()));
    ::unlink(QFile::encodeName(certificatePath).constData());
    keyFile.moveOver();
    certificateFile.moveOver();
}

} // namespace

QString lastSslError()
{
    // ERR_get_error takes the earliest entry of the queue; the rest are dropped so that a later
    // failure doesn't report them.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QString();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

QString dataFolder()
{
    // systemd sets this for a service and separates several folders with colons:
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a".
    const QByteArray state = qgetenv("STATE_DIRECTORY");
    if (!state.isEmpty())
        return QFile::decodeName(state.split(':').first());
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString fingerprintOf(X509 *certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1)
        fail(QStringLiteral("cannot hash the certificate"));
    // SHA-256 fills 32 bytes, so this is 32 hex pairs and 31 colons, 95 characters.
    return QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex(':').toUpper();
}

std::optional<QString> parseFingerprint(const QString &text)
{
    QString hex = text.trimmed();
    // "SHA256:...", "sha256 Fingerprint=..." as openssl prints it
    static const QRegularExpression prefix(QStringLiteral("^(sha-?256)?( ?fingerprint)?\\s*[=:]?\\s*"),
                                           QRegularExpression::CaseInsensitiveOption);
    // Every part of the prefix is optional, so bare hex passes unchanged. "SHA256:AB:CD..." loses
    // "SHA256:" here and its other colons next.
    hex.remove(prefix);
    hex.remove(QLatin1Char(':'));
    static const QRegularExpression allHex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (!allHex.match(hex).hasMatch())
        return std::nullopt;
    // Rebuilt in the form fingerprintOf gives, so the two can be compared as plain strings.
    return QByteArray::fromHex(hex.toLatin1()).toHex(':').toUpper();
}

QString fingerprintLine(const QString &fingerprint)
{
    return QStringLiteral("암호화 (TLS) - SHA256 지문 ") + fingerprint;
}

void writePrivateFile(const QString &path, const QByteArray &bytes)
{
    Temporary(path, bytes).moveOver();
}

TlsIdentity TlsIdentity::loadOrCreate(const QString &folder, Role role)
{
    if (!QDir().mkpath(folder))
        throw TlsError(QStringLiteral("cannot create the folder %1").arg(folder));
    const bool client = role == Role::Client;
    const QString keyPath = QDir(folder).filePath(QString::fromLatin1(client ? ClientKeyName : KeyName));
    const QString certificatePath =
        QDir(folder).filePath(QString::fromLatin1(client ? ClientCertificateName : CertificateName));
    // One start at a time: the first one makes the pair, the others wait for it and load that one.
    const FileLock lock(keyPath);
    if (!QFileInfo::exists(keyPath) || !QFileInfo::exists(certificatePath))
        create(keyPath, certificatePath);
    // Made by an older copy or by hand: nobody else may read the key.
    ::chmod(QFile::encodeName(keyPath).constData(), 0600);
    return load(certificatePath, keyPath);
}

TlsIdentity TlsIdentity::load(const QString &certificateFile, const QString &keyFile)
{
    TlsIdentity identity;
    identity.m_certificateFile = certificateFile;
    identity.m_keyFile = keyFile;
    identity.m_fingerprint = fingerprintOf(readCertificate(certificateFile).get());
    // Reading the pair into a context checks that the key is the certificate's.
    identity.serverContext();
    return identity;
}

namespace {

// Takes the protocol of two Tolvanes when the client offers it; any other client gets none named, and
// the protocol every peer speaks.
// A client's certificate is who it is, by its fingerprint: no CA is asked about it.
int acceptAnyCertificate(int, X509_STORE_CTX *)
{
    return 1;
}

int selectProtocol(SSL *ssl, const unsigned char **out, unsigned char *outLength,
                   const unsigned char *offered, unsigned int offeredLength, void *)
{
    const QByteArrayView ours(extension::AlpnName);
    for (unsigned int at = 0; at < offeredLength;) {
        const unsigned int length = offered[at];
        if (at + 1 + length > offeredLength)
            break;
        if (QByteArrayView(reinterpret_cast<const char *>(offered + at + 1), qsizetype(length)) == ours) {
            *out = offered + at + 1;
            *outLength = static_cast<unsigned char>(length);
            // A Tolvane shows who sends: its certificate is asked for (before the server's flight is
            // written), whatever signed it; none at all still makes a handshake. Nobody else is asked.
            SSL_set_verify(ssl, SSL_VERIFY_PEER, acceptAnyCertificate);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + length;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

} // namespace

std::shared_ptr<SSL_CTX> TlsIdentity::serverContext(bool offerExtension) const
{
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context)
        fail(QStringLiteral("cannot set up TLS"));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    // AES-128-GCM first: the fastest where the processor has AES instructions, as good as the others.
    SSL_CTX_set_ciphersuites(context.get(), PreferredSuites);
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // An idle connection gives its record buffers back: thousands of quiet peers hold none.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                        SSL_MODE_RELEASE_BUFFERS);
    // Many records in one read from the socket.
    SSL_CTX_set_read_ahead(context.get(), 1);
    SSL_CTX_set_default_read_buffer_len(context.get(), ReadBufferBytes);
    // No tickets to resume with: every connection shows the certificate, and no ticket key needs keeping.
    SSL_CTX_set_num_tickets(context.get(), 0);
    if (offerExtension)
        SSL_CTX_set_alpn_select_cb(context.get(), selectProtocol, nullptr);
    if (SSL_CTX_use_certificate_chain_file(context.get(), QFile::encodeName(m_certificateFile).constData()) !=
        1)
        fail(QStringLiteral("cannot read the certificate %1").arg(m_certificateFile));
    if (SSL_CTX_use_PrivateKey_file(context.get(), QFile::encodeName(m_keyFile).constData(),
                                    SSL_FILETYPE_PEM) != 1)
        fail(QStringLiteral("cannot read the key %1").arg(m_keyFile));
    if (SSL_CTX_check_private_key(context.get()) != 1)
        fail(QStringLiteral("the key %1 does not belong to the certificate %2")
                 .arg(m_keyFile, m_certificateFile));
    return context;
}

} // namespace tolvane::tls
