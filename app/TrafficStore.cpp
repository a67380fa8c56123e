#include "app/TrafficStore.h"

#include "app/LineStore.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace tolvane {

namespace {

bool writeAll(int fd, const char *data, qint64 size, qint64 at)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(size - done), off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool readAll(int fd, char *data, qint64 size, qint64 at)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size_t(size - done), off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Takes item to the end of a least-recently-used list, or adds it, dropping the oldest past limit.
template <typename T>
const T &remember(std::vector<std::pair<qsizetype, T>> &cache, qsizetype key, T value, qsizetype limit)
{
    if (qsizetype(cache.size()) >= limit)
        cache.erase(cache.begin());
    cache.emplace_back(key, std::move(value));
    return cache.back().second;
}

template <typename T> const T *recall(std::vector<std::pair<qsizetype, T>> &cache, qsizetype key)
{
    const auto it = std::find_if(cache.begin(), cache.end(), [&](const auto &c) { return c.first == key; });
    if (it == cache.end())
        return nullptr;
    std::rotate(it, it + 1, cache.end());
    return &cache.back().second;
}

} // namespace

QByteArray TrafficStore::droppedBytes()
{
    return QStringLiteral("(메모리가 모자라 이 바이트는 남기지 못했습니다)").toUtf8();
}

TrafficStore::TrafficStore(const QString &folder)
    : m_folder(folder.isEmpty() ? LineStore::defaultFolder() : folder)
{
    m_open.reserve(RecordsPerPage);
}

TrafficStore::~TrafficStore()
{
    for (int fd : {m_fd, m_recordFd})
        if (fd >= 0)
            ::close(fd);
}

bool TrafficStore::openSpill(int &fd, const char *name)
{
    if (fd >= 0)
        return true;
    QDir().mkpath(m_folder);
    QByteArray path =
        QFile::encodeName(QDir(m_folder).filePath(QLatin1String(name) + QStringLiteral("-XXXXXX")));
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    ::unlink(path.constData());
    return true;
}

quint32 TrafficStore::addressId(const QString &address)
{
    const auto it = m_addressIds.constFind(address);
    if (it != m_addressIds.constEnd())
        return it.value();
    const auto id = quint32(m_addresses.size());
    m_addresses << address;
    m_addressIds.insert(address, id);
    return id;
}

qint64 TrafficStore::rowsOf(const Record &record, bool hex)
{
    return 1 + (hex ? std::max<qint64>(1, hexRows(record.size)) : record.textRows);
}

void TrafficStore::append(const raw::Entry &entry)
{
    Record r{};
    r.stream = entry.stream;
    r.time = entry.time;
    r.offset = -1;
    r.size = entry.bytes.size();
    // A line ends after each line break; what follows the last one is a line too.
    const qsizetype breaks = entry.bytes.count('\n');
    r.textRows = qint32(std::min<qsizetype>(
        INT32_MAX, std::max<qsizetype>(1, breaks + (entry.bytes.endsWith('\n') ? 0 : 1))));
    r.address = addressId(entry.address);
    r.direction = quint8(entry.direction);
    r.origin = quint8(entry.origin);
    if (!m_spillFailed && openSpill(m_fd, "traffic")) {
        if (writeAll(m_fd, entry.bytes.constData(), r.size, m_spillSize)) {
            r.offset = m_spillSize;
            m_spillSize += r.size;
        }
    } else {
        m_spillFailed = true;
    }
    if (r.offset < 0) {
        m_kept.emplace_back(m_count, entry.bytes);
        m_keptBytes += r.size;
        while (m_keptBytes > MaxKeptBytes && m_kept.size() > 1)
            dropOldestKept();
    }
    m_open.push_back(r);
    ++m_count;
    m_rows[0] += rowsOf(r, false);
    m_rows[1] += rowsOf(r, true);
    if (qsizetype(m_open.size()) == RecordsPerPage)
        endPage();
}

void TrafficStore::endPage()
{
    PageRef ref;
    ref.rowsBefore[0] = m_openRowsBefore[0];
    ref.rowsBefore[1] = m_openRowsBefore[1];
    const qint64 bytes = qint64(m_open.size() * sizeof(Record));
    if (!m_recordsFailed && openSpill(m_recordFd, "traffic-records") &&
        writeAll(m_recordFd, reinterpret_cast<const char *>(m_open.data()), bytes, m_recordFileSize)) {
        ref.offset = m_recordFileSize;
        m_recordFileSize += bytes;
    } else {
        // Kept in memory then: records are small beside the bytes they describe.
        m_recordsFailed = true;
        ref.kept = std::make_shared<const std::vector<Record>>(m_open);
    }
    m_pages.push_back(std::move(ref));
    m_open.clear();
    m_openRowsBefore[0] = m_rows[0];
    m_openRowsBefore[1] = m_rows[1];
}

void TrafficStore::dropOldestKept()
{
    m_keptBytes -= m_kept.front().second.size();
    m_kept.pop_front();
}

std::shared_ptr<const std::vector<TrafficStore::Record>> TrafficStore::page(qsizetype pageIndex) const
{
    const PageRef &ref = m_pages[size_t(pageIndex)];
    if (ref.kept)
        return ref.kept;
    if (const auto *cached = recall(m_pageCache, pageIndex))
        return *cached;
    auto records = std::make_shared<std::vector<Record>>(size_t(RecordsPerPage));
    if (!readAll(m_recordFd, reinterpret_cast<char *>(records->data()),
                 qint64(RecordsPerPage * sizeof(Record)), ref.offset)) {
        // Unreadable: entries of no bytes, so the layout still adds up.
        for (Record &r : *records)
            r = Record{0, 0, -2, 0, 1, 0, 0, 0};
    }
    return remember<std::shared_ptr<const std::vector<Record>>>(m_pageCache, pageIndex, std::move(records),
                                                                CachedPages);
}

const TrafficStore::Record &TrafficStore::record(qsizetype index) const
{
    const qsizetype pageIndex = index / RecordsPerPage;
    if (pageIndex == qsizetype(m_pages.size()))
        return m_open[size_t(index % RecordsPerPage)];
    // The page stays in the cache while the caller uses the record: at most CachedPages others come first.
    return (*page(pageIndex))[size_t(index % RecordsPerPage)];
}

TrafficStore::Info TrafficStore::info(qsizetype index) const
{
    const Record r = record(index);
    Info i;
    i.stream = r.stream;
    i.address = m_addresses.value(qsizetype(r.address));
    i.direction = traffic::Direction(r.direction);
    i.origin = traffic::Origin(r.origin);
    i.time = r.time;
    i.size = r.size;
    i.textRows = r.textRows;
    i.dropped = r.offset < 0 && bytes(index) == droppedBytes();
    return i;
}

QByteArray TrafficStore::bytes(qsizetype index) const
{
    const Record r = record(index);
    if (r.offset < 0) {
        const auto kept = std::lower_bound(m_kept.begin(), m_kept.end(), index,
                                           [](const auto &item, qsizetype at) { return item.first < at; });
        return kept != m_kept.end() && kept->first == index ? kept->second : droppedBytes();
    }
    if (const QByteArray *cached = recall(m_cache, index))
        return *cached;
    QByteArray bytes(r.size, Qt::Uninitialized);
    if (!readAll(m_fd, bytes.data(), r.size, r.offset))
        return droppedBytes();
    return remember(m_cache, index, bytes, CachedEntries);
}

raw::Entry TrafficStore::entry(qsizetype index) const
{
    const Info i = info(index);
    raw::Entry e;
    e.stream = i.stream;
    e.address = i.address;
    e.direction = i.direction;
    e.origin = i.origin;
    e.time = i.time;
    e.bytes = bytes(index);
    return e;
}

void TrafficStore::clear()
{
    m_count = 0;
    m_rows[0] = m_rows[1] = 0;
    m_open.clear();
    m_openRowsBefore[0] = m_openRowsBefore[1] = 0;
    m_pages.clear();
    m_kept.clear();
    m_keptBytes = 0;
    m_cache.clear();
    m_pageCache.clear();
    if (m_fd >= 0 && ::ftruncate(m_fd, 0) == 0)
        m_spillSize = 0;
    if (m_recordFd >= 0 && ::ftruncate(m_recordFd, 0) == 0)
        m_recordFileSize = 0;
}

qint64 TrafficStore::rows(qsizetype index, bool hex) const
{
    return rowsOf(record(index), hex);
}

qint64 TrafficStore::firstRow(qsizetype index, bool hex) const
{
    const qsizetype pageIndex = index / RecordsPerPage;
    const bool open = pageIndex == qsizetype(m_pages.size());
    qint64 row = open ? m_openRowsBefore[hex ? 1 : 0] : m_pages[size_t(pageIndex)].rowsBefore[hex ? 1 : 0];
    const std::shared_ptr<const std::vector<Record>> full = open ? nullptr : page(pageIndex);
    const std::vector<Record> &records = open ? m_open : *full;
    for (qsizetype i = pageIndex * RecordsPerPage; i < index; ++i)
        row += rowsOf(records[size_t(i % RecordsPerPage)], hex);
    return row;
}

std::pair<qsizetype, qint64> TrafficStore::locate(qint64 row, bool hex) const
{
    const int form = hex ? 1 : 0;
    if (row < 0 || row >= m_rows[form])
        return {-1, 0};
    // The last page that begins at or before row: a full one, or the one being filled.
    qsizetype pageIndex = qsizetype(m_pages.size());
    qint64 before = m_openRowsBefore[form];
    if (row < before) {
        const auto it =
            std::upper_bound(m_pages.begin(), m_pages.end(), row,
                             [form](qint64 r, const PageRef &p) { return r < p.rowsBefore[form]; });
        pageIndex = qsizetype(it - m_pages.begin()) - 1;
        before = m_pages[size_t(pageIndex)].rowsBefore[form];
    }
    const bool open = pageIndex == qsizetype(m_pages.size());
    const std::shared_ptr<const std::vector<Record>> full = open ? nullptr : page(pageIndex);
    const std::vector<Record> &records = open ? m_open : *full;
    for (size_t i = 0; i < records.size(); ++i) {
        const qint64 rows = rowsOf(records[i], hex);
        if (row < before + rows)
            return {pageIndex * RecordsPerPage + qsizetype(i), row - before};
        before += rows;
    }
    return {-1, 0};
}

qint64 TrafficStore::memoryBytes() const
{
    qint64 total = qint64(m_open.capacity() * sizeof(Record)) + qint64(m_pages.capacity() * sizeof(PageRef)) +
                   m_keptBytes;
    for (const PageRef &p : m_pages)
        if (p.kept)
            total += qint64(p.kept->size() * sizeof(Record));
    total += qint64(m_pageCache.size()) * RecordsPerPage * qint64(sizeof(Record));
    for (const auto &c : m_cache)
        total += c.second.size();
    for (const QString &a : m_addresses)
        total += a.size() * 2 + 32;
    return total;
}

} // namespace tolvane
