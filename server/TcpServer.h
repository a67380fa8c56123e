#pragma once

#include "protocol/Extension.h"
#include "protocol/FolderTree.h"
#include "protocol/Traffic.h"
#include "protocol/WireText.h"
#include "server/ServerConnection.h"

#include <QFile>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace tolvane {

class ConnectionManager;
class Handshaker;
class Listener;
class Outbox;
class Sender;
class SendTally;
class Transfers;

// The listening server of the Server tab: the live connections and the operator's own chat and file
// push. Its rooms: the Listener accepts and admits; the Handshaker runs an encrypted peer's handshake;
// the ConnectionManager holds the list, drops and stops, and lets a connection leave the list once it
// has ended itself (ServerConnection::end, the one way out); each connection reads itself in its loop's
// passes (ServerConnection::readLines, or readBytes in raw mode) and hands what it read to this class,
// which runs the loops, starts the transfers (server/Transfers.h does them) and the operator's sends;
// the Sender writes.
//
// The connections are spread over one or more event loops (one by default, setLoops); a
// connection belongs to one loop for its whole life: that loop's reading thread reads it and that
// loop's Sender writes it. A chat line goes from its socket to every socket it is for in three steps:
//   1. The reading thread of the sender's loop (epoll over its connections) reads what has come from a
//      peer and runs the connection handler over its lines (TcpServerExecute), which logs them and
//      adds them, with the peer's address in front, to the pass's relays, one list for each loop.
//   2. At the end of each pass the reading thread hands each loop's relays of the pass to that loop's
//      Sender in one go (the only hand-over), then does what the pass decided for a peer: start a
//      transfer, or end its reading side.
//   3. Each Sender's thread appends each relay to every target's queue (Outbox) and writes each queue
//      as far as its socket takes, a share per peer and pass; file bodies go through its BodyPump.
// An upload or a request goes to a thread of its own for as long as its body takes, then the
// connection comes back to the reading thread; so a transfer holds up nobody's chat.
//
// Signals are emitted from the server's own threads; connected to the window they arrive queued, in
// the order they happened. No server thread ever waits for the window.
class TcpServer : public QObject
{
    Q_OBJECT

public:
    // A write to a peer that makes no progress for this long fails and drops that peer. The same limit
    // ends a transfer whose peer sends nothing of it for as long (the lines after its command, its body),
    // and a push that an idle peer does not fetch.
    static constexpr std::chrono::milliseconds DefaultWriteStallLimit{10000};

    explicit TcpServer(QObject *parent = nullptr);
    ~TcpServer() override;

    // The event loops connections are spread over (each reads its connections' lines and writes what
    // goes to them, bodies too), one by default; handshakes run on as many threads as this process has
    // cores, whatever the loops.
    static constexpr int MaxLoops = 16;
    static int defaultLoops();
    // The cores this process may run on, at most MaxLoops.
    static int cores();
    // Set while stopped; 0 or less: the default.
    void setLoops(int loops);
    int loops() const { return int(m_loops.size()); }

    // The download folder, with its trailing separator.
    void setDownPath(const QString &folder);
    // Mirrors the "send to everyone" check box: relay chat to all peers, or echo it to its sender.
    void setRelayToAll(bool all) { m_relayToAll = all; }
    void setWriteStallLimit(std::chrono::milliseconds limit);
    // Decides, before a byte from a peer is read, whether it may stay: a refused peer is closed at once
    // and reported by connectionRefused. Called on the accept thread; set it before start().
    void setAdmission(std::function<bool(const QString &peerAddress)> admit);
    // Asked after the admission, with the same timing: an empty answer admits the peer, any other is the
    // reason it is refused for (blocked addresses, caps on the number of peers).
    void setAdmissionCheck(std::function<QString(const QString &peerAddress)> check);
    // Set, every connection is encrypted with this context (its identity, its suites): the handshake
    // runs on a handshake thread (never the reading thread) as the connection's first state, within
    // HandshakeLimit, and only a peer that finished it is listed. Null: plain connections. Set it while
    // stopped.
    void setTls(std::shared_ptr<SSL_CTX> context) { m_tls = std::move(context); }
    static constexpr std::chrono::milliseconds HandshakeLimit{10000};
    // Handshakes under way from one address beyond which a newcomer from it is refused (0: no cap).
    void setMaxHandshakesPerAddress(int handshakes);

    // Who may send between two Tolvanes: an upload, a request or a folder from a peer whose key (the
    // fingerprint of the certificate it showed) is not known is taken (Any, the default), refused with a
    // line that fails the sender's transfer at once and a log line (Known), or asked about (Ask):
    // senderAsked, then answerSender within the ask limit (no answer in time refuses). Chat is never
    // asked about; plain connections and peers that are no Tolvanes are served as ever. Any thread.
    enum class SenderPolicy { Any, Known, Ask };
    Q_ENUM(SenderPolicy)
    void setSenderPolicy(SenderPolicy policy) { m_senderPolicy = policy; }
    SenderPolicy senderPolicy() const { return m_senderPolicy; }
    // Where known senders are looked up and remembered (tls::KnownSenders, by the session), called on
    // the server's threads. Set it while stopped.
    struct SenderBook
    {
        std::function<bool(const QString &fingerprint)> isKnown;
        std::function<void(const QString &fingerprint)> remember;
    };
    void setSenderBook(SenderBook book) { m_senderBook = std::move(book); }
    // The operator's answer to senderAsked: take this connection's transfers, refuse this one, or take
    // them and remember the key as known (AlwaysTake). From any thread; one that came too late does
    // nothing.
    enum class SenderAnswer { Take, Refuse, AlwaysTake };
    Q_ENUM(SenderAnswer)
    void answerSender(quint64 question, SenderAnswer answer);
    // How long a transfer waits for the operator's answer (below a client's usual time limit).
    static constexpr std::chrono::milliseconds DefaultAskLimit{20000};
    void setAskLimit(std::chrono::milliseconds limit) { m_askLimit = limit; }

    // The one local address (IPv4 or IPv6) the next start listens on; empty for every address.
    void setBindAddress(const QString &address);
    QString bindAddress() const;
    // Listens on every local address of both families, or on the bind address alone; port 0 picks a
    // free one. IPv4 peers are named by their dotted address, IPv6 peers by their RFC 5952 text.
    // Throws ProtocolError on failure.
    void start(quint16 port);
    // Stops listening, closes every connection and returns when every connection has ended (its closed
    // signal emitted) and every transfer thread with it.
    void stop();
    bool isActive() const;
    quint16 port() const;

    // Serves an already connected socket (the server takes it over) as if it had been accepted: asks the
    // admission, then lists it (or, encrypted, runs its handshake first); the peer address is read from
    // the socket unless given.
    void serveSocket(int fd, const QString &peerAddress = QString());

    // Drops every live connection whose peer address is exactly address; returns how many.
    int dropPeers(const QString &address);
    QStringList peerAddresses() const;

    // The operator's chat line (already "address name ＞ message") to every peer, or to the peers of
    // one address. Queued to each target at once; chatFinished tells the outcome once every target has
    // had it or failed.
    void sendChat(const QString &line, const std::optional<QString> &onlyAddress);
    // The operator's push of an open file to every peer, or to the peers of one address, all at once,
    // each from its own offset. Logs each target as its send is queued and the end once all have
    // ended; then pushFinished tells the outcome. The file is closed by then.
    void pushFile(std::shared_ptr<QFile> file, const QString &name, qint64 size,
                  const std::optional<QString> &onlyAddress);

    // The operator's push of the folder at dir (its tree, each file resumed, checked or skipped on its
    // own; itemStarted and itemEnded for each item of each target) to every peer, or to the peers of
    // one address. A target that speaks only the plain protocol gets nothing of it, with a line; a
    // Tolvane is told of it and fetches it. pushFinished tells the outcome once every target is done.
    void pushFolder(const QString &dir, const std::optional<QString> &onlyAddress);

    // Raw mode, set while stopped: every connection is bytes only. Nothing of the protocol applies (no
    // framing, no line limit, no command, no name in front): what a peer sends goes to the traffic sink
    // as it is read and, relaying to all, to every other peer (never back to the sender); unchecked,
    // nowhere else. The operator's sends and pushes go as bytes alone.
    void setRaw(bool raw) { m_raw = raw; }
    bool isRaw() const { return m_raw; }
    // Where a raw connection's traffic is told (protocol/Traffic.h); set it while stopped.
    void setTrafficSink(traffic::Sink sink) { m_traffic = std::move(sink); }
    // Raw bytes to every peer, or to the peers of these addresses; chatFinished tells the outcome.
    void sendBytes(QByteArray bytes, const std::optional<QStringList> &addresses,
                   traffic::Origin origin = traffic::Origin::Typed);
    // Raw bytes to one connection (an automatic answer, say); false when it is gone. Any thread.
    bool sendBytesTo(quint64 stream, QByteArray bytes, traffic::Origin origin);
    // What went each way on each listed connection, raw or not (in the protocol, messages are lines).
    struct PeerTraffic
    {
        quint64 stream = 0;
        QString address;
        quint16 port = 0;
        traffic::Counts counts;
    };
    std::vector<PeerTraffic> peerTraffic() const;

    // Bytes queued for one peer beyond which it is dropped (a peer that reads slower than it is sent
    // to, for longer than a burst).
    static constexpr qint64 DefaultQueueLimit = 16 * 1024 * 1024;
    void setQueueLimit(qint64 bytes);
    // Set, the chat lines of peers go there, as they came from the wire and after the peer's address, a
    // batch at a time on the connection's thread, instead of one messageLogged each; every other line
    // is still emitted. Set it while stopped.
    void setLineSink(wire::LineSink sink) { m_lineSink = std::move(sink); }
    // For tests: how a transfer's thread is started (the default starts a std::thread).
    void setThreadStarter(std::function<std::thread(std::function<void()>)> start)
    {
        m_startThread = std::move(start);
    }

Q_SIGNALS:
    void connectionOpened(const QString &peer);
    void connectionClosed(const QString &peer);
    // Of an encrypted peer, once listed: whether it speaks the protocol of two Tolvanes (resume, digests,
    // any size) or the plain one.
    void peerProtocol(const QString &peer, bool extension);
    // An admitted encrypted connection is in its handshake, from the admission until it is listed
    // (connectionOpened after handshakeEnded) or refused; limits count it as a peer meanwhile.
    void handshakeStarted(const QString &peer);
    void handshakeEnded(const QString &peer);
    // A connection was closed before it was listed: refused by the admission, or no thread could be
    // started for it. reason is a short text for the status log.
    void connectionRefused(const QString &peer, const QString &reason);
    // A body transfer with one peer ended: an upload received from it (incoming), or a file sent to it
    // (a request served or the operator's push). bytes went across in elapsedMs; complete tells whether
    // the whole body did.
    void transferEnded(const QString &peer, bool incoming, qint64 bytes, qint64 elapsedMs, bool complete);
    // Of a peer of two Tolvanes, once listed: the fingerprint of the certificate it showed (empty: none)
    // and whether it is a known sender.
    void senderIdentified(const QString &peer, const QString &fingerprint, bool known);
    // Under the Ask policy: a transfer of an unknown sender waits for answerSender(question, ...); ended
    // once answered or when its time ran out or the peer left (a face closes its question then).
    void senderAsked(quint64 question, const QString &peer, const QString &fingerprint);
    void senderQuestionEnded(quint64 question);
    // A hash made for a peer that lasts more than a moment (the offer of what a part holds, the check
    // of a peer's offer) has got done of total bytes: a face shows it as checking, with its percentage.
    void hashProgress(const QString &peer, qint64 done, qint64 total);
    // An item of a folder's tree that a peer sends (a file, or a folder with size 0) begins, and ends:
    // Done (stored, or the folder made), Skipped (this side held that very file already: same size
    // and SHA-256) or Failed with its reason. path is as the peer gave it, relative to the folder; one
    // end for every start, in order, so a face can keep a queue of them.
    void itemStarted(const QString &peer, const QString &path, qint64 size);
    void itemEnded(const QString &peer, const QString &path, qint64 size,
                   tolvane::extension::ItemOutcome outcome, const QString &reason);
    // A line for the chat and transfer log.
    void messageLogged(const QString &line);
    void raiseRequested();
    // Empty error: every target got the whole message.
    void chatFinished(const QString &error);
    void pushFinished(const QString &error);

private:
    using Peer = std::shared_ptr<ServerConnection>;
    struct Loop;
    void makeLoops(int count);
    void endLoops();
    using Pass = ServerConnection::Pass;
    class LoopPass;

    // An admitted socket: listed at once, or, encrypted, handed to the handshake threads.
    void serveAdmitted(int fd, const QString &address);
    void readLoop(Loop &loop);
    // Hands a peer to the reading thread: a new one, or one back from a transfer.
    void startReading(const Peer &peer);
    // On the reading thread: the peer's socket is no longer watched.
    void stopReading(ServerConnection &peer);
    // On a handshake thread: the peer's handshake is done, it is listed and read from here on.
    void handshakeDone(const Peer &peer);
    // On the reading thread: the lines after a transfer's command that have not come in time end it;
    // so do the pushes that idle peers have not fetched in time.
    void checkDeadlines(Loop &loop);
    // A listed connection: a raw one is told to the traffic and can be sent to by its stream.
    void listed(const Peer &peer);
    // The peers a send of the operator goes to: all, or those of the addresses.
    std::vector<Peer> chosen(const std::optional<QStringList> &addresses) const;
    void startTransfer(const Peer &peer);
    // Relays framed chat lines of sender to every peer, or echoes them to sender alone: on the reading
    // thread, handed to the sender with the rest of the pass's lines at its end.
    void passOn(ServerConnection &sender, const QByteArray &lines);
    void log(const QString &line) { Q_EMIT messageLogged(line); }

    // On a transfer's thread: why the peer's transfer is refused by the sender policy, or empty.
    QString senderRefusal(ServerConnection &peer);

    std::atomic<SenderPolicy> m_senderPolicy{SenderPolicy::Any};
    SenderBook m_senderBook;
    std::atomic<std::chrono::milliseconds> m_askLimit{DefaultAskLimit};
    struct Question;
    // This mutex guards the questions waiting for the operator's answer and their numbers.
    std::mutex m_questionsMutex;
    std::unordered_map<quint64, std::shared_ptr<Question>> m_questions;
    quint64 m_lastQuestion = 0;

    // Uploads, requests, fetches and pushes: what a transfer does.
    std::unique_ptr<Transfers> m_transfers;
    std::shared_ptr<SSL_CTX> m_tls;
    std::function<std::thread(std::function<void()>)> m_startThread;
    std::atomic<std::chrono::milliseconds> m_stallLimit{DefaultWriteStallLimit};
    wire::LineSink m_lineSink;
    std::atomic<bool> m_relayToAll{true};
    bool m_raw = false;
    traffic::Sink m_traffic;
    // The raw connections by stream, for sends to one of them.
    mutable std::shared_mutex m_streamsMutex;
    std::unordered_map<quint64, std::weak_ptr<ServerConnection>> m_streams;
    // Counts the stops: a send of the operator that sees it change was ended by a stop.
    std::atomic<int> m_stops{0};

    std::unique_ptr<ConnectionManager> m_connections;
    std::unique_ptr<Listener> m_listener;
    std::unique_ptr<Handshaker> m_handshaker;
    // The event loops: each a reading thread and what it watches, and a Sender that writes everything
    // the server sends to its connections, each peer from its own queue. Made anew only while stopped.
    std::vector<std::unique_ptr<Loop>> m_loops;
    std::atomic<unsigned> m_nextLoop{0};
    std::atomic<qint64> m_queueLimit{DefaultQueueLimit};
};

} // namespace tolvane
