#include "raw/TrafficBatcher.h"

namespace tolvane::raw {

void TrafficBatcher::add(quint64 stream, const QString &address, traffic::Direction direction,
                         traffic::Origin origin, QByteArrayView bytes, qint64 nowMs)
{
    if (bytes.isEmpty())
        return;
    std::unique_lock lock(m_mutex);
    if (m_pending >= MaxPendingBytes && !m_stopped) {
        // The taker is behind: wait for it, so what a fast peer sends waits in its socket, not here.
        ++m_waiting;
        m_room.wait(lock, [this] { return m_pending < MaxPendingBytes || m_stopped; });
        --m_waiting;
    }
    if (m_open && (m_open->stream != stream || m_open->direction != direction || m_open->origin != origin ||
                   paused(nowMs)))
        closeOpen();
    m_pending += bytes.size();
    while (!bytes.isEmpty()) {
        if (!m_open) {
            m_open.emplace();
            m_open->stream = stream;
            m_open->address = address;
            m_open->direction = direction;
            m_open->origin = origin;
            m_open->time = nowMs;
            m_open->bytes.reserve(std::min(MaxEntryBytes, qsizetype(bytes.size())));
        }
        const qsizetype n = std::min(MaxEntryBytes - m_open->bytes.size(), bytes.size());
        m_open->bytes.append(bytes.first(n));
        bytes = bytes.sliced(n);
        m_openLastMs = nowMs;
        if (m_open->bytes.size() == MaxEntryBytes)
            closeOpen();
    }
}

std::vector<Entry> TrafficBatcher::take(qint64 nowMs)
{
    std::vector<Entry> entries;
    {
        std::lock_guard lock(m_mutex);
        if (m_open && paused(nowMs))
            closeOpen();
        entries.reserve(m_closed.size());
        for (Entry &entry : m_closed) {
            m_pending -= entry.bytes.size();
            entries.push_back(std::move(entry));
        }
        m_closed.clear();
    }
    m_room.notify_all();
    return entries;
}

std::vector<Entry> TrafficBatcher::takeAll()
{
    std::vector<Entry> entries;
    {
        std::lock_guard lock(m_mutex);
        closeOpen();
        entries.reserve(m_closed.size());
        for (Entry &entry : m_closed)
            entries.push_back(std::move(entry));
        m_closed.clear();
        m_pending = 0;
    }
    m_room.notify_all();
    return entries;
}

void TrafficBatcher::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_room.notify_all();
}

qsizetype TrafficBatcher::pendingBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_pending;
}

int TrafficBatcher::waitingAdds() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

bool TrafficBatcher::paused(qint64 nowMs) const
{
    // A clock set back ends the entry too: else it could stay open until the clock caught up.
    return nowMs - m_openLastMs >= PauseMs || nowMs < m_openLastMs;
}

void TrafficBatcher::closeOpen()
{
    if (!m_open)
        return;
    m_closed.push_back(std::move(*m_open));
    m_open.reset();
}

} // namespace tolvane::raw
