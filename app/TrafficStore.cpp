#include "app/TrafficStore.h"

#include "app/LineStore.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace tolvane {

QByteArray TrafficStore::droppedBytes()
{
    return QByteArrayLiteral("(memory full: these bytes were not kept)");
}

TrafficStore::TrafficStore(const QString &folder)
    : m_folder(folder.isEmpty() ? LineStore::defaultFolder() : folder)
{
}

TrafficStore::~TrafficStore()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool TrafficStore::openSpill()
{
    if (m_fd >= 0)
        return true;
    if (m_spillFailed)
        return false;
    QDir().mkpath(m_folder);
    QByteArray name = QFile::encodeName(QDir(m_folder).filePath(QStringLiteral("traffic-XXXXXX")));
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        m_spillFailed = true;
        return false;
    }
    ::unlink(name.constData());
    m_fd = fd;
    return true;
}

void TrafficStore::append(const raw::Entry &entry)
{
    Info info;
    info.stream = entry.stream;
    info.address = entry.address;
    info.direction = entry.direction;
    info.origin = entry.origin;
    info.time = entry.time;
    info.size = entry.bytes.size();
    // A line ends after each line break; what follows the last one is a line too.
    const qsizetype breaks = entry.bytes.count('\n');
    info.textRows = qint32(qMax<qsizetype>(1, breaks + (entry.bytes.endsWith('\n') ? 0 : 1)));
    const qsizetype index = count();
    bool written = false;
    if (openSpill()) {
        qint64 done = 0;
        while (done < info.size) {
            const ssize_t n = ::pwrite(m_fd, entry.bytes.constData() + done, size_t(info.size - done),
                                       off_t(m_spillSize + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        if (done == info.size) {
            info.offset = m_spillSize;
            m_spillSize += info.size;
            written = true;
        }
    }
    if (!written) {
        m_kept.emplace_back(index, entry.bytes);
        m_keptBytes += info.size;
    }
    m_infos.push_back(std::move(info));
    while (m_keptBytes > MaxKeptBytes && m_kept.size() > 1)
        dropOldestKept();
}

void TrafficStore::dropOldestKept()
{
    auto &[index, bytes] = m_kept.front();
    m_infos[size_t(index)].dropped = true;
    m_keptBytes -= bytes.size();
    m_kept.pop_front();
}

QByteArray TrafficStore::bytes(qsizetype index) const
{
    const Info &i = info(index);
    if (i.dropped)
        return droppedBytes();
    if (i.offset < 0) {
        const auto kept = std::lower_bound(m_kept.begin(), m_kept.end(), index,
                                           [](const auto &item, qsizetype at) { return item.first < at; });
        return kept != m_kept.end() && kept->first == index ? kept->second : droppedBytes();
    }
    const auto cached =
        std::find_if(m_cache.begin(), m_cache.end(), [&](const auto &c) { return c.first == index; });
    if (cached != m_cache.end()) {
        std::rotate(cached, cached + 1, m_cache.end());
        return m_cache.back().second;
    }
    QByteArray bytes(i.size, Qt::Uninitialized);
    qint64 done = 0;
    while (done < i.size) {
        const ssize_t n = ::pread(m_fd, bytes.data() + done, size_t(i.size - done), off_t(i.offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return droppedBytes();
        done += n;
    }
    if (qsizetype(m_cache.size()) >= CachedEntries)
        m_cache.erase(m_cache.begin());
    m_cache.emplace_back(index, bytes);
    return bytes;
}

raw::Entry TrafficStore::entry(qsizetype index) const
{
    const Info &i = info(index);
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
    m_infos.clear();
    m_kept.clear();
    m_keptBytes = 0;
    m_cache.clear();
    if (m_fd >= 0 && ::ftruncate(m_fd, 0) == 0)
        m_spillSize = 0;
}

qint64 TrafficStore::rows(qsizetype index, bool hex) const
{
    const Info &i = info(index);
    return 1 + (hex ? qMax<qint64>(1, hexRows(i.size)) : i.textRows);
}

qint64 TrafficStore::memoryBytes() const
{
    qint64 total = qint64(m_infos.capacity() * sizeof(Info)) + m_keptBytes;
    for (const auto &c : m_cache)
        total += c.second.size();
    return total;
}

} // namespace tolvane
