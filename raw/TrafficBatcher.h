#pragma once

#include "protocol/Traffic.h"
#include "raw/TrafficEntry.h"

#include <QByteArrayView>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvane::raw {

// Groups the bytes of raw connections into entries: bytes of one stream, direction and origin join its
// open entry until PauseMs pass without more, or it holds MaxEntryBytes. Thread-safe: add from engine
// threads, take from the view's timer or the command's. Bounded: past MaxPendingBytes of entries
// not yet taken, add waits (the connection's reading waits, the peer is slowed by TCP) until the taker
// catches up or stop() is called; it never drops bytes.
//
// One entry is open at a time: bytes of another stream, direction or origin close it, so the entries
// are in the order their bytes came. Never call add from the thread that takes: it may wait for it.
class TrafficBatcher
{
public:
    static constexpr qint64 PauseMs = 50;
    static constexpr qsizetype MaxEntryBytes = 64 * 1024;
    static constexpr qsizetype MaxPendingBytes = 32 * 1024 * 1024;

    void add(quint64 stream, const QString &address, traffic::Direction direction, traffic::Origin origin,
             QByteArrayView bytes, qint64 nowMs);
    // The entries closed by now (full, paused, or followed by another stream's), in order.
    std::vector<Entry> take(qint64 nowMs);
    // Every entry, open ones too (a stop, the end of a command).
    std::vector<Entry> takeAll();
    // Ends every wait of add (for a stop); add then drops nothing but no longer waits.
    void stop();

    // Bytes of the entries not yet taken, open one included.
    qsizetype pendingBytes() const;
    // How many calls of add wait for room right now.
    int waitingAdds() const;

private:
    bool paused(qint64 nowMs) const;
    void closeOpen();

    // This mutex synchronizes every member below.
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    std::deque<Entry> m_closed;
    std::optional<Entry> m_open;
    qint64 m_openLastMs = 0;
    qsizetype m_pending = 0;
    int m_waiting = 0;
    bool m_stopped = false;
};

} // namespace tolvane::raw
