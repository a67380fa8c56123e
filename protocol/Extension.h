#pragma once

// The protocol two Tolvanes speak once both have said so (TLS application-layer protocol negotiation,
// AlpnName): the same lines as everywhere, with transfers that resume and prove they arrived whole.
// Nobody else ever sees these lines: a peer that names no such protocol, and every plain connection,
// gets the protocol of protocol/WireText.h, byte for byte.
//
//   upload (client -> server)    ":파일 보내기"  name  N                  sizes up to 2^63-1
//            (server -> client)  ":이어받기 OFFSET DIGEST"                  what its part file holds
//            (client -> server)  START  <bytes START..N>  DIGEST           START: 0 or OFFSET
//   request (client -> server)   ":파일 받기"  path  ":이어받기 OFFSET DIGEST"
//   push    (server -> client)   ":파일 알림"  ID  name  N                  a file to fetch
//   fetch   (client -> server)   ":파일 알림 받기"  ID  ":이어받기 OFFSET DIGEST"
//   delivery (server -> client)  ":파일 받기"  name  N  START  <bytes START..N>  DIGEST
//
// Who sends: a client that names the protocol is asked for its certificate in the handshake (any one,
// none allowed); its SHA-256 fingerprint is who it is to the server (tls/KnownSenders.h).
//   refused (server -> client)   ":받기 거절 REASON"                       instead of the offer of an
//                                                                        upload, of a request's delivery,
//                                                                        of a folder's ":폴더 받기 시작":
//                                                                        the sender's key is not taken
//
// A folder goes as its tree, the same way whichever end sends it:
//   upload  (client -> server)   ":폴더 보내기"  NAME  MTIME               the folder, its tree after it
//   request (client -> server)   ":폴더 받기"  path                        the server sends it as above,
//                                                                        or answers ":받지 않음 REASON"
//   push    (server -> client)   ":폴더 알림"  ID  NAME                    a folder to fetch
//   fetch   (client -> server)   ":폴더 알림 받기"  ID                     the server sends it as above
//   the tree, sender then receiver:
//     (receiver)  ":폴더 받기 시작"  or  ":받지 않음 REASON"                nothing follows a refusal
//     each entry, a folder before what it holds:
//     (sender)    ":폴더"  PATH  MTIME                                   a folder, kept even when empty
//     (sender)    ":폴더 파일"  PATH  N  MTIME                           a file, then:
//     (receiver)  ":이어받기 OFFSET DIGEST"  or  ":받지 않음 REASON"       what it holds: its part, or
//                                                                        the whole file of that name;
//                                                                        a refused entry sends nothing
//     (sender)    START  <bytes START..N>  DIGEST                        as an upload's
//     (receiver)  ":폴더 파일 받음"  or  ":폴더 파일 실패 REASON"          except after START = N > 0:
//                                                                        nothing went, nothing comes
//     (sender)    ":폴더 끝"
//     (receiver)  ":폴더 받음 DONE SKIPPED FAILED"
//   Other lines the server writes to the client (chat it relays, pushes it tells) may come between the
//   tree's messages, where an entry or a START may begin, and are what they always are.
//
// OFFSET: how many bytes of the file the receiver holds already (its name + ".part"), DIGEST after it:
// their SHA-256; START: where the sender goes on from, OFFSET when its own file begins with those very
// bytes, else 0 (and the part is started again). The last DIGEST is the SHA-256 of the whole file; the
// receiver gives the file its name only when the bytes it holds have that digest. Digests are 64
// lower-case hex digits, as sha256sum prints them. In a tree the receiver offers a file it holds whole
// under its final name (OFFSET = N, the file's digest): a START of N sends nothing and the file stays,
// its time set. PATH: relative, "/" between its names, CP949 as every text; MTIME: nanoseconds since
// 1970 in decimal; REASON: text to show. The receiver refuses an entry whose path is absolute, holds
// "", "." or "..", a backslash, a control character or NUL, a name too long for its file system, more
// than 64 names, a name that is a link or anything but a folder or a regular file on its side, or that
// differs only in case or Unicode normalisation from an earlier entry of the tree (on many file
// systems they are one file: the first is kept); it takes 100,000 entries of one tree at most and
// ends the connection past them (protocol/FolderTree.h).
//
// Its rooms: the lines, the bounds of its hashing and the sender's resume decision here; a folder's
// lines, rules and walk in protocol/FolderTree.h, its receive in protocol/TreeReceive.h; the digests
// remembered in protocol/HashCache.h; a received
// file's verified receive in protocol/VerifiedReceive.h; a sent body's start and digest in
// protocol/VerifiedBody.h, which the writer of bodies calls through protocol/BodyFrame.h.

#include "protocol/HashCache.h"
#include "protocol/Sha256.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>

namespace tolvane {
class Connection;
}

namespace tolvane::extension {

// The protocol's name in the TLS handshake.
inline constexpr char AlpnName[] = "tolvane/2";
// Largest body a size line of the extension announces.
inline constexpr qint64 MaxBodySize = std::numeric_limits<qint64>::max();

// ":이어받기", ":파일 알림" and ":파일 알림 받기" in CP949.
extern const QByteArray CmdOffer;
extern const QByteArray CmdPush;
extern const QByteArray CmdFetch;

// What a receiver holds of a file: its first offset bytes, of that digest.
struct Offer
{
    qint64 offset = 0;
    QByteArray digest;
};

QByteArray offerLine(const Offer &offer);
// The offer of a line, or nothing when it is not ":이어받기 OFFSET DIGEST" exactly (its numbers here and
// below as the sender writes them: decimal, no zeros in front).
std::optional<Offer> parseOffer(QByteArrayView line);
// The sender's start: where the body goes on from.
QByteArray startLine(qint64 start);
// The start a sender gives for an offer: OFFSET or 0; -1 when the line says anything else.
qint64 parseStart(QByteArrayView line, const Offer &offer);
bool isDigest(QByteArrayView line);
// A push's number: a decimal from 1 to 2^63-1, or -1.
qint64 parseId(QByteArrayView line);
// The lines that tell of a file pushed, to be fetched by its number.
QList<QByteArray> pushLines(qint64 id, const QString &name, qint64 size);
// A push as its lines tell it: its number, and the file's name (as sent) and size.
struct Push
{
    qint64 id = 0;
    QString name;
    qint64 size = 0;
};
// The lines of a push after its command line; throws when they are no push's.
Push readPush(Connection &connection);
// The lines that fetch push id, with the offer of what the receiver holds of its file.
QList<QByteArray> fetchLines(qint64 id, const Offer &offer);
// The lines that request the file at path, with the offer of what the receiver holds of it.
QList<QByteArray> requestLines(const QString &path, const Offer &offer);
// What a receiver offers when it holds nothing of a file: no bytes, of the empty digest.
Offer emptyOffer();
// Whether a line is an offer to the one who waits for it, well formed or not: the offer's word alone or
// followed by a blank (a chat line that the server relays begins with its sender's address).
bool isOfferLine(QByteArrayView line);
// The offer line that follows a request or a fetch; throws when the next line is none.
Offer readOffer(Connection &connection);

// How far a hash of a file's first bytes made for a peer (the receiver's offer, the sender's check of
// it) may go. It ends as soon as gone() says the peer has left, checked between pieces. Shared, it first
// waits for one of the few turns that every peer's hashing in this program takes in turn, no longer
// than the turn wait. A hash that ended early, or never had its turn, holds nothing: no offer, no
// resume, which the protocol always allows.
struct Bound
{
    std::function<bool()> gone;
    bool shared = false;
    // Told how far a hash that lasts more than a moment has got (bytes hashed of total), a few times a
    // second and once at its end, so a face can show it as checking; on the hashing thread.
    std::function<void(qint64 done, qint64 total)> progress;
};
// For a hash made on behalf of connection's peer: it ends once the peer's end of input came or the
// connection was closed here (a drop, a stop). Shared: takes one of the turns.
Bound forPeer(const Connection &connection, bool shared = true);
inline constexpr int DefaultHashTurns = 4;
inline constexpr std::chrono::milliseconds DefaultTurnWait{10000};
// How many shared hashes run at once, and how long one waits for its turn.
void setHashTurns(int turns, std::chrono::milliseconds wait);

// The time a sender may take to hash the first bytes of its file before it answers an offer of them:
// at a pace any disk keeps.
std::chrono::milliseconds hashTime(qint64 bytes);

// One of the shared turns, held while it lives; none (taken() false) when the turn wait passed first
// or bound's peer went while it waited.
class HashTurn
{
public:
    explicit HashTurn(const Bound &bound = {});
    ~HashTurn();
    HashTurn(const HashTurn &) = delete;
    HashTurn &operator=(const HashTurn &) = delete;
    bool taken() const { return m_taken; }

private:
    bool m_taken = false;
};

// Hashes the first length bytes of the file open at fd into digest (which goes on from its state);
// false when the file ended first, a read failed, or bound stopped it.
bool hashPrefix(int fd, qint64 length, Sha256 &digest, const Bound &bound = {});
// The digest of the first length bytes of the file open at fd, into digest (from the empty state): taken
// from the process's HashCache when this very file (its stamp) was hashed that far before, else hashed
// as hashPrefix does and remembered, unless the file changed meanwhile.
bool prefixDigest(int fd, qint64 length, Sha256 &digest, const Bound &bound = {});
// Remembers the state after the first length bytes of the file open at fd, when it is still as stamped.
void rememberDigest(int fd, const std::optional<FileStamp> &stamp, qint64 length, const Sha256 &state);
// Whether the file open at fd begins with the offered bytes (hashing them into digest; reset to the
// empty digest when not, or when bound stopped the hash).
bool beginsWith(int fd, const Offer &offer, Sha256 &digest, const Bound &bound = {});

// Where a sender goes on from for an offer: its OFFSET when the file begins with those bytes, else 0;
// with the digest of the file's bytes before it.
struct Resume
{
    qint64 start = 0;
    Sha256 held;
};
Resume resumeFor(int fd, const Offer &offer, const Bound &bound = {});

} // namespace tolvane::extension
