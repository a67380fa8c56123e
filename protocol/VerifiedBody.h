#pragma once

#include "protocol/BodyFrame.h"
#include "protocol/Extension.h"

#include <memory>

namespace tolvane::extension {

// The sending end of a body between two Tolvanes (protocol/Extension.h): where it goes on from for the
// receiver's offer, that start line before the bytes, and the SHA-256 of the whole file after them,
// hashed beside the sending, going on from the bytes the receiver has.
class VerifiedBody final : public BodyFrame
{
public:
    // For offer, against the file open at fd: decided here, on the thread that checked the file, so no
    // writing thread hashes what the receiver holds; the hash is bound as bound says.
    VerifiedBody(int fd, const Offer &offer, const Bound &bound);
    ~VerifiedBody() override;

    // Where the digest of the whole file is put once its line went; shared, it outlives the body.
    std::shared_ptr<const QByteArray> digest() const { return m_told; }

    qint64 from() const override { return m_resume.start; }
    QByteArray before() override;
    void passed(const char *data, qsizetype size) override;
    QByteArray after() override;

private:
    Resume m_resume;
    std::unique_ptr<Sha256Beside> m_hashing; // from before() to after()
    std::shared_ptr<QByteArray> m_told = std::make_shared<QByteArray>();
};

} // namespace tolvane::extension
