#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tolvane {

// A running SHA-256 (OpenSSL's): bytes go in as they pass, the digest comes out in the form sha256sum
// prints (64 lower-case hex digits). Copyable: a copy goes on from the same state.
class Sha256
{
public:
    Sha256();
    Sha256(const Sha256 &other);
    Sha256 &operator=(const Sha256 &other);
    ~Sha256();

    void add(const char *data, qsizetype size);
    void add(QByteArrayView bytes) { add(bytes.data(), bytes.size()); }
    // The digest of what went in so far; the state goes on unchanged.
    QByteArray hex() const;
    static QByteArray hexOf(QByteArrayView bytes);

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> m_context;
};

} // namespace tolvane
