#pragma once

// The words for a wait on a peer that passed its limit, and for an answer that came unreadable: each
// says what did not come. The client's engine and its TLS layer fail with them, and the faces show
// them as they come.

#include "protocol/TextFormat.h"

#include <QString>

#include <chrono>

namespace tolvane::waittext {

inline QString seconds(std::chrono::milliseconds limit)
{
    const auto whole = std::chrono::ceil<std::chrono::seconds>(limit).count();
    return QString::number(qint64(whole)) + QStringLiteral("초");
}

inline QString connectTimedOut(std::chrono::milliseconds limit)
{
    return QStringLiteral("시간 초과 - %1 안에 서버와 연결되지 않았습니다.").arg(seconds(limit));
}
inline QString handshakeTimedOut(std::chrono::milliseconds limit)
{
    return QStringLiteral("시간 초과 - %1 안에 TLS 핸드셰이크가 끝나지 않았습니다.").arg(seconds(limit));
}
// A write that could hand the socket nothing more: the server takes no more bytes.
inline QString writeTimedOut(std::chrono::milliseconds limit)
{
    return QStringLiteral("시간 초과 - 서버가 %1 동안 받지 않았습니다.").arg(seconds(limit));
}
// A read of a message under way (the rest of a line, a file's body) that got nothing more.
inline QString readTimedOut(std::chrono::milliseconds limit)
{
    return QStringLiteral("시간 초과 - 서버에서 %1 동안 아무것도 오지 않았습니다.").arg(seconds(limit));
}
// Between two Tolvanes: the server's offer for an upload (":이어받기 OFFSET DIGEST").
inline QString offerTimedOut(std::chrono::milliseconds limit)
{
    return QStringLiteral("시간 초과 - %1 안에 서버의 이어받기 제안이 오지 않았습니다.").arg(seconds(limit));
}
inline QString notAnOffer(const QString &line)
{
    // The server's line, shown as what it is.
    return QStringLiteral("이어받기 제안이 아닙니다 - ") + visibleLine(line);
}

} // namespace tolvane::waittext
