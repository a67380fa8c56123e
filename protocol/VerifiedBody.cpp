/*
 * Frames a file's bytes with a start line and a digest line; before(), passed() and after() share
 * one running hash, in that order.
 */
#include "protocol/VerifiedBody.h"

namespace tolvane::extension {

VerifiedBody::VerifiedBody(int fd, const Offer &offer, const Bound &bound)
    : m_resume(resumeFor(fd, offer, bound))
{
}

VerifiedBody::~VerifiedBody() = default;

QByteArray VerifiedBody::before()
{
    m_hashing = std::make_unique<Sha256Beside>(m_resume.held);
    return startLine(m_resume.start) + "\r\n";
}

void VerifiedBody::passed(const char *data, qsizetype size)
{
    m_hashing->add(data, size);
}

// Writes into the shared array itself, so a pointer taken earlier from digest() sees the result.
QByteArray VerifiedBody::after()
{
    *m_told = m_hashing->hex();
    m_hashing.reset();
    return *m_told + "\r\n";
}

} // namespace tolvane::extension
