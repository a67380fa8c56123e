#pragma once

// The transfer log's words for a folder's tree, one line for each item as it ends and one for the tree.

#include "protocol/TextFormat.h"

#include <QString>

namespace tolvane::treetext {

inline QString receiving(const QString &name)
{
    return QStringLiteral(":폴더 받기 - ") + visibleText(name);
}
inline QString sending(const QString &name)
{
    return QStringLiteral(":폴더 보내기 - ") + visibleText(name);
}
inline QString stored(const QString &path, qint64 size)
{
    return QStringLiteral(":폴더 항목 받음 - %1 (%2 바이트)").arg(visibleText(path), sizeText(size));
}
inline QString sent(const QString &path, qint64 size)
{
    return QStringLiteral(":폴더 항목 보냄 - %1 (%2 바이트)").arg(visibleText(path), sizeText(size));
}
// The receiver holds that very file already (same size and SHA-256): nothing of it went.
inline QString skipped(const QString &path)
{
    return QStringLiteral(":폴더 항목 건너뜀 - %1 (이미 같은 파일)").arg(visibleText(path));
}
inline QString folderMade(const QString &path)
{
    return QStringLiteral(":폴더 항목 폴더 - %1").arg(visibleText(path));
}
inline QString refused(const QString &path, const QString &reason)
{
    return QStringLiteral(":폴더 항목 거절 - %1 (%2)").arg(visibleText(path), visibleText(reason));
}
inline QString failed(const QString &path, const QString &reason)
{
    return QStringLiteral(":폴더 항목 실패 - %1 (%2)").arg(visibleText(path), visibleText(reason));
}
inline QString left(const QString &what)
{
    return QStringLiteral(":폴더 항목 안 보냄 - ") + visibleText(what);
}
inline QString receivedAll(qint64 done, qint64 skipped, qint64 failed)
{
    return QStringLiteral(":폴더 받기 완료 - 받음 %1, 건너뜀 %2, 실패 %3").arg(done).arg(skipped).arg(failed);
}
inline QString sentAll(qint64 done, qint64 skipped, qint64 failed)
{
    return QStringLiteral(":폴더 보내기 완료 - 보냄 %1, 건너뜀 %2, 실패 %3")
        .arg(done)
        .arg(skipped)
        .arg(failed);
}
// Past the count a receiver takes of one tree: the rest of it is not taken.
inline QString tooMany(int bound)
{
    return QStringLiteral(":폴더 받기 중단 - 항목이 %1개를 넘습니다").arg(bound);
}
// A folder goes only where both ends speak the protocol of two Tolvanes.
inline QString plainPeer()
{
    return QStringLiteral("폴더는 Tolvane끼리 TLS로만 보낼 수 있습니다");
}
// A sender whose key is not known here is refused.
inline QString senderUnknown()
{
    return QStringLiteral("보낸 쪽의 키를 모릅니다");
}
inline QString senderRefused(const QString &address, const QString &fingerprint)
{
    return QStringLiteral(":받기 거절 - %1 (모르는 키 %2)").arg(address, fingerprint);
}
inline QString senderAsking(const QString &address, const QString &fingerprint)
{
    return QStringLiteral(":받기 확인 - %1 (모르는 키 %2)").arg(address, fingerprint);
}
inline QString senderRemembered(const QString &fingerprint)
{
    return QStringLiteral(":보낸 쪽 키 기억 - ") + fingerprint;
}
inline QString senderDeclined()
{
    return QStringLiteral("받는 쪽이 거절했습니다");
}
inline QString senderNotAnswered()
{
    return QStringLiteral("받는 쪽이 답하지 않았습니다");
}
inline QString refusedBy(const QString &reason)
{
    return QStringLiteral(":보내기 거절됨 - ") + visibleText(reason);
}

} // namespace tolvane::treetext
