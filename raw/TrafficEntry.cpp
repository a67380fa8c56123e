#include "raw/TrafficEntry.h"

#include <QDateTime>

namespace tolvane::raw {

QString entryHead(const Entry &entry)
{
    QString way;
    if (entry.direction == traffic::Direction::In)
        way = QStringLiteral("받음");
    else if (entry.origin == traffic::Origin::Rule)
        way = QStringLiteral("보냄(규칙)");
    else if (entry.origin == traffic::Origin::Relayed)
        way = QStringLiteral("보냄(중계)");
    else
        way = QStringLiteral("보냄");
    const QString time = QDateTime::fromMSecsSinceEpoch(entry.time).toString(QStringLiteral("HH:mm:ss.zzz"));
    return QStringLiteral("[%1] %2 %3 · %4 바이트")
        .arg(time, way, entry.address, QString::number(entry.bytes.size()));
}

QStringList entryBody(const Entry &entry, bool hex, Encoding encoding)
{
    if (entry.bytes.isEmpty())
        return QStringList();
    if (hex)
        return hexDumpLines(entry.bytes);
    const QString text = showEscaped(entry.bytes, encoding, true);
    QStringList lines = text.split(QLatin1Char('\n'));
    // A text that ends in a line break has no line after it.
    if (lines.size() > 1 && lines.back().isEmpty())
        lines.pop_back();
    return lines;
}

} // namespace tolvane::raw
