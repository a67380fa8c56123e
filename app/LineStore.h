#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvane {

// The lines of a log: append-only, from any thread, at the same cost however many it holds, and in
// bounded memory. Lines are kept as records in pages; a full page goes to a spill file in the user's
// cache folder and is read back when somebody asks for one of its lines. Memory holds the page being
// filled, a small cache of pages, and one index entry per page; while the spill file can't be written,
// also the latest MaxKeptPages full pages.
//
// A record is: the time it was added (ms since the epoch, 8 bytes), the text's length in bytes (4 bytes),
// then the text as UTF-8. A page is records one after the other.
class LineStore
{
public:
    struct Line
    {
        QString text;
        qint64 time = 0; // ms since the epoch, when it was added
    };

    // A page is written out once it holds this many bytes (or one line longer than that).
    static constexpr qsizetype PageBytes = 64 * 1024;
    // Pages read back (or just written) kept in memory.
    static constexpr int CachedPages = 32;
    // Full pages kept in memory at most while the spill file can't be written (the disk is full, say):
    // past that the oldest go, and each of their lines reads droppedText().
    static constexpr int MaxKeptPages = 64;
    static QString droppedText();

    // The spill file goes into folder; by default a "logs" folder in the cache location. Nothing is
    // created until the first page is full.
    explicit LineStore(const QString &folder = QString());
    ~LineStore();
    LineStore(const LineStore &) = delete;
    LineStore &operator=(const LineStore &) = delete;

    // Adds text as the new last line. Any thread. Control characters show as their pictures, so the text
    // is always exactly one line.
    void append(const QString &text);
    // Adds lines as they came from the wire (CP949), each shown after prefix, as the new last lines in
    // one step; the same as appending each one decoded, at a fraction of the cost.
    void appendWire(const QByteArray &prefix, const std::vector<QByteArrayView> &lines);

    // Lines added so far. Any thread, without waiting for appenders.
    qint64 count() const { return m_count.load(std::memory_order_acquire); }
    Line line(qint64 index) const;
    QString text(qint64 index) const { return line(index).text; }
    // Up to count lines from first on (fewer at the end of the store).
    std::vector<Line> lines(qint64 first, qint64 count) const;

    // Called from an appending thread on the first append after it was set or after wakeTaken(); the
    // reader calls wakeTaken() before it reads the count, so it hears of every later line, once. Set an
    // empty function before the reader goes.
    void setWakeUp(std::function<void()> wakeUp);
    void wakeTaken();

    // Bytes this store holds in memory (pages, cache and index), not counting the spill file.
    qint64 memoryBytes() const;
    // The spill file, once there is one.
    QString spillPath() const;
    // The default folder of spill files.
    static QString defaultFolder();
    // Removes the spill folders in folder that no running copy owns (left by a copy that crashed or was
    // killed); folders younger than OrphanAgeSeconds are left alone. Returns how many went.
    static int removeOrphans(const QString &folder = defaultFolder());
    static constexpr int OrphanAgeSeconds = 10;
    // Removes the spill files of every store alive now; the stores go on in memory and in their open
    // files. Async-signal-safe: for a handler of the signals that end the program.
    static void removeSpillFilesNow();

private:
    struct Page
    {
        qint64 firstLine = 0;
        QByteArray data;
        std::vector<quint32> starts; // where each record begins in data
    };
    // Where a full page is: in the spill file, or kept in memory when the file can't be written.
    struct PageRef
    {
        qint64 firstLine;
        qint64 offset; // in the spill file
        quint32 size;
        std::shared_ptr<const Page> kept;
        bool dropped = false; // kept once, then dropped for newer lines
    };

    static Line decode(const Page &page, qsizetype record);
    // The page that holds line index (the lock held); nullptr when index is in the page being filled.
    std::shared_ptr<const Page> fullPage(qint64 index) const;
    std::shared_ptr<const Page> readPage(qsizetype pageIndex) const;
    void spill();
    // A record is written in place (the lock held): beginRecord makes room for a text of up to
    // maxTextBytes and writes the header, the caller appends the text to m_open.data, endRecord sets
    // its length. linesAdded publishes the count and wakes the reader.
    void beginRecord(qint64 time, qsizetype maxTextBytes);
    void endRecord();
    void linesAdded(qint64 added);
    bool openSpillFile();
    void dropOldestKept();

    // This mutex synchronizes everything below but m_count.
    mutable std::mutex m_mutex;
    std::atomic<qint64> m_count{0};
    QString m_folder;
    QString m_spillPath;
    int m_fd = -1;
    int m_lockFd = -1; // held while the store lives
    int m_liveSlot = -1;
    int m_keptPages = 0;
    qint64 m_oldestKept = 0; // no page before it is kept
    bool m_dropWarned = false;
    bool m_fileFailed = false;
    qint64 m_fileSize = 0;
    Page m_open; // the page being filled
    std::vector<PageRef> m_pages;
    // Recently used pages, by page index; the least recently used goes first.
    mutable std::vector<std::pair<qsizetype, std::shared_ptr<const Page>>> m_cache;
    std::function<void()> m_wakeUp;
    bool m_wakeSent = false;
};

} // namespace tolvane
