#pragma once

#include "server/BodyPump.h"
#include "server/Outbox.h"
#include "server/WakeableEpoll.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tolvane {

// The one thread that writes the lines of every peer of a server.
//
// A relayed line goes like this: the reading thread hands the Sender one buffer and the list of
// targets (relay); the Sender's thread appends that same buffer to each target's Outbox, then writes
// each outbox as far as its socket takes without waiting, a bounded share of bytes per outbox and
// pass, and waits for sockets to have room (epoll). So a slow or busy peer holds up nobody, and the
// threads that read never touch another peer's queue. Everything else written to peers (deliveries,
// the operator's chat and push) goes the same way, so what one thread asks for reaches each peer in
// the order asked. A file body, when its turn comes, goes to the BodyPump's thread and the outbox waits
// for it: this thread never reads a file, so it never waits for the disk.
//
// An outbox ends once: its peer's input ended and what was queued went out (finish), or it was
// removed, or its socket failed, or its peer was dropped (the queue limit, the stall limit, a body
// that can't go on). Then closed(keeper, reason, dropped) is told, on the Sender's thread, after every
// queued message has been reported.
class Sender
{
public:
    // dropped: the peer is to be dropped altogether (a limit, a stream that can't go on); a socket that
    // failed is not, since what the peer sent before it went is still to be read.
    using Closed = std::function<void(std::shared_ptr<void> keeper, const QString &reason, bool dropped)>;
    using Targets = std::vector<std::shared_ptr<Outbox>>;

    explicit Sender(Closed closed);
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // The limits a peer is dropped by (the server's defaults: TcpServer::DefaultQueueLimit and
    // DefaultWriteStallLimit); until set, none.
    void setQueueLimit(qint64 bytes) { m_queueLimit = bytes; }
    void setStallLimit(std::chrono::milliseconds limit);
    // Told, on the Sender's thread (a body's bytes: on its pump's), every piece queued for a tapped
    // outbox, in the order it goes to the stream. Set it before the first add.
    using Tap = std::function<void(const Outbox &outbox, QByteArrayView bytes, traffic::Origin origin)>;
    void setTap(Tap tap) { m_tap = std::move(tap); }

    // Starts writing for outbox; keeper keeps its socket open, and is handed to closed once the outbox
    // is done with. Throws std::system_error when the system can't watch the socket.
    void add(const std::shared_ptr<Outbox> &outbox, std::shared_ptr<void> keeper);
    // The peer will send no more: what is queued for it (asked for before this call) still goes out,
    // then its writing side is shut down and the outbox closes. Returns at once.
    void finish(const std::shared_ptr<Outbox> &outbox);
    // The connection is over: what it still had queued is dropped with reason, and its socket is left
    // alone from here on. Returns at once.
    void remove(const std::shared_ptr<Outbox> &outbox, const QString &reason);

    // Queues one message for one peer: lines already framed with CR LF, then, for queueMessage, a file
    // body (one to open at its turn waits with its head lines). done, if set, reports when the last
    // piece is written or dropped; a file that can't be opened at its turn drops the peer. Never waits.
    void queueLines(const std::shared_ptr<Outbox> &outbox, QByteArray framed, Outbox::Done done = {},
                    traffic::Origin origin = traffic::Origin::Typed);
    void queueMessage(const std::shared_ptr<Outbox> &outbox, QByteArray framedHead, Outbox::Body body,
                      Outbox::Done done);
    // One buffer of framed lines for every target, shared by all their queues.
    struct Relay
    {
        std::shared_ptr<const Targets> targets;
        QByteArray framed;
        // Of a raw connection's bytes: the sender's own outbox, which they never go back to.
        const Outbox *except = nullptr;
    };
    // Queues relays, in order, with one hand-over (and empties relays). When the Sender's thread is this
    // far behind already (relayed bytes not yet queued to their targets), the caller waits until it
    // catches up: a reader never runs away from the thread that writes.
    void relay(std::vector<Relay> &relays);

    // Returns once the sender thread has dealt with everything asked of it before the call: removed
    // outboxes are let go and what their messages had to report has been reported.
    void waitIdle();

private:
    // One request to the Sender's thread, taken in the order made.
    struct Request
    {
        enum Kind { Add, Finish, Remove, Queue, Relay, BodyEnded } kind;
        std::shared_ptr<Outbox> outbox;
        std::shared_ptr<const Targets> targets;
        std::shared_ptr<void> keeper;
        QByteArray bytes;
        std::unique_ptr<Outbox::Extra> extra; // Queue: the body and report, if any
        QString reason;                       // Remove
        std::unique_ptr<BodyPump::Job> job;   // BodyEnded
        const Outbox *except = nullptr;       // Relay
        traffic::Origin origin = traffic::Origin::Typed;
    };

    void post(Request request);
    void run();
    void take(Request &request);
    // lines: how many lines the piece holds (what the counters count of a connection in the protocol).
    void append(const std::shared_ptr<Outbox> &outbox, Outbox::Piece piece, qint64 lines);
    // Writes a share of outbox, as much as its socket takes now; a body at the front goes to the pump.
    void drain(const std::shared_ptr<Outbox> &outbox);
    // A body came back from the pump.
    void bodyEnded(std::unique_ptr<BodyPump::Job> job);
    // Whether this thread is told when the outbox's socket has room.
    void watch(Outbox &outbox, bool on);
    // Closes an outbox: what it holds is let go with reason.
    void close(Outbox &outbox, const QString &reason, bool dropped);
    // Once closed and with no body out: forgets the outbox and tells closed.
    void forget(Outbox &outbox);
    void checkStalls();
    static bool isBody(const Outbox::Piece &piece);

    Closed m_onClosed;
    Tap m_tap;
    std::atomic<qint64> m_queueLimit;
    std::atomic<std::chrono::milliseconds> m_stallLimit;
    WakeableEpoll m_epoll;

    // This mutex guards the fields below it.
    std::mutex m_mutex;
    std::vector<Request> m_requests;
    // Relayed bytes in m_requests; relay waits on m_caughtUp while it is over the limit.
    qint64 m_relayBacklog = 0;
    std::condition_variable m_caughtUp;
    bool m_quit = false;
    std::condition_variable m_idle;
    quint64 m_idleAsked = 0;
    quint64 m_idleDone = 0;

    struct Watched
    {
        std::shared_ptr<Outbox> outbox;
        std::shared_ptr<void> keeper;
    };
    // The Sender thread's own from here on.
    // Every outbox it writes for, by address of the object.
    std::unordered_map<Outbox *, Watched> m_outboxes;
    // Outboxes with something new to write in this pass.
    std::vector<std::shared_ptr<Outbox>> m_ready;
    // Outboxes whose socket was full at the last try: watched for the stall limit.
    std::unordered_set<Outbox *> m_blocked;
    // Declared last: its thread ends, handing back every job, before anything above goes.
    std::unique_ptr<BodyPump> m_pump;
    std::thread m_thread;
};

} // namespace tolvane
