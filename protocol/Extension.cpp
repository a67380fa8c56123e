#include "protocol/Extension.h"

#include "protocol/WireText.h"

#include <QFile>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace tolvane::extension {

const QByteArray CmdOffer = QByteArray::fromHex("3AC0CCBEEEB9DEB1E2");
const QByteArray CmdPush = QByteArray::fromHex("3AC6C4C0CF20BECBB8B2");
const QByteArray CmdFetch = QByteArray::fromHex("3AC6C4C0CF20BECBB8B220B9DEB1E2");

namespace {

constexpr qsizetype DigestLength = 64;
constexpr qint64 ReadPiece = 1024 * 1024;

// A number of the protocol's own lines: decimal, as the sender writes it (no zeros in front but for 0
// itself), up to MaxBodySize; -1 for anything else.
qint64 parseNumber(QByteArrayView text)
{
    if (text.size() > 1 && text.front() == '0')
        return -1;
    return wire::parseSize(text, MaxBodySize);
}

} // namespace

QByteArray offerLine(const Offer &offer)
{
    return CmdOffer + ' ' + QByteArray::number(offer.offset) + ' ' + offer.digest;
}

bool isDigest(QByteArrayView line)
{
    if (line.size() != DigestLength)
        return false;
    for (const char c : line)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::optional<Offer> parseOffer(QByteArrayView line)
{
    if (!line.startsWith(CmdOffer) || line.size() < CmdOffer.size() + 1 || line[CmdOffer.size()] != ' ')
        return std::nullopt;
    const QByteArrayView rest = line.sliced(CmdOffer.size() + 1);
    const qsizetype blank = rest.indexOf(' ');
    if (blank < 0)
        return std::nullopt;
    const qint64 offset = parseNumber(rest.first(blank));
    const QByteArrayView digest = rest.sliced(blank + 1);
    if (offset < 0 || !isDigest(digest))
        return std::nullopt;
    return Offer{offset, digest.toByteArray()};
}

qint64 parseStart(QByteArrayView line, const Offer &offer)
{
    const qint64 start = parseNumber(line);
    return start >= 0 && (start == 0 || start == offer.offset) ? start : -1;
}

qint64 parseId(QByteArrayView line)
{
    const qint64 id = parseNumber(line);
    return id > 0 ? id : -1;
}

Offer offerFrom(const QString &path, qint64 size, Sha256 &digest)
{
    digest = Sha256();
    QFile part(path);
    if (part.size() <= 0 || part.size() > size || !part.open(QIODevice::ReadOnly))
        return Offer{0, digest.hex()};
    std::vector<char> piece(ReadPiece);
    qint64 held = 0;
    for (;;) {
        const qint64 n = part.read(piece.data(), ReadPiece);
        if (n <= 0)
            break;
        digest.add(piece.data(), n);
        held += n;
    }
    if (held > size) {
        digest = Sha256();
        held = 0;
    }
    return Offer{held, digest.hex()};
}

bool beginsWith(int fd, const Offer &offer, Sha256 &digest)
{
    digest = Sha256();
    if (offer.offset <= 0)
        return offer.offset == 0;
    std::vector<char> piece(ReadPiece);
    qint64 at = 0;
    while (at < offer.offset) {
        const ssize_t n = ::pread(fd, piece.data(), size_t(std::min(ReadPiece, offer.offset - at)), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        digest.add(piece.data(), n);
        at += n;
    }
    if (at == offer.offset && digest.hex() == offer.digest)
        return true;
    digest = Sha256();
    return false;
}

Resume resumeFor(int fd, const Offer &offer)
{
    Resume resume;
    resume.start = beginsWith(fd, offer, resume.held) ? offer.offset : 0;
    return resume;
}

} // namespace tolvane::extension
