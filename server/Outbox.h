#pragma once

#include "protocol/BodyFrame.h"
#include "protocol/Traffic.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

namespace tolvane {

class Connection;

// What the server writes to one peer, waiting its turn: whole messages in the order they were queued.
// Only the Sender's thread touches it; everybody else asks the Sender (server/Sender.h).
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
        // Without fd: opens the file when the body's turn comes, on the BodyPump's thread, or throws
        // saying why it can't be sent. So a body that waits holds no descriptor, and nothing of its
        // message (not even the head) goes out when its file can't be opened.
        std::function<std::shared_ptr<const int>()> open;
        // Of a protocol of its own (two Tolvanes): what goes around the body's bytes, decided where the
        // file was checked; only the BodyPump's thread uses it, from the body's turn on.
        std::unique_ptr<BodyFrame> frame;
    };

    // connection: the peer's, its socket non-blocking; written through its stream, plain or encrypted.
    // Whoever owns it gives the Sender something that keeps it (Sender::add), so its socket's number
    // can't go to another peer's socket while the Sender still writes through it.
    Outbox(Connection &connection, int socket) : m_connection(connection), m_fd(socket) {}
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    int fd() const { return m_fd; }
    Connection &connection() const { return m_connection; }

    // Of the connection's traffic, set before the outbox is shared: its counters (what is written is
    // counted as it goes), its stream, and whether what is queued is told to the Sender's tap (a raw
    // connection's).
    traffic::Counters *counters = nullptr;
    quint64 stream = 0;
    bool tapped = false;

private:
    friend class Sender;

    // What a file body or a reported message needs beside its bytes; most pieces (relayed lines) have
    // none, which keeps the queue of a busy peer small.
    struct Extra
    {
        Body body;
        qint64 bodySent = 0;
        Done done;
        QByteArray head; // of a body opened at its turn: its head lines, written once it is open
    };
    struct Piece
    {
        QByteArray bytes;
        std::unique_ptr<Extra> extra;
        traffic::Origin origin = traffic::Origin::Typed;
    };

    Connection &m_connection;
    const int m_fd;

    std::deque<Piece> m_pieces;
    // The file body the BodyPump is writing, taken off the front of m_pieces; nothing else is written
    // to the socket meanwhile.
    std::unique_ptr<Extra> m_bodyOut;
    // How much of the front piece's bytes the socket has taken.
    qsizetype m_frontWritten = 0;
    qint64 m_bytes = 0;
    bool m_ready = false; // in the Sender's list of outboxes to drain this pass
    // The peer sends no more: once the queue is empty, the writing side is shut and the outbox closes.
    bool m_finishing = false;
    bool m_closed = false;
    bool m_dropped = false; // closed to drop the peer (a limit, a stream that can't go on)
    QString m_closeReason;
    // Since when the queue has waited for the socket to take something; zero while it takes.
    std::chrono::steady_clock::time_point m_waitingSince{};
};

} // namespace tolvane
