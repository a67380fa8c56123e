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

// Errors the user may see in the error box.
QString cannotOpen(const QString &path, const QString &reason);
QString tooLargeToSend(const QString &path, qint64 size);
QString lineTooLong(qsizetype bytes);

} // namespace tolvane::logtext
