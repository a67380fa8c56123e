#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tolvane {

// What the server writes to one peer, waiting its turn: whole messages in the order they were queued.
// Only the Sender's thread touches it; everybody else asks the Sender (see below).
class Outbox
{
public:
    // Called once for a message that asked for it, on the Sender's thread: with an empty error when
    // the message went out whole, else with why it did not (the peer failed or went, or the server
    // stopped); bodyBytes is how much of its body went out.
    using Done = std::function<void(const QString &error, qint64 bodyBytes)>;

    struct Body
    {
        std::shared_ptr<const int> fd; // a plain file, open for reading; closed when the last user goes
        qint64 size = 0;
    };

    // socket: the peer's connected socket (non-blocking). Whoever owns it gives the Sender something
    // that keeps it open (Sender::add), so its number can't go to another peer's socket while the
    // Sender still writes through it.
    Outbox(int socket, QString address) : m_fd(socket), m_address(std::move(address)) {}
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    const QString &address() const { return m_address; }
    int fd() const { return m_fd; }

private:
    friend class Sender;

    // What a file body or a reported message needs beside its bytes; most pieces (relayed lines) have
    // none, which keeps the queue of a busy peer small.
    struct Extra
    {
        Body body;
        qint64 bodySent = 0;
        Done done;
    };
    struct Piece
    {
        QByteArray bytes;
        std::unique_ptr<Extra> extra;
    };

    const int m_fd;
    const QString m_address;

    std::deque<Piece> m_pieces;
    // How much of the front piece's bytes the socket has taken.
    qsizetype m_frontWritten = 0;
    qint64 m_bytes = 0;
    bool m_ready = false; // in the Sender's list of outboxes to drain this pass
    bool m_closed = false;
    QString m_closeReason;
    // Since when the queue has waited for the socket to take something; zero while it takes.
    std::chrono::steady_clock::time_point m_waitingSince{};
};

// The one thread that writes to every peer of a server.
//
// A relayed line goes like this: the connection thread that read it hands the Sender one buffer and
// the list of targets (relay); the Sender's thread appends that same buffer to each target's Outbox,
// then writes each outbox as far as its socket takes without waiting, and waits for sockets to have
// room (epoll). So a slow peer holds up nobody, and the threads that read never touch another peer's
// queue. Everything else written to peers (deliveries, the operator's chat and push) goes the same
// way, so what one thread asks for reaches each peer in the order asked.
//
// A peer whose queue holds more than the queue limit, or whose socket takes nothing for the stall
// limit, is dropped: its outbox closes, and drop(outbox, reason) is told so the connection can end.
class Sender
{
public:
    using Drop = std::function<void(Outbox &outbox, const QString &reason)>;
    using Targets = std::vector<std::shared_ptr<Outbox>>;

    explicit Sender(Drop drop);
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    void setQueueLimit(qint64 bytes) { m_queueLimit = bytes; }
    void setStallLimit(std::chrono::milliseconds limit) { m_stallLimit = limit; }

    // Starts writing for outbox; keeper keeps its socket open, and is let go once the outbox is
    // removed and done with. Throws std::system_error when the system can't watch the socket.
    void add(const std::shared_ptr<Outbox> &outbox, std::shared_ptr<void> keeper);
    // The peer has gone: what it still had queued is dropped with reason, and its socket is left alone
    // from here on. Returns at once; the socket must stay open until the outbox goes.
    void remove(const std::shared_ptr<Outbox> &outbox, const QString &reason);

    // Queues one message for one peer: lines already framed with CR LF, then, for queueMessage, a file
    // body. done, if set, reports when the last piece is written or dropped. Never waits.
    void queueLines(const std::shared_ptr<Outbox> &outbox, QByteArray framed, Outbox::Done done = {});
    void queueMessage(const std::shared_ptr<Outbox> &outbox, QByteArray framedHead, Outbox::Body body,
                      Outbox::Done done);
    // One buffer of framed lines for every target, shared by all their queues.
    struct Relay
    {
        std::shared_ptr<const Targets> targets;
        QByteArray framed;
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
        enum Kind { Add, Remove, Queue, Relay } kind;
        std::shared_ptr<Outbox> outbox;
        std::shared_ptr<const Targets> targets;
        std::shared_ptr<void> keeper;
        QByteArray bytes;
        std::unique_ptr<Outbox::Extra> extra; // Queue: the body and report, if any
        QString reason;                       // Remove
    };

    void post(Request request);
    void run();
    void take(Request &request);
    void append(const std::shared_ptr<Outbox> &outbox, Outbox::Piece piece);
    // Writes as much of outbox as its socket takes now.
    void drain(Outbox &outbox);
    // Closes an outbox: what it holds is let go with reason. Tells drop when dropped is set.
    void close(Outbox &outbox, const QString &reason, bool dropped);
    void checkStalls();
    static bool isBody(const Outbox::Piece &piece);

    Drop m_drop;
    std::atomic<qint64> m_queueLimit;
    std::atomic<std::chrono::milliseconds> m_stallLimit;
    int m_epoll = -1;
    int m_wake = -1;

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
    std::thread m_thread;
};

} // namespace tolvane
