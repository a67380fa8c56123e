/*
 * Keeps hash states in memory so that bytes already hashed need not be hashed again. A caller
 * takes a stamp with stampOf, asks find, and after a miss hands the state it made to remember. The
 * map finds an entry by stamp and length, the list orders the same keys by use, and both change
 * together under one lock. A separate atomic counts the bytes hashed.
 */
#include "protocol/HashCache.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <tuple>

namespace tolvane::extension {

namespace {

std::atomic<qint64> hashed{0};

} // namespace

// Counted where the bytes are hashed (Extension.cpp).
void countHashed(qint64 bytes)
{
    hashed.fetch_add(bytes, std::memory_order_relaxed);
}

qint64 hashedBytes()
{
    return hashed.load(std::memory_order_relaxed);
}

std::optional<FileStamp> stampOf(int fd)
{
    struct stat st = {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileStamp{quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
                     qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct HashCache::State
{
    using Key = std::tuple<quint64, quint64, qint64, qint64, qint64>;
    struct Entry
    {
        Sha256 state;
        // The entry's own place in order. splice moves a list node without making this iterator
        // invalid, so a hit needs no search of the list.
        std::list<Key>::iterator used;
    };
    // This mutex guards the fields below it.
    std::mutex mutex;
    std::map<Key, Entry> entries;
    std::list<Key> order; // most recently used first
    size_t capacity = DefaultCapacity;

    static Key key(const FileStamp &stamp, qint64 length)
    {
        return {stamp.device, stamp.inode, stamp.size, stamp.modifiedNs, length};
    }
    void trim()
    {
        // The caller holds the mutex. The map goes first, as its erase reads the key still
        // standing in the list; with capacity 0 even a new entry goes at once.
        while (entries.size() > capacity) {
            entries.erase(order.back());
            order.pop_back();
        }
    }
};

HashCache::HashCache() : m_state(new State) {}

HashCache::~HashCache()
{
    delete m_state;
}

HashCache &HashCache::shared()
{
    static HashCache cache;
    return cache;
}

std::optional<Sha256> HashCache::find(const FileStamp &stamp, qint64 length)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const auto found = m_state->entries.find(State::key(stamp, length));
    if (found == m_state->entries.end())
        return std::nullopt;
    m_state->order.splice(m_state->order.begin(), m_state->order, found->second.used);
    // Returned by value under the lock, since another thread may evict the entry right after.
    return found->second.state;
}

void HashCache::remember(const FileStamp &stamp, qint64 length, const Sha256 &state)
{
    const State::Key key = State::key(stamp, length);
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const auto found = m_state->entries.find(key);
    if (found != m_state->entries.end()) {
        found->second.state = state;
        m_state->order.splice(m_state->order.begin(), m_state->order, found->second.used);
        return;
    }
    m_state->order.push_front(key);
    m_state->entries.emplace(key, State::Entry{state, m_state->order.begin()});
    m_state->trim();
}

void HashCache::setCapacity(size_t entries)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->capacity = entries;
    m_state->trim();
}

void HashCache::clear()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->entries.clear();
    m_state->order.clear();
}

} // namespace tolvane::extension
