/*
 * Queues outgoing pieces per peer and writes them to the sockets on one thread. A push appends
 * under the outbox's lock, and the first one since the queue last ran empty puts the outbox on the
 * ready list and wakes the epoll wait through an eventfd. Each pass swaps the lists out, then
 * writes every ready outbox until its queue is empty or its socket is full, when the next
 * edge-triggered event brings it back. Closing only sets a flag; the Sender's thread frees the
 * pieces and reports them. The outbox's lock and the Sender's lock are not held together.
 */
#include "server/Outbox.h"

#include "protocol/ProtocolError.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace tolvane {

namespace {

// Buffers handed to the socket in one call.
constexpr int MaxIov = 256;
// Largest piece of a file body handed to the socket at once.
constexpr qint64 BodyChunk = 256 * 1024;
// How often the Sender looks for sockets that have taken nothing for the stall limit.
constexpr int StallCheckMs = 100;
// Bookkeeping counted against the queue limit for each queued piece, beside its bytes.
constexpr qint64 PieceOverhead = 64;

// The exception is built only for its text and is not thrown.
QString socketErrorText(int code)
{
    return QString::fromStdString(SocketError(code, std::strerror(code)).what());
}

} // namespace

// False means the outbox was already closed; done has then been called with the reason before this
// returns.
bool Outbox::queueLines(QByteArray framed, Done done)
{
    Piece piece;
    piece.bytes = std::move(framed);
    piece.done = std::move(done);
    return push(std::move(piece), nullptr);
}

// Leaves the waking to the caller, so one wake can serve a line sent to many peers. The caller
// must pass the list to Sender::schedule afterwards: the outbox already counts as scheduled, so
// later pushes won't wake the Sender for it.
bool Outbox::queueLines(QByteArray framed, std::vector<std::shared_ptr<Outbox>> &wake)
{
    Piece piece;
    piece.bytes = std::move(framed);
    return push(std::move(piece), nullptr, &wake);
}

// Head and body go in under one lock, so no other message can land between them. The callback
// travels with the body, the last piece to finish.
bool Outbox::queueMessage(QByteArray framedHead, Body body, Done done)
{
    Piece head;
    head.bytes = std::move(framedHead);
    Piece tail;
    tail.body = std::move(body);
    tail.done = std::move(done);
    return push(std::move(head), &tail);
}

bool Outbox::push(Piece head, Piece *body, std::vector<std::shared_ptr<Outbox>> *wake)
{
    Sender *sender = m_sender;
    bool schedule = false;
    bool overflow = false;
    QString reason;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_closed) {
            // A head of 100 bytes counts as 164. A file body adds nothing here, and drain() takes
            // nothing off for it.
            m_bytes += head.bytes.size() + PieceOverhead;
            m_pieces.push_back(std::move(head));
            if (body)
                m_pieces.push_back(std::move(*body));
            // The flag stays set until drain() finds the queue empty, also while a full socket
            // holds the queue up. Pushes in that time need no wake, since the Sender comes back by
            // itself.
            schedule = !m_scheduled;
            m_scheduled = true;
            // Checked after the piece is in, so a queue exactly at the limit passes and one byte
            // more closes the peer. The piece that overflowed is then let go with the rest, though
            // push() still returns true.
            overflow = sender && m_bytes > sender->queueLimit();
        } else {
            reason = m_closeReason;
        }
    }
    // A null reason stands for an open outbox here and in drain(), so whoever closes one must give
    // a non-null reason.
    if (!reason.isNull()) {
        // Closed: the message goes nowhere.
        Done &done = body ? body->done : head.done;
        // Runs on the queueing thread with no lock held, unlike the callbacks of pieces that got
        // into the queue.
        if (done)
            done(reason, 0);
        return false;
    }
    if (overflow)
        sender->close(*this, QStringLiteral("Send queue full"));
    else if (schedule && wake)
        wake->push_back(shared_from_this());
    else if (schedule)
        sender->schedule(this);
    return true;
}

Sender::Sender(Drop drop) : m_drop(std::move(drop)), m_queueLimit(16 * 1024 * 1024), m_stallLimit(std::chrono::milliseconds(10000))
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0) {
        // Kept before the closes below can overwrite errno. The destructor doesn't run when a
        // constructor throws, so both descriptors are closed by hand.
        const int code = errno;
        if (m_epoll >= 0)
            ::close(m_epoll);
        if (m_wake >= 0)
            ::close(m_wake);
        throw std::system_error(code, std::generic_category(), "epoll");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    // The null pointer marks the wake descriptor; run() tells it from the outboxes by that.
    event.data.ptr = nullptr;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
    // Started last, because run() uses both descriptors from its first pass.
    m_thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "tv-sender");
        // A peer that resets while a body goes by sendfile would raise SIGPIPE; this thread never wants it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        run();
    });
}

// The thread makes one last pass, in which the outboxes still watched are closed and their
// callbacks run, before the join returns. The descriptors go after that, as the thread waits on
// them until then.
Sender::~Sender()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    const uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_wake);
    ::close(m_epoll);
}

// The keeper is held with the outbox until its removal has been worked through, so whatever owns
// the socket outlives the last write to it.
void Sender::add(const std::shared_ptr<Outbox> &outbox, std::shared_ptr<void> keeper)
{
    outbox->m_sender = this;
    epoll_event event{};
    // Edge-triggered: told once each time a full socket gets room again.
    event.events = EPOLLOUT | EPOLLET;
    event.data.ptr = outbox.get();
    {
        // Listed before epoll knows the socket: its first event may come at once, and being
        // edge-triggered it would not be repeated if run() didn't find the outbox.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_added.emplace_back(outbox, std::move(keeper));
    }
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, outbox->fd(), &event) != 0) {
        const int code = errno;
        // Undoes the listing above. A pass takes in the added ones before the removed ones, so the
        // entry goes even when both wait in the same pass.
        remove(outbox, socketErrorText(code));
        throw std::system_error(code, std::generic_category(), "epoll_ctl");
    }
}

// The first reason wins. True goes to just the one call that closed the outbox, which is how
// close() calls m_drop no more than once for it.
bool Sender::markClosed(Outbox &outbox, const QString &reason)
{
    std::lock_guard<std::mutex> lock(outbox.m_mutex);
    if (outbox.m_closed)
        return false;
    outbox.m_closed = true;
    outbox.m_closeReason = reason;
    return true;
}

// Returns before the Sender's thread has let go of the outbox; waitIdle() waits for that. Unlike
// close(), it doesn't call m_drop.
void Sender::remove(const std::shared_ptr<Outbox> &outbox, const QString &reason)
{
    markClosed(*outbox, reason);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_removed.push_back(outbox);
    }
    const uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof one);
}

// Returns once a full pass has worked through what was listed before the call. A full socket may
// still hold queued pieces then. It must not be called on the Sender's thread, so not from a Done
// callback, because that thread would wait for itself.
void Sender::waitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Each caller takes a number. With callers 5 and 6 waiting, a pass that read 6 sets m_idleDone
    // to 6 and frees both.
    const quint64 asked = ++m_idleAsked;
    const uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof one);
    m_idle.wait(lock, [&] { return m_idleDone >= asked; });
}

void Sender::schedule(Outbox *outbox)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One wake is enough for a list that isn't empty yet: whoever put in the first entry
        // writes it, and the Sender takes the whole list.
        first = m_ready.empty();
        m_ready.push_back(outbox->shared_from_this());
    }
    if (first) {
        const uint64_t one = 1;
        (void)::write(m_wake, &one, sizeof one);
    }
}

void Sender::schedule(const std::vector<std::shared_ptr<Outbox>> &outboxes)
{
    if (outboxes.empty())
        return;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        first = m_ready.empty();
        m_ready.insert(m_ready.end(), outboxes.begin(), outboxes.end());
    }
    if (first) {
        const uint64_t one = 1;
        (void)::write(m_wake, &one, sizeof one);
    }
}

void Sender::close(Outbox &outbox, const QString &reason)
{
    if (!markClosed(outbox, reason))
        return;
    // What it still holds is let go on the Sender's thread, which may be writing from it right now.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ready.push_back(outbox.shared_from_this());
    }
    const uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof one);
    // Called on the closing thread with no lock held; that is the Sender's own thread when a write
    // fails or a peer stalls.
    m_drop(outbox, reason);
}

void Sender::run()
{
    epoll_event events[64];
    for (;;) {
        // Without a blocked outbox there is nothing to time, so the wait has no end. With one, a
        // peer past the limit is found about 100 ms late at most, plus the time of the pass.
        const int timeout = m_blocked.empty() ? -1 : StallCheckMs;
        const int n = ::epoll_wait(m_epoll, events, 64, timeout);
        // Taken before the lists: a wake that comes after this finds its outbox in the lists or wakes
        // the next wait.
        uint64_t wakes;
        (void)::read(m_wake, &wakes, sizeof wakes);
        std::vector<std::shared_ptr<Outbox>> ready;
        std::vector<std::pair<std::shared_ptr<Outbox>, std::shared_ptr<void>>> added;
        std::vector<std::shared_ptr<Outbox>> removed;
        bool quit = false;
        quint64 idleAsked = 0;
        {
            // Taken together under one lock, so the number answered to waitIdle() covers just the
            // work in these lists.
            std::lock_guard<std::mutex> lock(m_mutex);
            ready.swap(m_ready);
            added.swap(m_added);
            removed.swap(m_removed);
            quit = m_quit;
            idleAsked = m_idleAsked;
        }
        // Before the events, which look their outbox up in this map.
        for (auto &[outbox, keeper] : added)
            m_outboxes.emplace(outbox.get(), Watched{outbox, std::move(keeper)});
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr)
                continue; // the wake
            // The pointer from epoll serves only as a key and is not followed until the map has
            // confirmed it.
            const auto found = m_outboxes.find(static_cast<Outbox *>(events[i].data.ptr));
            if (found != m_outboxes.end())
                ready.push_back(found->second.outbox);
        }
        for (const auto &outbox : ready)
            drain(*outbox);
        // The order matters: the socket leaves epoll while its descriptor is still open, and
        // erasing the map entry comes last because it may let go of the keeper that owns the
        // socket.
        for (const auto &outbox : removed) {
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, outbox->fd(), nullptr);
            drain(*outbox); // closed: lets go of what it held
            m_blocked.erase(outbox.get());
            m_outboxes.erase(outbox.get());
        }
        checkStalls();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_idleDone = idleAsked;
        }
        m_idle.notify_all();
        if (quit) {
            // Whatever is still watched at the end is closed without m_drop; an outbox closed
            // earlier keeps its first reason.
            for (auto &[raw, watched] : m_outboxes) {
                markClosed(*watched.outbox, QStringLiteral("Server stopped"));
                drain(*watched.outbox);
            }
            m_outboxes.clear();
            return;
        }
    }
}

// Each round picks what to write under the lock, writes without it so that pushes don't wait for
// the socket, and accounts for the result under it again.
void Sender::drain(Outbox &outbox)
{
    for (;;) {
        iovec iov[MaxIov];
        int count = 0;
        Outbox::Piece *bodyPiece = nullptr;
        std::vector<Outbox::Piece> dropped;
        QString closeReason;
        {
            std::lock_guard<std::mutex> lock(outbox.m_mutex);
            if (outbox.m_closed) {
                dropped.assign(std::make_move_iterator(outbox.m_pieces.begin()),
                               std::make_move_iterator(outbox.m_pieces.end()));
                outbox.m_pieces.clear();
                outbox.m_bytes = 0;
                outbox.m_scheduled = false;
                closeReason = outbox.m_closeReason;
            } else if (outbox.m_pieces.empty()) {
                // Cleared under the same lock that showed the queue empty. A push just after it
                // sees false and schedules; with a gap between the two, its piece could wait with
                // nobody coming for it.
                outbox.m_scheduled = false;
                outbox.m_waitingSince = {};
                m_blocked.erase(&outbox);
                return;
            } else {
                // Pieces are only taken off the front, by this thread, so they stay put while the
                // lock is let go: queueing threads only add at the back.
                for (auto &piece : outbox.m_pieces) {
                    if (count == MaxIov)
                        break;
                    // A file body is sent alone, once it is at the front. With two lines and then
                    // a body queued, the first round gathers the lines and stops here, and a later
                    // one sends the body.
                    if (piece.body.fd) {
                        if (count == 0)
                            bodyPiece = &piece;
                        break;
                    }
                    iov[count].iov_base = const_cast<char *>(piece.bytes.constData()) + piece.written;
                    iov[count].iov_len = size_t(piece.bytes.size() - piece.written);
                    ++count;
                }
            }
        }
        // Outside the lock, since the callbacks may come back to this outbox.
        if (!closeReason.isNull()) {
            m_blocked.erase(&outbox);
            for (Outbox::Piece &piece : dropped)
                if (piece.done)
                    piece.done(closeReason, piece.bodySent);
            return;
        }

        ssize_t written = 0;
        if (bodyPiece) {
            // sendfile reads from this offset and leaves the file's own position alone, so one
            // descriptor can serve several outboxes at once.
            off_t offset = off_t(bodyPiece->bodySent);
            const qint64 left = bodyPiece->body.size - bodyPiece->bodySent;
            // A body of 600 KiB takes at least three calls: 256, 256 and 88. An empty one skips
            // the call, because 0 from sendfile means the end of the file, and is finished below.
            written = left == 0 ? 0 : ::sendfile(outbox.fd(), *bodyPiece->body.fd, &offset, size_t(std::min(left, BodyChunk)));
            if (left > 0 && written == 0) {
                // The file ended before the size that was announced: the stream can't go on.
                close(outbox, QString::fromLatin1(errors::NoDataToRead));
                // The next round finds the outbox closed and lets its pieces go.
                continue;
            }
        } else {
            msghdr message{};
            message.msg_iov = iov;
            message.msg_iovlen = size_t(count);
            // The flags keep this call from blocking or raising SIGPIPE. sendfile takes no such
            // flags, so it depends on the socket being non-blocking and on the thread's signal
            // mask.
            written = ::sendmsg(outbox.fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (written < 0) {
            const int code = errno;
            if (code == EINTR)
                continue;
            if (code == EAGAIN || code == EWOULDBLOCK) {
                std::lock_guard<std::mutex> lock(outbox.m_mutex);
                // Only the first refusal sets the time, so repeated tries don't push the stall
                // limit back.
                if (outbox.m_waitingSince == std::chrono::steady_clock::time_point{})
                    outbox.m_waitingSince = std::chrono::steady_clock::now();
                m_blocked.insert(&outbox);
                return; // the socket tells when it has room
            }
            close(outbox, socketErrorText(code));
            continue;
        }

        // Account for what went, and take finished pieces off the front.
        std::vector<Outbox::Piece> finished;
        {
            std::lock_guard<std::mutex> lock(outbox.m_mutex);
            // The outbox may stay in m_blocked until its queue is empty; checkStalls() passes over
            // a zero time.
            outbox.m_waitingSince = {};
            if (bodyPiece) {
                // Still the front piece: a close from another thread in the meantime sets the flag
                // but leaves the queue alone.
                bodyPiece->bodySent += written;
                if (bodyPiece->bodySent == bodyPiece->body.size) {
                    finished.push_back(std::move(outbox.m_pieces.front()));
                    outbox.m_pieces.pop_front();
                }
            } else {
                qint64 left = written;
                // With pieces of 100 and 50 bytes and 120 written, the first is finished and the
                // second stays with 20 written, so the next round starts at its byte 20.
                while (left > 0 && !outbox.m_pieces.empty()) {
                    Outbox::Piece &front = outbox.m_pieces.front();
                    const qint64 take = std::min<qint64>(left, front.bytes.size() - front.written);
                    front.written += take;
                    left -= take;
                    if (front.written < front.bytes.size())
                        break;
                    outbox.m_bytes -= front.bytes.size() + PieceOverhead;
                    finished.push_back(std::move(front));
                    outbox.m_pieces.pop_front();
                }
            }
        }
        // After the lock is released, so that a callback can queue the next message on this same
        // outbox.
        for (Outbox::Piece &piece : finished)
            if (piece.done)
                piece.done(QString(), piece.bodySent);
    }
}

void Sender::checkStalls()
{
    const std::chrono::milliseconds limit = m_stallLimit;
    // A limit of zero or less turns the check off.
    if (limit.count() <= 0 || m_blocked.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    // Collected first, because drain() erases from m_blocked, which would upset the loop over it.
    std::vector<std::shared_ptr<Outbox>> stalled;
    for (Outbox *raw : m_blocked) {
        std::lock_guard<std::mutex> lock(raw->m_mutex);
        if (raw->m_waitingSince != std::chrono::steady_clock::time_point{} && now - raw->m_waitingSince >= limit)
            stalled.push_back(raw->shared_from_this());
    }
    for (const auto &outbox : stalled) {
        // It stopped reading: drop it rather than hold its queue for ever.
        close(*outbox, socketErrorText(ETIMEDOUT));
        // Lets the queue go in this pass; close() has listed the outbox as ready too, and the
        // second drain finds nothing left.
        drain(*outbox);
    }
}

} // namespace tolvane
