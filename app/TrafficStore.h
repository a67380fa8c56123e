#pragma once

#include "protocol/Traffic.h"
#include "raw/TrafficEntry.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <memory>
#include <vector>

namespace tolvane {

// The entries of a traffic view: append-only, on one thread, at the same cost however many it holds, and
// in bounded memory. An entry's bytes go to a spill file in the user's cache folder at once and are read
// back when the view draws or copies it (the file has no name: it goes with the program however it ends);
// memory holds one small record per entry and a few entries' bytes. While the spill file can't be written,
// the latest MaxKeptBytes of bytes stay in memory and older ones are dropped (their entries keep their heads
// and read as droppedBytes()).
class TrafficStore
{
public:
    struct Info
    {
        quint64 stream = 0;
        QString address;
        traffic::Direction direction = traffic::Direction::In;
        traffic::Origin origin = traffic::Origin::Peer;
        qint64 time = 0;
        qint64 size = 0;
        qint64 offset = -1;  // in the spill file; -1 when kept in memory or dropped
        qint32 textRows = 1; // lines of the entry shown as text: one per line break, and the rest
        bool dropped = false;
    };

    static constexpr qsizetype CachedEntries = 16;
    static constexpr qint64 MaxKeptBytes = 64 * 1024 * 1024;
    // What a dropped entry's bytes read as.
    static QByteArray droppedBytes();

    explicit TrafficStore(const QString &folder = QString());
    ~TrafficStore();
    TrafficStore(const TrafficStore &) = delete;
    TrafficStore &operator=(const TrafficStore &) = delete;

    void append(const raw::Entry &entry);
    qsizetype count() const { return qsizetype(m_infos.size()); }
    const Info &info(qsizetype index) const { return m_infos[size_t(index)]; }
    QByteArray bytes(qsizetype index) const;
    raw::Entry entry(qsizetype index) const;
    void clear();

    // Rows of an entry in a view: its head, then its body as hex dump lines or text lines.
    static qint64 hexRows(qint64 size) { return (size + 15) / 16; }
    qint64 rows(qsizetype index, bool hex) const;

    // Bytes held in memory: the records, kept bytes and the cache (not the spill file).
    qint64 memoryBytes() const;
    bool hasSpillFile() const { return m_fd >= 0; }

private:
    bool openSpill();
    void dropOldestKept();

    QString m_folder;
    int m_fd = -1; // the spill file, unlinked as soon as it is made: nothing is left behind by a crash
    bool m_spillFailed = false;
    qint64 m_spillSize = 0;
    std::vector<Info> m_infos;
    // Bytes of entries kept in memory (no spill file), by entry index; the oldest first.
    std::deque<std::pair<qsizetype, QByteArray>> m_kept;
    qint64 m_keptBytes = 0;
    mutable std::vector<std::pair<qsizetype, QByteArray>> m_cache; // least recently used first
};

} // namespace tolvane
