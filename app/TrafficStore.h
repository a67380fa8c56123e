#pragma once

#include "protocol/Traffic.h"
#include "raw/TrafficEntry.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <vector>

namespace tolvane {

// The entries of a traffic view: append-only, on one thread, at the same cost however many it holds, and
// in bounded memory. An entry's bytes go to a spill file in the user's cache folder at once, and its
// record (who, which way, when, how many bytes and rows) goes there too a page of records at a time;
// both are read back when the view draws or copies them (the files have no name: they go with the
// program however it ends). Memory holds the page of records being filled, a few pages and entries'
// bytes read back, a small index entry per page and the addresses seen.
//
// The store also lays the entries out in rows, in both forms at once (a head row, then hex dump lines
// or text lines), so a view switches between them without going over the entries.
//
// While the spill file can't be written, the latest MaxKeptBytes of bytes stay in memory and older ones
// are dropped (their entries keep their heads and read as droppedBytes()).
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
        qint32 textRows = 1; // lines of the entry shown as text: one per line break, and the rest
        bool dropped = false;
    };

    static constexpr qsizetype RecordsPerPage = 4096;
    static constexpr qsizetype CachedPages = 8;
    static constexpr qsizetype CachedEntries = 16;
    static constexpr qint64 MaxKeptBytes = 64 * 1024 * 1024;
    // What a dropped entry's bytes read as.
    static QByteArray droppedBytes();

    explicit TrafficStore(const QString &folder = QString());
    ~TrafficStore();
    TrafficStore(const TrafficStore &) = delete;
    TrafficStore &operator=(const TrafficStore &) = delete;

    void append(const raw::Entry &entry);
    qsizetype count() const { return m_count; }
    Info info(qsizetype index) const;
    QByteArray bytes(qsizetype index) const;
    raw::Entry entry(qsizetype index) const;
    void clear();

    // Rows of an entry: its head, then its body as hex dump lines or text lines.
    static qint64 hexRows(qint64 size) { return (size + 15) / 16; }
    qint64 rows(qsizetype index, bool hex) const;
    qint64 totalRows(bool hex) const { return m_rows[hex ? 1 : 0]; }
    qint64 firstRow(qsizetype index, bool hex) const;
    // The entry that holds row, and the row's place in it (0: its head); {-1, 0} past the end.
    std::pair<qsizetype, qint64> locate(qint64 row, bool hex) const;

    // Bytes held in memory: records, index, kept bytes and the caches (not the spill files).
    qint64 memoryBytes() const;
    bool hasSpillFile() const { return m_fd >= 0; }

private:
    // An entry as the record file keeps it.
    struct Record
    {
        quint64 stream;
        qint64 time;
        qint64 offset; // of its bytes in the spill file; -1 when kept in memory
        qint64 size;
        qint32 textRows;
        quint32 address; // in m_addresses
        quint8 direction;
        quint8 origin;
    };
    // A full page of records: where it is, and the rows before its first entry in either form.
    struct PageRef
    {
        qint64 offset = -1; // in the record file; -1 when kept in memory
        std::shared_ptr<const std::vector<Record>> kept;
        qint64 rowsBefore[2] = {0, 0};
    };

    static qint64 rowsOf(const Record &record, bool hex);
    const Record &record(qsizetype index) const;
    std::shared_ptr<const std::vector<Record>> page(qsizetype pageIndex) const;
    bool openSpill(int &fd, const char *name);
    void endPage();
    void dropOldestKept();
    quint32 addressId(const QString &address);

    QString m_folder;
    int m_fd = -1;       // entries' bytes
    int m_recordFd = -1; // full pages of records
    bool m_spillFailed = false;
    bool m_recordsFailed = false;
    qint64 m_spillSize = 0;
    qint64 m_recordFileSize = 0;
    qsizetype m_count = 0;
    qint64 m_rows[2] = {0, 0};
    std::vector<Record> m_open; // the page being filled
    qint64 m_openRowsBefore[2] = {0, 0};
    std::vector<PageRef> m_pages;
    QStringList m_addresses;
    QHash<QString, quint32> m_addressIds;
    // Bytes of entries kept in memory (no spill file), by entry index; the oldest first.
    std::deque<std::pair<qsizetype, QByteArray>> m_kept;
    qint64 m_keptBytes = 0;
    // Recently used pages and entries' bytes; the least recently used first.
    mutable std::vector<std::pair<qsizetype, std::shared_ptr<const std::vector<Record>>>> m_pageCache;
    mutable std::vector<std::pair<qsizetype, QByteArray>> m_cache;
};

} // namespace tolvane
