#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tolvane {

// Where the bytes of a body go to be hashed as they pass.
class DigestFeed
{
public:
    virtual ~DigestFeed() = default;
    virtual void add(const char *data, qsizetype size) = 0;
};

// A running SHA-256 (OpenSSL's): bytes go in as they pass, the digest comes out in the form sha256sum
// prints (64 lower-case hex digits). Copyable: a copy goes on from the same state.
class Sha256 : public DigestFeed
{
public:
    Sha256();
    Sha256(const Sha256 &other);
    Sha256 &operator=(const Sha256 &other);
    ~Sha256();

    void add(const char *data, qsizetype size) override;
    void add(QByteArrayView bytes) { add(bytes.data(), bytes.size()); }
    // The digest of what went in so far; the state goes on unchanged.
    QByteArray hex() const;
    static QByteArray hexOf(QByteArrayView bytes);

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> m_context;
};

// A SHA-256 on a thread of its own, so a body's hashing runs beside its transfer instead of after each
// piece: add copies the bytes and returns; a bounded number of pieces wait, after which add waits for
// the hashing to catch up. Goes on from the state it was given.
class Sha256Beside : public DigestFeed
{
public:
    explicit Sha256Beside(Sha256 from = Sha256());
    ~Sha256Beside() override;
    Sha256Beside(const Sha256Beside &) = delete;
    Sha256Beside &operator=(const Sha256Beside &) = delete;

    void add(const char *data, qsizetype size) override;
    // Once every piece added is hashed: the digest of it all.
    QByteArray hex();
    // The same as a state to go on from (or to remember).
    Sha256 state();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace tolvane
