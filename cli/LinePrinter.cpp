#include "cli/LinePrinter.h"

#include <QByteArray>
#include <QDateTime>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace tolvane::cli {

// Shared by the printer and its writing thread, which may outlive it while the output holds it.
struct LinePrinter::Queue
{
    explicit Queue(int descriptor) : fd(descriptor) {}

    void run();
    // Writes all of bytes, or gives up on an output that failed.
    void write(const QByteArray &bytes);

    const int fd;
    std::atomic<bool> timestamps{false};
    // Counts every byte written, so a waiting flush sees the output still taking them.
    std::atomic<qint64> written{0};
    // The output failed: what comes is thrown away. Only the writing thread uses it.
    bool failed = false;

    // This mutex guards the fields below it.
    std::mutex mutex;
    std::condition_variable wake;     // lines have come, or the printer is going
    std::condition_variable progress; // a batch has been written
    QByteArray pending;
    qint64 dropped = 0;
    bool writing = false;
    bool closing = false;
};

void LinePrinter::Queue::run()
{
    for (;;) {
        QByteArray batch;
        {
            std::unique_lock<std::mutex> lock(mutex);
            writing = false;
            progress.notify_all();
            wake.wait(lock, [this] { return !pending.isEmpty() || dropped > 0 || closing; });
            if (pending.isEmpty() && dropped == 0)
                return;
            batch.swap(pending);
            // The lines left out came after those in the batch and before any printed from now on.
            if (dropped > 0) {
                const QString line = leftOut(dropped);
                batch += ((timestamps ? timestamp() + QLatin1Char(' ') + line : line) + QLatin1Char('\n'))
                             .toLocal8Bit();
                dropped = 0;
            }
            writing = true;
        }
        write(batch);
    }
}

void LinePrinter::Queue::write(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0 && !failed) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Nobody reads the output any more; the server goes on without it.
            failed = true;
            break;
        }
        data += n;
        left -= n;
        written += n;
    }
}

LinePrinter::LinePrinter(std::FILE *out, QObject *parent)
    : QObject(parent), m_queue(std::make_shared<Queue>(fileno(out)))
{
    // What was printed through the stream before goes first.
    std::fflush(out);
    std::thread([queue = m_queue] { queue->run(); }).detach();
}

LinePrinter::~LinePrinter()
{
    flush();
    std::lock_guard<std::mutex> lock(m_queue->mutex);
    m_queue->closing = true;
    m_queue->wake.notify_all();
}

void LinePrinter::setTimestamps(bool on)
{
    m_timestamps = on;
    m_queue->timestamps = on;
}

QString LinePrinter::timestamp()
{
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QString LinePrinter::leftOut(qint64 lines)
{
    return QStringLiteral("(%1 lines left out: the output did not keep up)").arg(lines);
}

void LinePrinter::print(const QString &line)
{
    // Qt speaks UTF-8 to the terminal on this platform, whatever the locale says.
    QByteArray bytes = (m_timestamps ? timestamp() + QLatin1Char(' ') + line : line).toLocal8Bit();
    bytes += '\n';
    std::lock_guard<std::mutex> lock(m_queue->mutex);
    if (m_queue->dropped > 0 || m_queue->pending.size() + bytes.size() > Capacity) {
        ++m_queue->dropped;
        return;
    }
    const bool first = m_queue->pending.isEmpty();
    m_queue->pending += bytes;
    if (first)
        m_queue->wake.notify_one();
}

void LinePrinter::flush(std::chrono::milliseconds stall)
{
    Queue &q = *m_queue;
    std::unique_lock<std::mutex> lock(q.mutex);
    qint64 seen = q.written.load();
    while (q.writing || !q.pending.isEmpty() || q.dropped > 0) {
        if (q.progress.wait_for(lock, stall) == std::cv_status::timeout) {
            const qint64 now = q.written.load();
            if (now == seen)
                return;
            seen = now;
        }
    }
}

} // namespace tolvane::cli
