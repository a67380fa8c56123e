/*
 * Builds and parses the lines by which two peers resume a file transfer, and does the SHA-256 work
 * behind them. A sender's answer to an offer runs from resumeFor through beginsWith to
 * prefixDigest, which asks the HashCache first and falls back to hashPrefix, the one place that
 * reads the file. Hashes marked shared compete for a limited number of turns, counted in one
 * process-wide structure under its mutex. Parsers report malformed text as -1 or nullopt, while
 * readPush and readOffer throw ProtocolError.
 */
#include "protocol/Extension.h"

#include "protocol/WireText.h"

#include "protocol/Connection.h"
#include "protocol/ProtocolError.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace tolvane::extension {

void countHashed(qint64 bytes);

const QByteArray CmdOffer = QByteArray::fromHex("3AC0CCBEEEB9DEB1E2");
const QByteArray CmdPush = QByteArray::fromHex("3AC6C4C0CF20BECBB8B2");
// Begins with the very bytes of CmdPush followed by a blank, so a prefix test for a push would
// match a fetch too.
const QByteArray CmdFetch = QByteArray::fromHex("3AC6C4C0CF20BECBB8B220B9DEB1E2");

namespace {

constexpr qsizetype DigestLength = 64;
constexpr qint64 ReadPiece = 1024 * 1024;
// Bytes a sender hashes in a millisecond at least (32 MB/s).
constexpr qint64 HashPacePerMs = 32 * 1000;
// How often a hash waiting for its turn looks whether its peer has gone.
constexpr std::chrono::milliseconds TurnLook{50};
// A hash that lasts longer than this tells its progress, as often.
constexpr std::chrono::milliseconds ProgressEvery{100};

// The turns every peer's hashing shares.
struct Turns
{
    // This mutex guards the fields below it.
    std::mutex mutex;
    std::condition_variable changed;
    // Turns held now. It may exceed limit for a while after setHashTurns lowers it, hence the >=
    // where a turn is taken.
    int busy = 0;
    int limit = DefaultHashTurns;
    std::chrono::milliseconds wait = DefaultTurnWait;
};

Turns &sharedTurns()
{
    static Turns shared;
    return shared;
}

// A number of the protocol's own lines: decimal, as the sender writes it (no zeros in front but for 0
// itself), up to MaxBodySize; -1 for anything else.
qint64 parseNumber(QByteArrayView text)
{
    // "0" passes and "007" does not, so a number has one spelling only.
    if (text.size() > 1 && text.front() == '0')
        return -1;
    return wire::parseSize(text, MaxBodySize);
}

} // namespace

QByteArray offerLine(const Offer &offer)
{
    return CmdOffer + ' ' + QByteArray::number(offer.offset) + ' ' + offer.digest;
}

QByteArray startLine(qint64 start)
{
    return QByteArray::number(start);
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
    // The length is checked before the byte after the word is read: a line of the word alone has
    // none.
    if (!line.startsWith(CmdOffer) || line.size() < CmdOffer.size() + 1 || line[CmdOffer.size()] != ' ')
        return std::nullopt;
    const QByteArrayView rest = line.sliced(CmdOffer.size() + 1);
    // For "4096 DIGEST" the blank is at 4: the first 4 bytes are the offset, the digest starts at
    // 5. A further blank would fall into the digest and fail isDigest.
    const qsizetype blank = rest.indexOf(' ');
    if (blank < 0)
        return std::nullopt;
    const qint64 offset = parseNumber(rest.first(blank));
    const QByteArrayView digest = rest.sliced(blank + 1);
    if (offset < 0 || !isDigest(digest))
        return std::nullopt;
    return Offer{offset, digest.toByteArray()};
}

// For an offer of 4096 bytes, "0" and "4096" are accepted; "2048" gives -1, since the receiver has
// a digest state for neither more nor less than it offered.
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

QList<QByteArray> pushLines(qint64 id, const QString &name, qint64 size)
{
    return {CmdPush, QByteArray::number(id), wire::encode(name), QByteArray::number(size)};
}

Push readPush(Connection &connection)
{
    // The three lines are taken off the connection before any is judged, in the order pushLines
    // writes them.
    const QByteArray id = connection.ReadLine();
    Push push;
    push.name = wire::decode(connection.ReadLine());
    push.size = wire::parseSize(connection.ReadLine(), MaxBodySize);
    push.id = parseId(id);
    if (push.id < 0 || push.size < 0)
        throw ProtocolError("not a push: " + id.toStdString());
    return push;
}

QList<QByteArray> fetchLines(qint64 id, const Offer &offer)
{
    return {CmdFetch, QByteArray::number(id), offerLine(offer)};
}

QList<QByteArray> requestLines(const QString &path, const Offer &offer)
{
    return {wire::CmdRecvFile, wire::encode(path), offerLine(offer)};
}

Offer emptyOffer()
{
    return Offer{0, Sha256().hex()};
}

// Looser than parseOffer on purpose: a malformed offer still counts as one here, and readOffer
// then throws on it.
bool isOfferLine(QByteArrayView line)
{
    return line.startsWith(CmdOffer) && (line.size() == CmdOffer.size() || line[CmdOffer.size()] == ' ');
}

Offer readOffer(Connection &connection)
{
    const QByteArray line = connection.ReadLine();
    std::optional<Offer> offer = parseOffer(line);
    if (!offer)
        throw ProtocolError("'" + line.toStdString() + "' is not an offer");
    return *offer;
}

// The returned Bound refers to connection, which must outlive it. The poll has a zero timeout, and
// a poll that itself fails counts as the peer still being there.
Bound forPeer(const Connection &connection, bool shared)
{
    const int fd = connection.nativeHandle();
    return Bound{[&connection, fd] {
                     if (!connection.isOpen())
                         return true;
                     // The peer's end of input, or a socket shut down or failed: nobody waits for the hash.
                     pollfd look{fd, POLLRDHUP, 0};
                     return ::poll(&look, 1, 0) > 0 &&
                            (look.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
                 },
                 shared};
}

std::chrono::milliseconds hashTime(qint64 bytes)
{
    // 64,000,000 bytes give 2000 ms; fewer than 32,000 round down to 0.
    return std::chrono::milliseconds(bytes / HashPacePerMs);
}

HashTurn::HashTurn(const Bound &bound)
{
    Turns &shared = sharedTurns();
    std::unique_lock<std::mutex> lock(shared.mutex);
    // Fixed on entry: a later setHashTurns changes the limit this waiter sees, but not its
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + shared.wait;
    while (shared.busy >= shared.limit) {
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        // gone() runs without the mutex, so a slow check holds up no other hash. A notification
        // sent meanwhile is missed, which costs one TurnLook at most, as the wait below ends by
        // then.
        lock.unlock();
        const bool gone = bound.gone && bound.gone();
        lock.lock();
        if (gone)
            return;
        shared.changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + TurnLook));
    }
    ++shared.busy;
    m_taken = true;
}

HashTurn::~HashTurn()
{
    // A turn that was never taken must not be given back, or busy would fall below the hashes
    // really running.
    if (!m_taken)
        return;
    Turns &shared = sharedTurns();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        --shared.busy;
    }
    shared.changed.notify_all();
}

void setHashTurns(int turns, std::chrono::milliseconds wait)
{
    Turns &shared = sharedTurns();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.limit = turns;
        shared.wait = wait;
    }
    // Wakes the waiters so that a raised limit lets them in at once; hashes already running keep
    // their turns.
    shared.changed.notify_all();
}

// On false, digest may hold the state of a part of the bytes, so callers must not use it as it is.
bool hashPrefix(int fd, qint64 length, Sha256 &digest, const Bound &bound)
{
    if (length <= 0)
        return length == 0;
    // Lives until the function returns, so every way out gives the turn back.
    std::optional<HashTurn> turn;
    if (bound.shared) {
        turn.emplace(bound);
        if (!turn->taken())
            return false;
    }
    std::vector<char> piece(size_t(std::min(ReadPiece, length)));
    qint64 at = 0;
    const auto begun = std::chrono::steady_clock::now();
    auto told = begun;
    bool telling = false;
    while (at < length) {
        // pread leaves the descriptor's own offset alone. A length of 2.5 MiB is read as 1 MiB, 1
        // MiB and 512 KiB at most, never past length.
        const ssize_t n = ::pread(fd, piece.data(), size_t(std::min(ReadPiece, length - at)), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        digest.add(piece.data(), n);
        countHashed(n);
        at += n;
        if (bound.progress) {
            const auto now = std::chrono::steady_clock::now();
            // The closing report comes only if an earlier one did: a hash done within 100 ms tells
            // nothing.
            if (now - told >= ProgressEvery || (telling && at == length)) {
                telling = true;
                told = now;
                bound.progress(at, length);
            }
        }
        // Between pieces: for a peer that has gone, nobody waits.
        if (at < length && bound.gone && bound.gone())
            return false;
    }
    return true;
}

bool prefixDigest(int fd, qint64 length, Sha256 &digest, const Bound &bound)
{
    digest = Sha256();
    if (length <= 0)
        return length == 0;
    // Taken before the first read, so that rememberDigest can notice a change made during the
    // hash.
    const std::optional<FileStamp> stamp = stampOf(fd);
    if (stamp && stamp->size >= length) {
        if (std::optional<Sha256> known = HashCache::shared().find(*stamp, length)) {
            digest = std::move(*known);
            return true;
        }
    }
    if (!hashPrefix(fd, length, digest, bound))
        return false;
    rememberDigest(fd, stamp, length, digest);
    return true;
}

// The stamp must date from before the hashing began; comparing it with a fresh one then spans the
// whole read. Without a stamp nothing is stored.
void rememberDigest(int fd, const std::optional<FileStamp> &stamp, qint64 length, const Sha256 &state)
{
    // A file that changed while it was hashed is remembered as nothing.
    if (stamp && stamp->size >= length && stampOf(fd) == stamp)
        HashCache::shared().remember(*stamp, length, state);
}

bool beginsWith(int fd, const Offer &offer, Sha256 &digest, const Bound &bound)
{
    digest = Sha256();
    // An offer of no bytes matches any file, without a look at its digest.
    if (offer.offset <= 0)
        return offer.offset == 0;
    if (prefixDigest(fd, offer.offset, digest, bound) && digest.hex() == offer.digest)
        return true;
    // Drops a partial or mismatched state, because the sender then starts from byte 0 and its
    // digest must too.
    digest = Sha256();
    return false;
}

Resume resumeFor(int fd, const Offer &offer, const Bound &bound)
{
    Resume resume;
    resume.start = beginsWith(fd, offer, resume.held, bound) ? offer.offset : 0;
    return resume;
}

} // namespace tolvane::extension
