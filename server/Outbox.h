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
//
// A relayed line is one shared buffer queued to every target (QByteArray shares its bytes, so a line
// for 200 peers is stored once). A file body is queued as the file and a range, sent from the page
// cache by the Sender. Queued pieces are only ever written by the Sender's thread, so a message never
// interleaves with another, and no thread that queues ever waits for the peer.
class Outbox : public std::enable_shared_from_this<Outbox>
{
public:
    // Called once for a message that asked for it, on the Sender's thread or the queueing one: with an
    // empty error when the message went out whole, else with why it did not (the peer failed or went,
    // or the server stopped); bodyBytes is how much of its body went out.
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

    // Queue pieces of one message together (lines already framed with CR LF, then an optional body);
    // done, if set, reports when the last piece is written or dropped. False when the outbox is closed
    // (the peer is gone); done has then been called with the reason.
    bool queueLines(QByteArray framed, Done done = {});
    // The same when one buffer goes to many outboxes: an outbox that needs the Sender's attention is
    // added to wake instead of being scheduled alone; hand wake to Sender::schedule after the last one.
    bool queueLines(QByteArray framed, std::vector<std::shared_ptr<Outbox>> &wake);
    bool queueMessage(QByteArray framedHead, Body body, Done done);

private:
    friend class Sender;

    struct Piece
    {
        QByteArray bytes;
        qsizetype written = 0;
        Body body;
        qint64 bodySent = 0;
        Done done;
    };

    bool push(Piece head, Piece *body, std::vector<std::shared_ptr<Outbox>> *wake = nullptr);

    const int m_fd;
    const QString m_address;
    class Sender *m_sender = nullptr;

    // This mutex guards the fields below it.
    mutable std::mutex m_mutex;
    std::deque<Piece> m_pieces;
    qint64 m_bytes = 0;
    bool m_scheduled = false; // in the Sender's list of outboxes to drain
    bool m_closed = false;
    QString m_closeReason;
    // Since when the queue has waited for the socket to take something; zero while it takes.
    std::chrono::steady_clock::time_point m_waitingSince{};
};

// The one thread that writes to every peer of a server. It drains each outbox as far as its socket
// takes without waiting, then waits for the socket to have room (epoll), so a slow peer holds up nobody.
// A peer whose queue holds more than the queue limit, or whose socket takes nothing for the stall
// limit, is dropped: its outbox closes, and drop(address, reason) is told so the connection can end.
class Sender
{
public:
    using Drop = std::function<void(Outbox &outbox, const QString &reason)>;

    explicit Sender(Drop drop);
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    void setQueueLimit(qint64 bytes) { m_queueLimit = bytes; }
    qint64 queueLimit() const { return m_queueLimit; }
    void setStallLimit(std::chrono::milliseconds limit) { m_stallLimit = limit; }

    // Starts writing for outbox; keeper keeps its socket open, and is let go once the outbox is
    // removed and done with. Throws std::system_error when the system can't watch the socket.
    void add(const std::shared_ptr<Outbox> &outbox, std::shared_ptr<void> keeper);
    // The peer has gone: what it still had queued is dropped with reason, and its socket is left alone
    // from here on. Returns at once; the socket must stay open until the outbox goes.
    void remove(const std::shared_ptr<Outbox> &outbox, const QString &reason);
    // Returns once the sender thread has dealt with everything asked of it before the call: removed
    // outboxes are let go and what their messages had to report has been reported.
    void waitIdle();
    // Has the Sender look at every outbox in outboxes (queued with a wake list), with one wake-up.
    void schedule(const std::vector<std::shared_ptr<Outbox>> &outboxes);

private:
    friend class Outbox;

    void schedule(Outbox *outbox);
    void run();
    // Writes as much of outbox as its socket takes now; lets go of what a closed one holds.
    void drain(Outbox &outbox);
    // Drops a peer: closes its outbox (its pieces go on this thread) and tells drop.
    void close(Outbox &outbox, const QString &reason);
    // False when it was closed already.
    static bool markClosed(Outbox &outbox, const QString &reason);
    void checkStalls();

    Drop m_drop;
    std::atomic<qint64> m_queueLimit;
    std::atomic<std::chrono::milliseconds> m_stallLimit;
    int m_epoll = -1;
    int m_wake = -1;

    // This mutex guards the fields below it.
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Outbox>> m_ready;
    std::vector<std::pair<std::shared_ptr<Outbox>, std::shared_ptr<void>>> m_added;
    std::vector<std::shared_ptr<Outbox>> m_removed;
    bool m_quit = false;
    std::condition_variable m_idle;
    quint64 m_idleAsked = 0;
    quint64 m_idleDone = 0;

    struct Watched
    {
        std::shared_ptr<Outbox> outbox;
        std::shared_ptr<void> keeper;
    };
    // The Sender thread's own: every outbox it writes for, by address of the object.
    std::unordered_map<Outbox *, Watched> m_outboxes;
    // Outboxes whose socket was full at the last try: watched for the stall limit.
    std::unordered_set<Outbox *> m_blocked;
    std::thread m_thread;
};

} // namespace tolvane
