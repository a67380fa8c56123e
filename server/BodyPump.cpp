#include "server/BodyPump.h"

#include "protocol/Connection.h"
#include "protocol/ProtocolError.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace tolvane {

namespace {

// Largest piece handed to the socket in one call.
constexpr qint64 Chunk = 256 * 1024;
// A body's share of one pass; then the next body has its turn. Large: bodies wait only for each other
// (the chat never waits for them), and a socket filled in one go costs its reader fewer wake-ups.
constexpr qint64 Share = 64 * 1024 * 1024;
// How often the pump looks for sockets that have taken nothing for the stall limit.
constexpr int StallCheckMs = 100;

QString socketErrorText(int code)
{
    return QString::fromStdString(SocketError(code, std::strerror(code)).what());
}

} // namespace

BodyPump::BodyPump(Ended ended) : m_ended(std::move(ended))
{
    m_thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "tv-bodies");
        // A peer that resets while its body goes by sendfile would raise SIGPIPE; this thread never wants it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        run();
    });
}

BodyPump::~BodyPump()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_epoll.wake();
    m_thread.join();
}

void BodyPump::setStallLimit(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stallLimit = limit;
}

void BodyPump::start(std::unique_ptr<Job> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_starts.push_back(std::move(job));
    }
    m_epoll.wake();
}

void BodyPump::cancel(const void *key, const QString &reason)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancels.emplace_back(key, reason);
    }
    m_epoll.wake();
}

void BodyPump::run()
{
    epoll_event events[64];
    std::vector<std::unique_ptr<Job>> starts;
    std::vector<std::pair<const void *, QString>> cancels;
    std::vector<const void *> ready;
    quint64 pass = 0;
    for (;;) {
        ++pass;
        const int timeout = !m_ready.empty() ? 0 : !m_jobs.empty() ? StallCheckMs : -1;
        const int n = ::epoll_wait(m_epoll.fd(), events, 64, timeout);
        m_epoll.takeWakes();
        std::chrono::milliseconds stallLimit;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_quit)
                break;
            starts.swap(m_starts);
            cancels.swap(m_cancels);
            stallLimit = m_stallLimit;
        }
        for (auto &job : starts) {
            if (job->open) {
                try {
                    job->file = job->open();
                } catch (const std::exception &error) {
                    job->error = QString::fromUtf8(error.what());
                    job->drop = true; // nothing of its message went, and nothing after it can
                }
                m_ended(std::move(job));
                continue;
            }
            const void *key = job->key;
            epoll_event event{};
            // Edge-triggered: told once each time a full socket gets room again.
            event.events = EPOLLOUT | EPOLLET;
            event.data.ptr = const_cast<void *>(key);
            const bool watched = ::epoll_ctl(m_epoll.fd(), EPOLL_CTL_ADD, job->socket, &event) == 0;
            const int code = errno;
            // Read ahead generously: the file goes from its start to its end once.
            ::posix_fadvise(*job->file, 0, 0, POSIX_FADV_SEQUENTIAL);
            m_jobs.emplace(key, std::move(job));
            if (!watched)
                end(key, socketErrorText(code));
            else
                m_ready.push_back(key);
        }
        starts.clear();
        for (const auto &[key, reason] : cancels)
            end(key, reason);
        cancels.clear();
        for (int i = 0; i < n; ++i) {
            // Copied out first: the kernel's event struct is packed, its pointer not aligned.
            const void *key = events[i].data.ptr;
            if (key != nullptr)
                m_ready.push_back(key);
        }
        ready.swap(m_ready);
        for (const void *key : ready) {
            const auto found = m_jobs.find(key);
            // Ended earlier, or listed twice in this pass.
            if (found == m_jobs.end() || found->second->pass == pass)
                continue;
            found->second->pass = pass;
            if (pump(*found->second))
                m_ready.push_back(key);
        }
        ready.clear();
        if (stallLimit.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            std::vector<const void *> stalled;
            for (const auto &[key, job] : m_jobs)
                if (job->waitingSince != std::chrono::steady_clock::time_point{} &&
                    now - job->waitingSince >= stallLimit)
                    stalled.push_back(key);
            // It stopped reading: end its body rather than hold the file for ever.
            for (const void *key : stalled)
                end(key, socketErrorText(ETIMEDOUT), true);
        }
    }
    // Stopping: whatever is under way ends here, and each job still goes back.
    while (!m_jobs.empty())
        end(m_jobs.begin()->first, QStringLiteral("Server stopped"));
}

bool BodyPump::pump(Job &job)
{
    if (job.frame || job.tap || (job.connection && job.connection->isEncrypted()))
        return pumpRead(job);
    qint64 share = Share;
    while (share > 0) {
        const qint64 left = job.size - job.sent;
        if (left == 0) {
            end(job.key, QString());
            return false;
        }
        off_t offset = off_t(job.sent);
        const ssize_t written =
            ::sendfile(job.socket, *job.file, &offset, size_t(std::min({left, Chunk, share})));
        if (written > 0) {
            job.sent += written;
            share -= written;
            job.waitingSince = {};
            if (job.counters)
                job.counters->addOut(written, 0);
            continue;
        }
        if (written == 0) {
            // The file ended before the size that was announced: the stream can't go on.
            end(job.key, QString::fromLatin1(errors::NoDataToRead), true);
            return false;
        }
        if (!tookNothing(job, errno))
            return false;
    }
    return shareUsed(job);
}

bool BodyPump::tookNothing(Job &job, int code)
{
    if (code == EINTR)
        return true;
    if (code == EAGAIN || code == EWOULDBLOCK) {
        if (job.waitingSince == std::chrono::steady_clock::time_point{})
            job.waitingSince = std::chrono::steady_clock::now();
        return false; // the socket tells when it has room
    }
    end(job.key, socketErrorText(code));
    return false;
}

bool BodyPump::shareUsed(Job &job)
{
    if (job.sent == job.size) {
        end(job.key, QString());
        return false;
    }
    return true; // its share is used: the others go first
}

bool BodyPump::pumpRead(Job &job)
{
    if (!job.piece)
        job.piece.reset(new char[Chunk]);
    // The frame's bytes go as a piece of their own, not of the file.
    const auto framing = [&job](QByteArray bytes) {
        job.framing = std::move(bytes);
        job.pieceAt = 0;
        job.pieceEnd = job.framing.size();
        job.pieceOfFile = false;
    };
    if (job.frame && !job.begun) {
        job.begun = true;
        job.fileAt = job.frame->from();
        job.sent = job.fileAt;
        framing(job.frame->before());
    }
    qint64 share = Share;
    while (share > 0) {
        if (job.pieceAt == job.pieceEnd) {
            if (job.fileAt == job.size) {
                if (job.frame && !job.framed) {
                    job.framed = true;
                    framing(job.frame->after());
                    continue;
                }
                end(job.key, QString());
                return false;
            }
            const ssize_t n = ::pread(*job.file, job.piece.get(),
                                      size_t(std::min(Chunk, job.size - job.fileAt)), off_t(job.fileAt));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // The file ended before its announced size, or can't be read: the stream can't go on.
                end(job.key, QString::fromLatin1(errors::NoDataToRead), true);
                return false;
            }
            if (job.frame)
                job.frame->passed(job.piece.get(), n);
            if (job.tap)
                job.tap(QByteArrayView(job.piece.get(), n));
            job.fileAt += n;
            job.pieceAt = 0;
            job.pieceEnd = n;
            job.pieceOfFile = true;
        }
        short wait = 0;
        char *const bytes = job.pieceOfFile ? job.piece.get() : const_cast<char *>(job.framing.constData());
        const iovec piece{bytes + job.pieceAt, size_t(job.pieceEnd - job.pieceAt)};
        const ssize_t written = job.connection->writeAvailable(&piece, 1, wait);
        if (written > 0) {
            job.pieceAt += written;
            if (job.pieceOfFile)
                job.sent += written;
            share -= written;
            job.waitingSince = {};
            continue;
        }
        if (!tookNothing(job, written < 0 ? errno : EPIPE))
            return false;
    }
    return true; // its share is used: the others go first
}

void BodyPump::end(const void *key, const QString &error, bool drop)
{
    const auto found = m_jobs.find(key);
    if (found == m_jobs.end())
        return;
    std::unique_ptr<Job> job = std::move(found->second);
    m_jobs.erase(found);
    std::erase(m_ready, key);
    ::epoll_ctl(m_epoll.fd(), EPOLL_CTL_DEL, job->socket, nullptr);
    job->error = error;
    job->drop = drop;
    m_ended(std::move(job));
}

} // namespace tolvane
