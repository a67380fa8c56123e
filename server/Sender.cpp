#include "server/Sender.h"

#include "protocol/Connection.h"
#include "protocol/ProtocolError.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace tolvane {

namespace {

// Buffers handed to the socket in one call.
constexpr int MaxIov = 256;
// An outbox's share of one pass; then the next outbox has its turn.
constexpr qint64 Share = 256 * 1024;
// How often the Sender looks for sockets that have taken nothing for the stall limit.
constexpr int StallCheckMs = 100;
// Bookkeeping counted against the queue limit for each queued piece, beside its bytes.
constexpr qint64 PieceOverhead = 64;
// How many times one pass takes what was asked for meanwhile before it writes.
constexpr int MaxTakeRounds = 4;
// Relayed bytes handed to the Sender and not yet queued to their targets, beyond which a relaying
// connection waits for the Sender's thread.
constexpr qint64 RelayBacklogLimit = 4 * 1024 * 1024;

QString socketErrorText(int code)
{
    return QString::fromStdString(SocketError(code, std::strerror(code)).what());
}

} // namespace

bool Sender::isBody(const Outbox::Piece &piece)
{
    return piece.extra && (piece.extra->body.fd || piece.extra->body.open);
}

Sender::Sender(Closed closed)
    : m_onClosed(std::move(closed)), m_queueLimit(std::numeric_limits<qint64>::max()),
      m_stallLimit(std::chrono::milliseconds(0))
{
    // Bodies come back as requests, in their turn with the rest.
    m_pump = std::make_unique<BodyPump>([this](std::unique_ptr<BodyPump::Job> job) {
        Request request{Request::BodyEnded, {}, {}, {}, {}, {}, {}};
        request.job = std::move(job);
        post(std::move(request));
    });
    m_thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "tv-sender");
        run();
    });
}

Sender::~Sender()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_caughtUp.notify_all();
    m_epoll.wake();
    m_thread.join();
    // Every body still out comes back before the pump goes.
    m_pump.reset();
    // Asked for after the thread's last pass: nothing of it goes out.
    for (Request &request : m_requests)
        if (request.extra && request.extra->done)
            request.extra->done(QStringLiteral("Server stopped"), 0);
}

void Sender::post(Request request)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        first = m_requests.empty();
        m_requests.push_back(std::move(request));
    }
    if (first)
        m_epoll.wake();
}

void Sender::setStallLimit(std::chrono::milliseconds limit)
{
    m_stallLimit = limit;
    m_pump->setStallLimit(limit);
}

void Sender::add(const std::shared_ptr<Outbox> &outbox, std::shared_ptr<void> keeper)
{
    epoll_event event{};
    // Edge-triggered: told once each time a full socket gets room again.
    event.events = EPOLLOUT | EPOLLET;
    event.data.ptr = outbox.get();
    if (::epoll_ctl(m_epoll.fd(), EPOLL_CTL_ADD, outbox->fd(), &event) != 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    post(Request{Request::Add, outbox, {}, std::move(keeper), {}, {}, {}});
}

void Sender::finish(const std::shared_ptr<Outbox> &outbox)
{
    post(Request{Request::Finish, outbox, {}, {}, {}, {}, {}});
}

void Sender::remove(const std::shared_ptr<Outbox> &outbox, const QString &reason)
{
    post(Request{Request::Remove, outbox, {}, {}, {}, {}, reason});
}

void Sender::queueLines(const std::shared_ptr<Outbox> &outbox, QByteArray framed, Outbox::Done done,
                        traffic::Origin origin)
{
    std::unique_ptr<Outbox::Extra> extra;
    if (done) {
        extra = std::make_unique<Outbox::Extra>();
        extra->done = std::move(done);
    }
    Request request{Request::Queue, outbox, {}, {}, std::move(framed), std::move(extra), {}};
    request.origin = origin;
    post(std::move(request));
}

void Sender::queueMessage(const std::shared_ptr<Outbox> &outbox, QByteArray framedHead, Outbox::Body body,
                          Outbox::Done done)
{
    auto extra = std::make_unique<Outbox::Extra>();
    extra->body = std::move(body);
    extra->done = std::move(done);
    post(Request{Request::Queue, outbox, {}, {}, std::move(framedHead), std::move(extra), {}});
}

void Sender::relay(std::vector<Relay> &relays)
{
    if (relays.empty())
        return;
    bool first = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_caughtUp.wait(lock, [this] { return m_relayBacklog < RelayBacklogLimit || m_quit; });
        first = m_requests.empty();
        for (Relay &relay : relays) {
            m_relayBacklog += relay.framed.size();
            m_requests.push_back(
                Request{Request::Relay, {}, std::move(relay.targets), {}, std::move(relay.framed), {}, {}});
            m_requests.back().except = relay.except;
            m_requests.back().origin = traffic::Origin::Relayed;
        }
    }
    relays.clear();
    if (first)
        m_epoll.wake();
}

void Sender::waitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const quint64 asked = ++m_idleAsked;
    m_epoll.wake();
    m_idle.wait(lock, [&] { return m_idleDone >= asked; });
}

void Sender::run()
{
    epoll_event events[64];
    std::vector<Request> requests;
    std::vector<std::shared_ptr<Outbox>> ready;
    for (;;) {
        // Outboxes left with work after their share go on at once; the others wait for their socket.
        const int timeout = !m_ready.empty() ? 0 : m_blocked.empty() ? -1 : StallCheckMs;
        const int n = ::epoll_wait(m_epoll.fd(), events, 64, timeout);
        // Before the requests are taken: a request made after this finds its way into this pass or wakes
        // the next wait.
        m_epoll.takeWakes();
        bool quit = false;
        quint64 idleAsked = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            requests.swap(m_requests);
            m_relayBacklog = 0;
            quit = m_quit;
            idleAsked = m_idleAsked;
        }
        m_caughtUp.notify_all();
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr)
                continue; // the wake
            const auto found = m_outboxes.find(static_cast<Outbox *>(events[i].data.ptr));
            if (found != m_outboxes.end() && !found->second.outbox->m_ready) {
                found->second.outbox->m_ready = true;
                m_ready.push_back(found->second.outbox);
            }
        }
        // Everything asked for is queued first, then each outbox is written once: what arrived for a
        // peer meanwhile goes in one call. What more came while these were queued (relays from other
        // loops' readers) joins them, so a target gets one write for many readers' lines.
        for (int round = 1;; ++round) {
            for (Request &request : requests)
                take(request);
            requests.clear();
            if (round == MaxTakeRounds)
                break;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_requests.empty())
                break;
            requests.swap(m_requests);
            m_relayBacklog = 0;
            quit = quit || m_quit;
            idleAsked = m_idleAsked;
        }
        m_caughtUp.notify_all();
        ready.swap(m_ready);
        for (const auto &outbox : ready) {
            outbox->m_ready = false;
            drain(outbox);
        }
        ready.clear();
        checkStalls();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_idleDone = idleAsked;
        }
        m_idle.notify_all();
        if (quit) {
            std::vector<Outbox *> all;
            for (auto &[raw, watched] : m_outboxes)
                all.push_back(raw);
            for (Outbox *outbox : all)
                close(*outbox, QStringLiteral("Server stopped"), false);
            return;
        }
    }
}

void Sender::take(Request &request)
{
    switch (request.kind) {
    case Request::Add:
        m_outboxes.emplace(request.outbox.get(), Watched{request.outbox, std::move(request.keeper)});
        break;
    case Request::Finish:
        if (!request.outbox->m_closed) {
            request.outbox->m_finishing = true;
            // Closes it at once when nothing is left to write.
            drain(request.outbox);
        }
        break;
    case Request::Remove:
        close(*request.outbox, request.reason, false);
        break;
    case Request::Queue: {
        // Lines are counted for the protocol's connections alone; a raw piece is one message.
        const qint64 lines = request.outbox->tapped ? 0 : request.bytes.count('\n');
        if (request.extra && request.extra->body.fd) {
            // The head lines (if any), then the body, which carries the report.
            if (!request.bytes.isEmpty())
                append(request.outbox, Outbox::Piece{std::move(request.bytes), nullptr, request.origin},
                       lines);
            append(request.outbox, Outbox::Piece{QByteArray(), std::move(request.extra), request.origin}, 0);
        } else {
            // Lines, or a body to open at its turn with its head lines: one piece until the file is
            // open, so the head goes only with a body to follow it.
            append(request.outbox,
                   Outbox::Piece{std::move(request.bytes), std::move(request.extra), request.origin}, lines);
        }
        break;
    }
    case Request::Relay: {
        // Every connection of a server speaks the same: raw ones count no lines.
        const bool counted = !request.targets->empty() && !request.targets->front()->tapped;
        const qint64 lines = counted ? request.bytes.count('\n') : 0;
        for (const auto &target : *request.targets)
            if (!target->m_closed && target.get() != request.except)
                append(target, Outbox::Piece{request.bytes, nullptr, traffic::Origin::Relayed}, lines);
        break;
    }
    case Request::BodyEnded:
        bodyEnded(std::move(request.job));
        break;
    }
}

void Sender::append(const std::shared_ptr<Outbox> &outbox, Outbox::Piece piece, qint64 lines)
{
    if (outbox->m_closed) {
        // The peer is gone or dropped: the message goes nowhere.
        if (piece.extra && piece.extra->done)
            piece.extra->done(outbox->m_closeReason, 0);
        return;
    }
    outbox->m_bytes += piece.bytes.size() + PieceOverhead;
    if (outbox->counters && !piece.bytes.isEmpty())
        // A raw piece is one message; in the protocol, each line is.
        outbox->counters->addOut(0, outbox->tapped ? 1 : lines);
    if (outbox->tapped && m_tap && !piece.bytes.isEmpty())
        m_tap(*outbox, piece.bytes, piece.origin);
    outbox->m_pieces.push_back(std::move(piece));
    if (outbox->m_bytes > m_queueLimit) {
        close(*outbox, QStringLiteral("Send queue full"), true);
        return;
    }
    if (!outbox->m_ready) {
        outbox->m_ready = true;
        m_ready.push_back(outbox);
    }
}

void Sender::close(Outbox &outbox, const QString &reason, bool dropped)
{
    if (outbox.m_closed)
        return;
    outbox.m_closed = true;
    outbox.m_dropped = dropped;
    outbox.m_closeReason = reason;
    std::deque<Outbox::Piece> pieces;
    pieces.swap(outbox.m_pieces);
    outbox.m_bytes = 0;
    outbox.m_frontWritten = 0;
    outbox.m_waitingSince = {};
    m_blocked.erase(&outbox);
    for (Outbox::Piece &piece : pieces)
        if (piece.extra && piece.extra->done)
            piece.extra->done(reason, piece.extra->bodySent);
    if (outbox.m_bodyOut)
        m_pump->cancel(&outbox, reason); // forgotten when the body comes back
    else
        forget(outbox);
}

void Sender::forget(Outbox &outbox)
{
    ::epoll_ctl(m_epoll.fd(), EPOLL_CTL_DEL, outbox.fd(), nullptr);
    const auto found = m_outboxes.find(&outbox);
    if (found == m_outboxes.end())
        return;
    Watched watched = std::move(found->second);
    m_outboxes.erase(found);
    m_onClosed(std::move(watched.keeper), outbox.m_closeReason, outbox.m_dropped);
}

void Sender::bodyEnded(std::unique_ptr<BodyPump::Job> job)
{
    const auto found = m_outboxes.find(static_cast<Outbox *>(const_cast<void *>(job->key)));
    if (found == m_outboxes.end())
        return;
    const std::shared_ptr<Outbox> outbox = found->second.outbox;
    std::unique_ptr<Outbox::Extra> extra = std::move(outbox->m_bodyOut);
    const bool opened = job->open && job->error.isEmpty();
    if (opened && !outbox->m_closed) {
        // Back at the front as a body opened from the start: its head, then the body itself.
        extra->body.fd = std::move(job->file);
        extra->body.open = nullptr;
        job.reset();
        QByteArray head = std::move(extra->head);
        outbox->m_bytes += head.size() + 2 * PieceOverhead;
        outbox->m_pieces.push_front(Outbox::Piece{QByteArray(), std::move(extra)});
        outbox->m_pieces.push_front(Outbox::Piece{std::move(head), nullptr});
        watch(*outbox, true);
        drain(outbox);
        return;
    }
    extra->bodySent = job->sent;
    if (outbox->m_closed) {
        // A body that went whole before the close heard of it went whole all the same.
        if (extra->done)
            extra->done(job->error.isEmpty() && !opened ? QString() : outbox->m_closeReason, extra->bodySent);
        forget(*outbox);
        return;
    }
    const QString error = job->error;
    const bool drop = job->drop;
    job.reset(); // the pump's hold on the socket
    if (extra->done)
        extra->done(error, extra->bodySent);
    if (!error.isEmpty()) {
        close(*outbox, error, drop);
        return;
    }
    watch(*outbox, true);
    drain(outbox);
}

void Sender::watch(Outbox &outbox, bool on)
{
    epoll_event event{};
    // Edge-triggered: told once each time a full socket gets room again.
    event.events = on ? EPOLLOUT | EPOLLET : 0;
    event.data.ptr = &outbox;
    ::epoll_ctl(m_epoll.fd(), EPOLL_CTL_MOD, outbox.fd(), &event);
}

void Sender::drain(const std::shared_ptr<Outbox> &box)
{
    Outbox &outbox = *box;
    qint64 share = Share;
    while (!outbox.m_closed && !outbox.m_bodyOut && !outbox.m_pieces.empty()) {
        if (share <= 0) {
            // Its share of this pass is used: the others go first, then it goes on.
            if (!outbox.m_ready) {
                outbox.m_ready = true;
                m_ready.push_back(box);
            }
            return;
        }
        Outbox::Piece &front = outbox.m_pieces.front();
        if (isBody(front)) {
            // Written by the pump; nothing else goes to this socket until it comes back.
            auto job = std::make_unique<BodyPump::Job>();
            job->key = &outbox;
            job->keeper = m_outboxes.at(&outbox).keeper;
            job->socket = outbox.fd();
            job->connection = &outbox.connection();
            job->file = front.extra->body.fd;
            job->size = front.extra->body.size;
            job->counters = outbox.counters;
            if (outbox.tapped && m_tap) {
                job->tap = [this, box](QByteArrayView bytes) { m_tap(*box, bytes, traffic::Origin::Typed); };
                if (outbox.counters)
                    outbox.counters->addOut(0, 1);
            }
            outbox.m_bytes -= front.bytes.size() + PieceOverhead;
            if (!job->file) {
                // Its turn has come: the pump opens the file, then the head and the body go as any.
                job->open = front.extra->body.open;
                front.extra->head = std::move(front.bytes);
            } else {
                // What goes around the body goes with the job that writes it.
                job->frame = std::move(front.extra->body.frame);
            }
            outbox.m_bodyOut = std::move(front.extra);
            outbox.m_pieces.pop_front();
            outbox.m_waitingSince = {};
            m_blocked.erase(&outbox);
            // This thread hears nothing of the socket while the pump has it.
            watch(outbox, false);
            m_pump->start(std::move(job));
            return;
        }
        iovec iov[MaxIov];
        int count = 0;
        qsizetype skip = outbox.m_frontWritten;
        for (const Outbox::Piece &piece : outbox.m_pieces) {
            if (count == MaxIov || isBody(piece))
                break;
            iov[count].iov_base = const_cast<char *>(piece.bytes.constData()) + skip;
            iov[count].iov_len = size_t(piece.bytes.size() - skip);
            skip = 0;
            ++count;
        }
        short wait = 0;
        const ssize_t written = outbox.connection().writeAvailable(iov, count, wait);
        if (written < 0) {
            const int code = errno;
            if (code == EINTR)
                continue;
            if (code == EAGAIN || code == EWOULDBLOCK) {
                if (outbox.m_waitingSince == std::chrono::steady_clock::time_point{})
                    outbox.m_waitingSince = std::chrono::steady_clock::now();
                m_blocked.insert(&outbox);
                return; // the socket tells when it has room
            }
            close(outbox, socketErrorText(code), false);
            return;
        }
        outbox.m_waitingSince = {};
        share -= written;
        // Account for what went, and take finished pieces off the front.
        qint64 left = written;
        while (!outbox.m_pieces.empty() && !isBody(outbox.m_pieces.front())) {
            const qint64 rest = outbox.m_pieces.front().bytes.size() - outbox.m_frontWritten;
            if (rest > left) {
                outbox.m_frontWritten += left;
                break;
            }
            left -= rest;
            Outbox::Piece piece = std::move(outbox.m_pieces.front());
            outbox.m_pieces.pop_front();
            outbox.m_frontWritten = 0;
            outbox.m_bytes -= piece.bytes.size() + PieceOverhead;
            if (piece.extra && piece.extra->done)
                piece.extra->done(QString(), 0);
        }
    }
    if (outbox.m_closed || outbox.m_bodyOut)
        return;
    outbox.m_waitingSince = {};
    m_blocked.erase(&outbox);
    if (outbox.m_finishing) {
        // Everything queued before the peer's end went: initiate graceful connection closure.
        outbox.connection().shutdownWrite();
        close(outbox, QString::fromLatin1(errors::ConnectionClosedGracefully), false);
    }
}

void Sender::checkStalls()
{
    const std::chrono::milliseconds limit = m_stallLimit;
    if (limit.count() <= 0 || m_blocked.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<Outbox *> stalled;
    for (Outbox *outbox : m_blocked)
        if (outbox->m_waitingSince != std::chrono::steady_clock::time_point{} &&
            now - outbox->m_waitingSince >= limit)
            stalled.push_back(outbox);
    // It stopped reading: drop it rather than hold its queue for ever.
    for (Outbox *outbox : stalled)
        close(*outbox, socketErrorText(ETIMEDOUT), true);
}

} // namespace tolvane
