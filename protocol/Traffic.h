#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

namespace tolvane::traffic {

// Which way bytes went, seen from this program.
enum class Direction { In, Out };

// Who made the bytes that went out (In is always the peer's).
enum class Origin {
    Peer,     // received from the peer
    Typed,    // the operator's or the user's send: typed, a saved message, a repeat, a sequence, a file
    Relayed,  // another peer's bytes passed on by the server
    Rule,     // an automatic answer
};

// One connection as the traffic sees it: its real addresses and ports, for a capture, and the
// address it is named by in the logs. id is unique for the life of the process.
struct Stream
{
    quint64 id = 0;
    QString address;     // as the peer is named in the logs and lists (the server's peer address)
    QString localIp;     // numeric, IPv4 dotted or IPv6 text
    quint16 localPort = 0;
    QString peerIp;
    quint16 peerPort = 0;
    bool encrypted = false;
};

// Where the bytes of raw connections go, as they happen. Called on the engine's threads (never the
// window's); for one stream, the In calls come in the order the bytes arrived and the Out calls in the
// order the bytes are written to the stream (plain bytes; a TLS stream's bytes before encryption).
// Every member may be empty.
struct Sink
{
    std::function<void(const Stream &stream)> opened;
    std::function<void(quint64 id, Direction direction, QByteArrayView bytes, Origin origin)> bytes;
    std::function<void(quint64 id)> closed;
};

// What has gone each way on one connection, in every mode: bytes of the stream (plain bytes, a TLS
// stream's before encryption) and messages (lines in the protocol, reads and sends in raw mode).
struct Counts
{
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    qint64 messagesIn = 0;
    qint64 messagesOut = 0;
};

// The counters one connection keeps, written by its threads, read by anybody.
class Counters
{
public:
    void addIn(qint64 bytes, qint64 messages)
    {
        m_bytesIn.fetch_add(bytes, std::memory_order_relaxed);
        m_messagesIn.fetch_add(messages, std::memory_order_relaxed);
    }
    void addOut(qint64 bytes, qint64 messages)
    {
        m_bytesOut.fetch_add(bytes, std::memory_order_relaxed);
        m_messagesOut.fetch_add(messages, std::memory_order_relaxed);
    }
    Counts counts() const
    {
        return Counts{m_bytesIn.load(std::memory_order_relaxed), m_bytesOut.load(std::memory_order_relaxed),
                      m_messagesIn.load(std::memory_order_relaxed),
                      m_messagesOut.load(std::memory_order_relaxed)};
    }

private:
    std::atomic<qint64> m_bytesIn{0};
    std::atomic<qint64> m_bytesOut{0};
    std::atomic<qint64> m_messagesIn{0};
    std::atomic<qint64> m_messagesOut{0};
};

// A new stream id, unique for the life of the process.
inline quint64 nextStreamId()
{
    static std::atomic<quint64> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

} // namespace tolvane::traffic
