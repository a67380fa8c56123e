#pragma once

// The transfer log's words, in one place: the server, the client, the window and the command line all
// log a transfer's steps with these lines; and the engines' own errors, which the faces show as they
// come. The status log's words belong to the faces (session/StatusText.h).

#include <QString>

namespace tolvane::logtext {

inline QString sendFile() { return QStringLiteral(":파일 보내기"); }
inline QString fileName(const QString &name) { return QStringLiteral(":파일명 - ") + name; }
QString fileSize(qint64 bytes);
inline QString location(const QString &path) { return QStringLiteral(":파일 위치 - ") + path; }
inline QString received() { return QStringLiteral(":파일 받기 완료!"); }
inline QString sent() { return QStringLiteral(":파일 보내기 완료!"); }
// The transfer goes on from what the receiver held of it already.
QString resumedFrom(qint64 bytes);
// The digest of a file that arrived whole (or was sent), to compare with sha256sum.
inline QString digest(const QString &hex) { return QStringLiteral(":SHA-256 - ") + hex; }
// The bytes that arrived are not the file the sender has: they stay a part.
inline QString digestMismatch(const QString &arrived, const QString &told)
{
    return QStringLiteral(":파일 확인 실패 - SHA-256이 다릅니다 (받은 파일 %1, 보낸 파일 %2)").arg(arrived, told);
}
// A push of 2 GiB or more goes only to peers of the protocol of two Tolvanes: not to this one.
inline QString pushSkipped(const QString &address)
{
    return QStringLiteral(":파일 보내기 안 함 - %1 (2 GiB 이상은 Tolvane끼리만)").arg(address);
}
// A push that did not go to one target, and why.
inline QString pushNotSent(const QString &address, const QString &reason)
{
    return QStringLiteral(":파일 보내기 안 함 - %1 (%2)").arg(address, reason);
}
// A peer of the protocol of two Tolvanes was told of a push and, idle, did not fetch it in time.
inline QString pushNotFetched(const QString &address)
{
    return pushNotSent(address, QStringLiteral("받아 가지 않음"));
}
// The operator's push begins for one target.
inline QString pushTo(const QString &address) { return QStringLiteral(":파일 보내기 - ") + address; }
inline QString requestRefused(const QString &path) { return QStringLiteral(":파일 요청 거부 - ") + path; }
inline QString nameRefused() { return QStringLiteral(":파일 받기 거부 - 허용되지 않는 파일 이름입니다."); }
// An upload larger than the download folder's disk can take, keeping a margin free.
QString noSpace(qint64 size, qint64 available);
// A stop of the server ended the operator's send before every target had it.
inline QString sendStopped() { return QStringLiteral(":보내기 중단 - 서버를 멈췄습니다."); }
// A chat line that, with the sender's address in front, no longer fits in one line of the wire.
inline QString tooLongToRelay(qsizetype bytes)
{
    return QStringLiteral(":전달 안 함 - 줄이 너무 깁니다 (%1바이트).").arg(bytes);
}

// A TLS handshake that did not succeed: why a server refused a peer, what a client's status says.
inline QString tlsFailed() { return QStringLiteral("TLS 연결 실패"); }

// Errors the user may see in the error box.
QString cannotOpen(const QString &path, const QString &reason);
QString tooLargeToSend(const QString &path, qint64 size);
QString lineTooLong(qsizetype bytes);

} // namespace tolvane::logtext
