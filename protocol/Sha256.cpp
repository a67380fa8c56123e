#include "protocol/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tolvane {

namespace {

EVP_MD_CTX *fresh()
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    return context;
}

} // namespace

Sha256::Sha256() : m_context(fresh(), EVP_MD_CTX_free) {}

Sha256::Sha256(const Sha256 &other) : m_context(EVP_MD_CTX_new(), EVP_MD_CTX_free)
{
    if (!m_context || EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get()) != 1)
        throw std::bad_alloc();
}

Sha256 &Sha256::operator=(const Sha256 &other)
{
    if (this != &other && EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get()) != 1)
        throw std::bad_alloc();
    return *this;
}

Sha256::~Sha256() = default;

void Sha256::add(const char *data, qsizetype size)
{
    if (size > 0)
        EVP_DigestUpdate(m_context.get(), data, size_t(size));
}

QByteArray Sha256::hex() const
{
    Sha256 copy(*this);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.m_context.get(), digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

QByteArray Sha256::hexOf(QByteArrayView bytes)
{
    Sha256 digest;
    digest.add(bytes);
    return digest.hex();
}

} // namespace tolvane
