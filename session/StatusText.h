#pragma once

// The status log's words, for a server or a client: what the Server and Client tabs and `serve` and
// `connect` say of a connection's life.

#include "session/TransferFigures.h"

#include <QString>

namespace tolvane::statustext {

inline QString connected() { return QStringLiteral("연결 되었습니다."); }
inline QString connectError() { return QStringLiteral("연결 에러입니다."); }
inline QString disconnected() { return QStringLiteral("연결을 끊었습니다."); }
inline QString disconnectError() { return QStringLiteral("연결끊기 에러입니다."); }
inline QString peerJoined(const QString &address) { return address + QStringLiteral(" 연결됨"); }
inline QString peerLeft(const QString &address) { return address + QStringLiteral(" 끊김"); }
inline QString peerRefused(const QString &address, const QString &reason)
{
    return address + QStringLiteral(" 연결 거부 - ") + reason;
}
// The operator blocked an address: its peers are dropped and it is refused from then on.
inline QString peerBlocked(const QString &address) { return address + QStringLiteral(" 차단"); }

// Trust in an encrypted server: the user did not trust a server met for the first time, a known server
// showed another certificate than before, the user forgot the one trusted before.
inline QString trustDeclined() { return QStringLiteral("연결을 취소했습니다."); }
inline QString identityChanged() { return QStringLiteral("서버의 신원이 바뀌었습니다."); }
inline QString fingerprintForgotten() { return QStringLiteral("이전 지문을 지웠습니다."); }

// Which protocol an encrypted peer speaks: the one of two Tolvanes (resume, digests, any size) or the
// plain one, so a user knows why nothing resumes with, say, ncat.
inline QString protocolOf(bool extension)
{
    return extension ? QStringLiteral("프로토콜 - Tolvane 확장 (이어받기, SHA-256 확인)")
                     : QStringLiteral("프로토콜 - 기본 (이어받기 없음)");
}
inline QString peerProtocol(const QString &address, bool extension)
{
    return address + QLatin1Char(' ') + protocolOf(extension);
}

// A body transfer's end: "받기 - 3,000,000바이트 · 0.3 s · 9.5 MB/s" (an upload "보내기 - ..."), with
// " (중단)" after it when it was cut short. The server's line begins with the peer's address.
inline QString transferEnded(bool incoming, qint64 bytes, qint64 elapsedMs, bool complete)
{
    return (incoming ? QStringLiteral("받기 - ") : QStringLiteral("보내기 - ")) +
           TransferFigures::summary(bytes, elapsedMs) + (complete ? QString() : QStringLiteral(" (중단)"));
}
inline QString peerTransferEnded(const QString &address, bool incoming, qint64 bytes, qint64 elapsedMs,
                                 bool complete)
{
    return address + QLatin1Char(' ') + transferEnded(incoming, bytes, elapsedMs, complete);
}

// Discovery on the local network: a server announced under its name, and announcing or finding off
// (said once: no daemon, or the daemon's reason).
inline QString announced(const QString &name) { return QStringLiteral("알리기 - ") + name; }
inline QString noDaemon() { return QStringLiteral("Avahi 데몬이 없습니다"); }
inline QString announceOff(const QString &reason) { return QStringLiteral("알리기 꺼짐 - ") + reason; }
inline QString findOff(const QString &reason) { return QStringLiteral("찾기 꺼짐 - ") + reason; }

} // namespace tolvane::statustext
