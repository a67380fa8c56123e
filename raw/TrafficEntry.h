#pragma once

#include "protocol/Traffic.h"
#include "raw/Escapes.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tolvane::raw {

// Bytes that went one way on one stream together: what the traffic view and the text dump show as one
// entry.
struct Entry
{
    quint64 stream = 0;
    QString address; // the peer's, as the logs name it
    traffic::Direction direction = traffic::Direction::In;
    traffic::Origin origin = traffic::Origin::Peer;
    qint64 time = 0; // ms since the epoch of its first bytes
    QByteArray bytes;
};

// "[14:03:02.123] 받음 127.0.0.1 · 12 바이트" / "… 보냄 127.0.0.1 · 5 바이트" / "… 보냄(규칙) …" /
// "… 보냄(중계) …": the entry's head line, as the view and the text dump show it (local time).
QString entryHead(const Entry &entry);

// The entry's bytes as the view and the text dump show them: escaped text (showEscaped) or hex dump lines.
QStringList entryBody(const Entry &entry, bool hex, Encoding encoding);

} // namespace tolvane::raw
