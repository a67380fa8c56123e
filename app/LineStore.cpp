#include "app/LineStore.h"

#include "protocol/TextFormat.h"
#include "protocol/WireText.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane {

namespace {

constexpr qsizetype HeaderBytes = 12; // time (8) and length (4)

// Characters that would break a line or move the cursor; they show as their pictures.
bool isControl(char16_t c)
{
    return (c < 0x20 && c != u'\t') || c == 0x7F;
}

// Whether CP949 bytes hold a control character: in CP949 a byte below 0x80 is always a character of
// its own. Eight bytes at a time: a word without a byte below 0x20 and without 0x7F holds none (a tab
// sends the word to the byte-by-byte look).
bool hasControl(QByteArrayView bytes)
{
    constexpr quint64 Ones = 0x0101010101010101ULL;
    constexpr quint64 Highs = 0x8080808080808080ULL;
    const char *at = bytes.constData();
    const char *const end = at + bytes.size();
    for (quint64 word; end - at >= 8; at += 8) {
        std::memcpy(&word, at, 8);
        const quint64 below20 = (word - 0x20 * Ones) & ~word & Highs;
        const quint64 del = ((word ^ (0x7F * Ones)) - Ones) & ~(word ^ (0x7F * Ones)) & Highs;
        if (below20 | del)
            break;
    }
    return std::any_of(at, end, [](char c) { return isControl(char16_t(uchar(c))); });
}

bool writeAll(int fd, const char *data, qsizetype size, qint64 offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(size), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

bool readAll(int fd, char *data, qsizetype size, qint64 offset)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size_t(size), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

// Spill folders of the stores alive now. They go with their stores; should a store still be held at
// exit (by a thread that was never stopped, say), or the program be ended by a signal, they go then:
// the lines are for this run alone. The table is fixed and its paths ready-made, so a signal handler
// can walk it and only unlink and remove.
class LiveFolders
{
public:
    static LiveFolders &instance()
    {
        static LiveFolders *folders = [] {
            std::atexit([] { LiveFolders::instance().removeAll(); });
            auto *made = new LiveFolders; // never destroyed, so the exit handler can use it
            s_made.store(made);
            return made;
        }();
        return *folders;
    }
    // The table once some store has made it, else nothing; for a signal handler, which must not make it.
    static LiveFolders *made() { return s_made.load(); }

    // The slot that holds folder, or -1 when the table is full or the path too long (the folder then
    // goes only with its store).
    int add(const QByteArray &folder)
    {
        if (folder.size() + 1 > qsizetype(sizeof(Slot::folder)))
            return -1;
        for (int i = 0; i < Slots; ++i) {
            int expected = Free;
            if (m_slots[i].state.compare_exchange_strong(expected, Filling)) {
                std::memcpy(m_slots[i].folder, folder.constData(), size_t(folder.size()) + 1);
                m_slots[i].state.store(Ready);
                return i;
            }
        }
        return -1;
    }
    void remove(int slot, const QByteArray &folder)
    {
        removeFolder(folder.constData());
        if (slot >= 0)
            m_slots[slot].state.store(Free);
    }
    // Async-signal-safe.
    void removeAll()
    {
        for (Slot &slot : m_slots)
            if (slot.state.load() == Ready)
                removeFolder(slot.folder);
    }

    // Removes a spill folder and the files in it. Async-signal-safe.
    static void removeFolder(const char *folder)
    {
        for (const char *name : {"lines", "lock"}) {
            char path[sizeof(Slot::folder) + 8];
            size_t n = 0;
            for (const char *c = folder; *c && n < sizeof(path) - 8; ++c)
                path[n++] = *c;
            path[n++] = '/';
            for (const char *c = name; *c; ++c)
                path[n++] = *c;
            path[n] = '\0';
            ::unlink(path);
        }
        ::rmdir(folder);
    }

private:
    enum State { Free, Filling, Ready };
    struct Slot
    {
        std::atomic<int> state{Free};
        char folder[1024];
    };
    static constexpr int Slots = 64;
    Slot m_slots[Slots];
    static inline std::atomic<LiveFolders *> s_made{nullptr};
};

} // namespace

LineStore::LineStore(const QString &folder) : m_folder(folder.isEmpty() ? defaultFolder() : folder)
{
    m_open.data.reserve(PageBytes);
}

LineStore::~LineStore()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        const QString folder = QFileInfo(m_spillPath).absolutePath();
        LiveFolders::instance().remove(m_liveSlot, QFile::encodeName(folder));
    }
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

void LineStore::removeSpillFilesNow()
{
    if (LiveFolders *folders = LiveFolders::made())
        folders->removeAll();
}

int LineStore::removeOrphans(const QString &folder)
{
    int removed = 0;
    const QDir dir(folder);
    const QDateTime settled = QDateTime::currentDateTimeUtc().addSecs(-OrphanAgeSeconds);
    for (const QFileInfo &entry : dir.entryInfoList({QStringLiteral("tolvane-log-*")},
                                                    QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        // A folder just made may not hold its lock yet.
        if (entry.lastModified().toUTC() > settled)
            continue;
        const QByteArray path = QFile::encodeName(entry.absoluteFilePath());
        const int lock = ::open((path + "/lock").constData(), O_RDWR | O_CLOEXEC);
        // Its owner holds the lock as long as it runs; nobody holds it once the owner is gone.
        const bool owned = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0;
        if (!owned) {
            LiveFolders::removeFolder(path.constData());
            removed += QFileInfo::exists(entry.absoluteFilePath()) ? 0 : 1;
        }
        if (lock >= 0)
            ::close(lock);
    }
    return removed;
}

QString LineStore::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

void LineStore::append(const QString &text)
{
    // Most lines hold no control character; those need no copy.
    const bool plain = std::none_of(text.begin(), text.end(), [](QChar c) { return isControl(c.unicode()); });
    const QByteArray bytes = (plain ? text : visibleLine(text)).toUtf8();
    const qint64 time = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard<std::mutex> lock(m_mutex);
    beginRecord(time, bytes.size());
    m_open.data.append(bytes);
    endRecord();
    linesAdded(1);
}

void LineStore::appendWire(const QByteArray &prefix, const std::vector<QByteArrayView> &lines)
{
    if (lines.empty())
        return;
    const bool plainPrefix = !hasControl(prefix);
    const qint64 time = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const QByteArrayView line : lines) {
        if (!plainPrefix || hasControl(line)) {
            const QByteArray bytes = visibleLine(wire::decode(prefix + line.toByteArray())).toUtf8();
            beginRecord(time, bytes.size());
            m_open.data.append(bytes);
        } else {
            // Straight from the wire's bytes into the page, at most three bytes of UTF-8 for each.
            beginRecord(time, 3 * (prefix.size() + line.size()));
            wire::appendUtf8(prefix.constData(), prefix.size(), m_open.data);
            wire::appendUtf8(line.constData(), line.size(), m_open.data);
        }
        endRecord();
    }
    linesAdded(qint64(lines.size()));
}

void LineStore::beginRecord(qint64 time, qsizetype maxTextBytes)
{
    if (!m_open.starts.empty() && m_open.data.size() + HeaderBytes + maxTextBytes > PageBytes)
        spill();
    m_open.starts.push_back(quint32(m_open.data.size()));
    char header[HeaderBytes] = {};
    std::memcpy(header, &time, 8);
    m_open.data.append(header, HeaderBytes);
}

void LineStore::endRecord()
{
    const qsizetype start = qsizetype(m_open.starts.back());
    const quint32 length = quint32(m_open.data.size() - start - HeaderBytes);
    std::memcpy(m_open.data.data() + start + 8, &length, 4);
}

void LineStore::linesAdded(qint64 added)
{
    m_count.store(m_count.load(std::memory_order_relaxed) + added, std::memory_order_release);
    if (m_wakeUp && !m_wakeSent) {
        m_wakeSent = true;
        m_wakeUp();
    }
}

LineStore::Line LineStore::line(qint64 index) const
{
    if (index < 0 || index >= count())
        return {};
    std::unique_lock<std::mutex> lock(m_mutex);
    if (index >= m_open.firstLine)
        return decode(m_open, qsizetype(index - m_open.firstLine));
    const std::shared_ptr<const Page> page = fullPage(index);
    lock.unlock();
    return decode(*page, qsizetype(index - page->firstLine));
}

std::vector<LineStore::Line> LineStore::lines(qint64 first, qint64 count) const
{
    std::vector<Line> result;
    first = std::max<qint64>(first, 0);
    const qint64 end = std::min(first + std::max<qint64>(count, 0), this->count());
    if (first >= end)
        return result;
    result.reserve(size_t(end - first));
    qint64 i = first;
    while (i < end) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (i >= m_open.firstLine) {
            for (; i < end; ++i)
                result.push_back(decode(m_open, qsizetype(i - m_open.firstLine)));
            break;
        }
        // Full pages never change, so they are read without the lock.
        const std::shared_ptr<const Page> page = fullPage(i);
        lock.unlock();
        const qint64 pageEnd = std::min<qint64>(end, page->firstLine + qint64(page->starts.size()));
        for (; i < pageEnd; ++i)
            result.push_back(decode(*page, qsizetype(i - page->firstLine)));
    }
    return result;
}

void LineStore::setWakeUp(std::function<void()> wakeUp)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wakeUp = std::move(wakeUp);
    m_wakeSent = false;
}

void LineStore::wakeTaken()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wakeSent = false;
}

qint64 LineStore::memoryBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto pageBytes = [](const Page &page) {
        return qint64(page.data.capacity()) + qint64(page.starts.capacity() * sizeof(quint32)) +
               qint64(sizeof(Page));
    };
    qint64 bytes = qint64(sizeof(*this)) + pageBytes(m_open) + qint64(m_pages.capacity() * sizeof(PageRef)) +
                   qint64(m_cache.capacity() * sizeof(m_cache[0]));
    for (const PageRef &ref : m_pages)
        if (ref.kept)
            bytes += pageBytes(*ref.kept);
    for (const auto &[pageIndex, page] : m_cache)
        if (!m_pages[size_t(pageIndex)].kept)
            bytes += pageBytes(*page);
    return bytes;
}

QString LineStore::spillPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spillPath;
}

LineStore::Line LineStore::decode(const Page &page, qsizetype record)
{
    const char *at = page.data.constData() + page.starts[size_t(record)];
    Line line;
    quint32 length;
    std::memcpy(&line.time, at, 8);
    std::memcpy(&length, at + 8, 4);
    line.text = QString::fromUtf8(at + HeaderBytes, qsizetype(length));
    return line;
}

std::shared_ptr<const LineStore::Page> LineStore::fullPage(qint64 index) const
{
    const auto after = std::upper_bound(m_pages.begin(), m_pages.end(), index,
                                        [](qint64 i, const PageRef &ref) { return i < ref.firstLine; });
    return readPage(qsizetype(after - m_pages.begin()) - 1);
}

std::shared_ptr<const LineStore::Page> LineStore::readPage(qsizetype pageIndex) const
{
    const PageRef &ref = m_pages[size_t(pageIndex)];
    if (ref.kept)
        return ref.kept;
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
        if (it->first == pageIndex) {
            std::rotate(it, it + 1, m_cache.end()); // now the most recently used
            return m_cache.back().second;
        }
    }
    auto page = std::make_shared<Page>();
    page->firstLine = ref.firstLine;
    const qint64 lineCount =
        (size_t(pageIndex) + 1 < m_pages.size() ? m_pages[size_t(pageIndex) + 1].firstLine
                                                : m_open.firstLine) -
        ref.firstLine;
    if (ref.dropped) {
        // Every line of a dropped page says so: one record that all of them point at.
        const QByteArray text = droppedText().toUtf8();
        const quint32 length = quint32(text.size());
        page->data = QByteArray(HeaderBytes, '\0');
        std::memcpy(page->data.data() + 8, &length, 4);
        page->data.append(text);
        page->starts.assign(size_t(lineCount), 0);
        if (m_cache.size() >= size_t(CachedPages))
            m_cache.erase(m_cache.begin());
        m_cache.emplace_back(pageIndex, page);
        return page;
    }
    page->data.resize(qsizetype(ref.size));
    if (!readAll(m_fd, page->data.data(), page->data.size(), ref.offset)) {
        // The file is ours alone; should it still fail, the lines show empty rather than not at all.
        qWarning("Log spill file %s: read failed: %s", qPrintable(m_spillPath), std::strerror(errno));
        page->data = QByteArray(qsizetype(lineCount * HeaderBytes), '\0');
    }
    page->starts.reserve(size_t(lineCount));
    qsizetype at = 0;
    while (qint64(page->starts.size()) < lineCount && at + HeaderBytes <= page->data.size()) {
        quint32 length;
        std::memcpy(&length, page->data.constData() + at + 8, 4);
        if (at + HeaderBytes + qsizetype(length) > page->data.size())
            break;
        page->starts.push_back(quint32(at));
        at += HeaderBytes + qsizetype(length);
    }
    if (m_cache.size() >= size_t(CachedPages))
        m_cache.erase(m_cache.begin());
    m_cache.emplace_back(pageIndex, page);
    return page;
}

void LineStore::spill()
{
    auto page = std::make_shared<Page>(std::move(m_open));
    m_open = Page();
    m_open.firstLine = page->firstLine + qint64(page->starts.size());
    m_open.data.reserve(PageBytes);
    m_open.starts.reserve(page->starts.size());
    page->starts.shrink_to_fit();

    PageRef ref{page->firstLine, -1, quint32(page->data.size()), nullptr};
    if (openSpillFile() && writeAll(m_fd, page->data.constData(), page->data.size(), m_fileSize)) {
        ref.offset = m_fileSize;
        m_fileSize += page->data.size();
    } else {
        // Without a file the lines stay in memory, the latest MaxKeptPages pages of them.
        ref.kept = page;
        ++m_keptPages;
    }
    m_pages.push_back(std::move(ref));
    if (m_keptPages > MaxKeptPages)
        dropOldestKept();
    if (!m_pages.back().kept) {
        if (m_cache.size() >= size_t(CachedPages))
            m_cache.erase(m_cache.begin());
        m_cache.emplace_back(qsizetype(m_pages.size()) - 1, page);
    }
}

void LineStore::dropOldestKept()
{
    while (!m_pages[size_t(m_oldestKept)].kept)
        ++m_oldestKept;
    PageRef &ref = m_pages[size_t(m_oldestKept)];
    if (!m_dropWarned) {
        qWarning("Log spill file %s can't be written; the oldest lines make room for the latest",
                 qPrintable(m_spillPath.isEmpty() ? m_folder : m_spillPath));
        m_dropWarned = true;
    }
    ref.kept = nullptr;
    ref.dropped = true;
    --m_keptPages;
}

QString LineStore::droppedText()
{
    return QStringLiteral("(디스크에 쓸 수 없어 지운 줄)");
}

bool LineStore::openSpillFile()
{
    if (m_fd >= 0)
        return true;
    if (m_fileFailed)
        return false;
    m_fileFailed = true; // unless it works out below
    if (m_folder.isEmpty() || !QDir().mkpath(m_folder)) {
        qWarning("Log spill folder %s can't be made; the log stays in memory", qPrintable(m_folder));
        return false;
    }
    // A folder of our own (0700, as mkdtemp makes it) holding one file (0600): chat is for its user alone.
    QByteArray folder = QFile::encodeName(m_folder + QStringLiteral("/tolvane-log-XXXXXX"));
    if (!::mkdtemp(folder.data())) {
        qWarning("Log spill folder in %s: %s; the log stays in memory", qPrintable(m_folder),
                 std::strerror(errno));
        return false;
    }
    const QByteArray path = folder + "/lines";
    m_liveSlot = LiveFolders::instance().add(folder); // before the file is there, so no exit can miss it
    // Held while this store lives: a folder whose lock nobody holds belongs to no running copy.
    m_lockFd = ::open((folder + "/lock").constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_lockFd >= 0)
        ::flock(m_lockFd, LOCK_EX);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        qWarning("Log spill file %s: %s; the log stays in memory", path.constData(), std::strerror(errno));
        LiveFolders::instance().remove(m_liveSlot, folder);
        m_liveSlot = -1;
        if (m_lockFd >= 0)
            ::close(m_lockFd);
        m_lockFd = -1;
        return false;
    }
    ::fchmod(fd, 0600); // whatever the umask
    m_fd = fd;
    m_spillPath = QFile::decodeName(path);
    m_fileFailed = false;
    return true;
}

} // namespace tolvane
