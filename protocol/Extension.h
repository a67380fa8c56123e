#pragma once

// The protocol two Tolvanes speak once both have said so (TLS application-layer protocol negotiation,
// AlpnName): the same lines as everywhere, with transfers that resume and prove they arrived whole.
// Nobody else ever sees these lines: a peer that names no such protocol, and every plain connection,
// gets the protocol of wire/WireText.h, byte for byte.
//
//   upload (client -> server)    ":파일 보내기"  name  N                  sizes up to 2^63-1
//            (server -> client)  ":이어받기 OFFSET DIGEST"                  what its part file holds
//            (client -> server)  START  <bytes START..N>  DIGEST           START: 0 or OFFSET
//   request (client -> server)   ":파일 받기"  path  ":이어받기 OFFSET DIGEST"
//   push    (server -> client)   ":파일 알림"  ID  name  N                  a file to fetch
//   fetch   (client -> server)   ":파일 알림 받기"  ID  ":이어받기 OFFSET DIGEST"
//   delivery (server -> client)  ":파일 받기"  name  N  START  <bytes START..N>  DIGEST
//
// OFFSET: how many bytes of the file the receiver holds already (its name + ".part"), DIGEST after it:
// their SHA-256; START: where the sender goes on from, OFFSET when its own file begins with those very
// bytes, else 0 (and the part is started again). The last DIGEST is the SHA-256 of the whole file; the
// receiver gives the file its name only when the bytes it holds have that digest. Digests are 64
// lower-case hex digits, as sha256sum prints them.

#include "protocol/Sha256.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <limits>
#include <optional>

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
// The start a sender gives for an offer: OFFSET or 0; -1 when the line says anything else.
qint64 parseStart(QByteArrayView line, const Offer &offer);
bool isDigest(QByteArrayView line);
// A push's number: a decimal from 1 to 2^63-1, or -1.
qint64 parseId(QByteArrayView line);

// The offer a receiver makes for a body of size bytes from its part file at path: what the file holds
// (when no longer than size), with digest going on from those bytes. Nothing held: offset 0.
Offer offerFrom(const QString &path, qint64 size, Sha256 &digest);
// Whether the file open at fd begins with the offered bytes (hashing them into digest; reset to the
// empty digest when not).
bool beginsWith(int fd, const Offer &offer, Sha256 &digest);

// Where a sender goes on from for an offer: its OFFSET when the file begins with those bytes, else 0;
// with the digest of the file's bytes before it.
struct Resume
{
    qint64 start = 0;
    Sha256 held;
};
Resume resumeFor(int fd, const Offer &offer);

} // namespace tolvane::extension
