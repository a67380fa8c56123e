#include "cli/RawTraffic.h"

#include "raw/Capture.h"
#include "raw/TrafficDump.h"

#include <QDateTime>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::cli {

namespace {

// How often the writer takes the entries the batcher has closed: well under its pause, so an entry is
// out soon after its bytes stopped coming.
constexpr std::chrono::milliseconds TakeEvery{10};

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

RawTraffic::RawTraffic(const RawSettings &settings)
    : m_settings(settings),
      m_allDirections(settings.view != RawSettings::View::Bytes || !settings.dumpPath.isEmpty())
{
}

RawTraffic::~RawTraffic()
{
    finish();
}

bool RawTraffic::start(raw::Answerer::Send send, QString *error)
{
    if (!m_settings.capturePath.isEmpty()) {
        m_capture = raw::Capture::open(m_settings.capturePath, error);
        if (!m_capture)
            return false;
    }
    if (!m_settings.dumpPath.isEmpty()) {
        m_fileDump =
            raw::TrafficDump::open(m_settings.dumpPath, m_settings.hexDump, m_settings.encoding, error);
        if (!m_fileDump)
            return false;
    }
    if (m_settings.view != RawSettings::View::Bytes)
        m_viewDump = std::make_unique<raw::TrafficDump>(stdout, m_settings.view == RawSettings::View::Hex,
                                                        m_settings.encoding);
    if (!m_settings.rules.empty())
        m_answerer = std::make_unique<raw::Answerer>(m_settings.rules, m_scheduler, std::move(send));
    m_stopOut = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!m_allDirections && m_stopOut >= 0) {
        // The bytes alone go straight to standard output on the thread that read them: a file takes
        // them at once; a pipe or a terminal is written through a description of its own that never
        // blocks, so a reader that stalls is waited for in a poll that a stop ends.
        struct stat st = {};
        if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            m_directOut = STDOUT_FILENO;
        } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            m_directOut = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            m_ownsDirectOut = m_directOut >= 0;
        }
    }
    m_writer = std::thread([this] { runWriter(); });
    return true;
}

void RawTraffic::setStreamHooks(StreamOpened opened, StreamClosed closed)
{
    m_openedHook = std::move(opened);
    m_closedHook = std::move(closed);
}

traffic::Sink RawTraffic::sink()
{
    traffic::Sink sink;
    sink.opened = [this](const traffic::Stream &stream) { opened(stream); };
    sink.bytes = [this](quint64 id, traffic::Direction direction, QByteArrayView bytes,
                        traffic::Origin origin) { this->bytes(id, direction, bytes, origin); };
    sink.closed = [this](quint64 id) { closed(id); };
    return sink;
}

void RawTraffic::opened(const traffic::Stream &stream)
{
    std::shared_lock sink(m_sinkMutex);
    if (m_sinkClosed)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_addresses.insert(stream.id, stream.address);
    }
    if (m_capture)
        m_capture->opened(stream);
    if (m_openedHook)
        m_openedHook(stream);
}

void RawTraffic::bytes(quint64 id, traffic::Direction direction, QByteArrayView bytes, traffic::Origin origin)
{
    std::shared_lock sink(m_sinkMutex);
    if (m_sinkClosed)
        return;
    if (m_capture)
        m_capture->bytes(id, direction, bytes);
    if (m_directOut >= 0 && direction == traffic::Direction::In) {
        writeDirect(bytes);
    } else if (direction == traffic::Direction::In || m_allDirections) {
        QString address;
        {
            std::lock_guard lock(m_mutex);
            address = m_addresses.value(id);
        }
        // May wait for the writer: the peer's reading waits with it.
        m_batcher.add(id, address, direction, origin, bytes, nowMs());
        if (!m_allDirections) {
            // The bytes alone go out as they come: the writer is woken for them.
            {
                std::lock_guard lock(m_mutex);
                m_arrived = true;
            }
            m_wake.notify_one();
        }
    }
    if (m_answerer && direction == traffic::Direction::In)
        m_answerer->received(id, bytes);
}

void RawTraffic::closed(quint64 id)
{
    std::shared_lock sink(m_sinkMutex);
    if (m_sinkClosed)
        return;
    if (m_answerer)
        m_answerer->closed(id);
    if (m_capture)
        m_capture->closed(id);
    if (m_closedHook)
        m_closedHook(id);
    std::lock_guard lock(m_mutex);
    m_addresses.remove(id);
}

void RawTraffic::runWriter()
{
    std::unique_lock lock(m_mutex);
    if (!m_allDirections) {
        // The bytes that arrive, as they are: no entry to close by a pause, so whatever came goes.
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || m_arrived; });
            if (m_stopping)
                return;
            m_arrived = false;
            lock.unlock();
            for (const raw::Entry &entry : m_batcher.takeAll())
                write(entry);
            lock.lock();
        }
    }
    while (!m_stopping) {
        m_wake.wait_for(lock, TakeEvery, [this] { return m_stopping; });
        lock.unlock();
        for (const raw::Entry &entry : m_batcher.take(nowMs()))
            write(entry);
        lock.lock();
    }
}

void RawTraffic::write(const raw::Entry &entry)
{
    if (m_fileDump)
        m_fileDump->write(entry);
    if (m_viewDump)
        m_viewDump->write(entry);
    else if (entry.direction == traffic::Direction::In)
        writeOut(entry.bytes);
}

void RawTraffic::writeOut(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (!m_outFailed && done < bytes.size()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        // An output nobody reads any more ends the output alone.
        if (wrote <= 0)
            m_outFailed = true;
        else
            done += wrote;
    }
}

void RawTraffic::writeDirect(QByteArrayView bytes)
{
    // One peer's piece at a time: serve's loops never mix theirs.
    std::lock_guard lock(m_outMutex);
    qsizetype done = 0;
    while (!m_outFailed && done < bytes.size()) {
        const ssize_t wrote = ::write(m_directOut, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote > 0) {
            done += wrote;
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && errno == EAGAIN) {
            pollfd wait[2] = {{m_directOut, POLLOUT, 0}, {m_stopOut, POLLIN, 0}};
            if (::poll(wait, 2, -1) < 0 && errno != EINTR)
                m_outFailed = true;
            else if (wait[1].revents)
                m_outFailed = true; // stopping: what the output did not take goes nowhere
            continue;
        }
        // An output nobody reads any more ends the output alone.
        m_outFailed = true;
    }
}

void RawTraffic::release()
{
    m_batcher.stop();
    if (m_stopOut >= 0) {
        const uint64_t one = 1;
        (void)::write(m_stopOut, &one, sizeof one);
    }
}

void RawTraffic::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    // A call of the sink that waits for the writer gives up waiting, and none comes after this.
    m_batcher.stop();
    {
        std::unique_lock sink(m_sinkMutex);
        m_sinkClosed = true;
    }
    // Answers still waiting for their delay go nowhere now.
    m_answerer.reset();
    if (m_writer.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_writer.join();
    }
    for (const raw::Entry &entry : m_batcher.takeAll())
        write(entry);
    if (m_capture)
        m_capture->close();
    m_fileDump.reset();
    m_viewDump.reset();
    std::fflush(stdout);
    if (m_ownsDirectOut)
        ::close(m_directOut);
    m_directOut = -1;
    if (m_stopOut >= 0)
        ::close(m_stopOut);
    m_stopOut = -1;
}

} // namespace tolvane::cli
