/*
 * Builds the log lines and error texts that need a value formatted or filled in, with byte counts
 * put through sizeText.
 */
#include "protocol/LogText.h"

#include "protocol/TextFormat.h"
#include "protocol/WireText.h"

namespace tolvane::logtext {

QString fileSize(qint64 bytes)
{
    return QStringLiteral(":파일 크기 - ") + sizeText(bytes) + QStringLiteral("바이트");
}

QString noSpace(qint64 size, qint64 available)
{
    // A negative available is shown as 0.
    return QStringLiteral(":파일 받기 거부 - 공간이 부족합니다 (%1바이트, 남은 공간 %2바이트).")
        .arg(sizeText(size), sizeText(qMax<qint64>(available, 0)));
}

QString cannotOpen(const QString &path, const QString &reason)
{
    // Both values go into one arg call: with two calls, a path that itself holds "%2" would take
    // the reason in its middle.
    return QStringLiteral("Cannot open file \"%1\". %2").arg(path, reason);
}

QString tooLargeToSend(const QString &path, qint64 size)
{
    // The limit is spelled out in the text, so it does not follow a changed constant.
    return QStringLiteral("File too large to send: \"%1\" has %2 bytes; a file must be smaller than 2 GiB "
                          "(2,147,483,648 bytes).")
        .arg(path, sizeText(size));
}

QString lineTooLong(qsizetype bytes)
{
    return QStringLiteral("Line too long to send: %1 bytes; a line holds at most %2 bytes.")
        .arg(sizeText(bytes), sizeText(wire::MaxLineBytes));
}

QString resumedFrom(qint64 bytes)
{
    return QStringLiteral(":이어서 - ") + sizeText(bytes) + QStringLiteral("바이트부터");
}

} // namespace tolvane::logtext
