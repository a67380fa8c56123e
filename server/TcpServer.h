#pragma once

#include <QFile>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolvane {

class Connection;

// The listening server of the Server tab: the live connections, one thread each running the
// connection handler, and the operator's own chat and file push.
//
// Signals are emitted from the server's own threads; connected to the window they arrive queued, in
// the order they happened. No server thread ever waits for the window.
class TcpServer : public QObject
{
    Q_OBJECT

public:
    // A write to a peer that makes no progress for this long fails and drops that peer.
    static constexpr std::chrono::milliseconds DefaultWriteStallLimit{10000};

    explicit TcpServer(QObject *parent = nullptr);
    ~TcpServer() override;

    // The download folder, with its trailing separator.
    void setDownPath(const QString &folder);
    // Mirrors the "send to everyone" check box: relay chat to all peers, or echo it to its sender.
    void setRelayToAll(bool all) { m_relayToAll = all; }
    void setWriteStallLimit(std::chrono::milliseconds limit) { m_writeStallLimit = limit; }
    // Decides, before a connection is listed, whether its peer may stay: a refused peer is closed at once
    // and reported by connectionRefused. Called on the accept thread; set it before start().
    void setAdmission(std::function<bool(const QString &peerAddress)> admit) { m_admit = std::move(admit); }

    // Listens on every local IPv4 address; port 0 picks a free one. Throws ProtocolError on failure.
    void start(quint16 port);
    // Stops listening, closes every connection and returns when every connection thread has ended.
    void stop();
    bool isActive() const { return m_active; }
    quint16 port() const { return m_port; }

    // Serves an already connected socket (the server takes it over) as if it had been accepted; the
    // peer address is read from the socket unless given.
    void serveSocket(int fd, const QString &peerAddress = QString());

    // Drops every live connection whose peer address is exactly address; returns how many.
    int dropPeers(const QString &address);
    QStringList peerAddresses() const;

    // The operator's chat line (already "address name ＞ message") to every peer, or to the peers of
    // one address. Runs off the calling thread; chatFinished tells the outcome.
    void sendChat(const QString &line, const std::optional<QString> &onlyAddress);
    // The operator's push of an open file to every peer, or to the peers of one address. Runs off the
    // calling thread; logs each target and the end, then pushFinished tells the outcome.
    void pushFile(std::shared_ptr<QFile> file, const QString &name, qint64 size,
                  const std::optional<QString> &onlyAddress);
    // Throws ProtocolError when a file of this size can't be announced on the wire.
    static void checkSendable(const QString &path, qint64 size);

Q_SIGNALS:
    void connectionOpened(const QString &peer);
    void connectionClosed(const QString &peer);
    // A connection was closed before it was listed: refused by the admission, or no thread could be
    // started for it. reason is a short text for the status log.
    void connectionRefused(const QString &peer, const QString &reason);
    // A body transfer with one peer ended: an upload received from it (incoming), or a file sent to it
    // (a request served or the operator's push). bytes went across in elapsedMs; complete tells whether
    // the whole body did.
    void transferEnded(const QString &peer, bool incoming, qint64 bytes, qint64 elapsedMs, bool complete);
    // A line for the chat and transfer log.
    void messageLogged(const QString &line);
    void raiseRequested();
    // Empty error: every target got the whole message.
    void chatFinished(const QString &error);
    void pushFinished(const QString &error);

private:
    struct Peer;
    using PeerList = std::vector<std::shared_ptr<Peer>>;

    void acceptLoop();
    void serve(std::shared_ptr<Peer> peer);
    void TcpServerExecute(Peer &peer);
    void receiveUpload(Connection &connection);
    void serveRequest(Peer &peer);
    void relay(Peer &sender, const QByteArray &line);
    // Takes peer's write lock for one message; relayed lines still waiting for peer go first.
    std::unique_lock<std::mutex> lockPeer(Peer &peer);
    // Writes the relayed lines that peer has not had yet; the caller holds peer's write lock.
    void writeRelayed(Peer &peer);
    void runRelayWriter();
    // Drops the relayed bytes before the first that some open peer still needs (at most up to end);
    // returns where they now begin.
    qint64 dropRelayedByAll(qint64 base, qint64 end);
    PeerList targets(const std::optional<QString> &onlyAddress) const;
    void reapFinished();
    void runOperator(std::function<void()> job);
    void log(const QString &line) { Q_EMIT messageLogged(line); }

    QString m_downPath;
    std::function<bool(const QString &)> m_admit;
    std::atomic<bool> m_relayToAll{true};
    std::atomic<std::chrono::milliseconds> m_writeStallLimit{DefaultWriteStallLimit};
    std::atomic<bool> m_active{false};
    quint16 m_port = 0;

    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::thread m_acceptThread;

    // This mutex guards m_live and m_finished. It is taken before any connection's write lock and
    // never held while writing to a peer.
    mutable std::mutex m_listMutex;
    PeerList m_live;
    std::vector<std::thread> m_finished;

    // The operator's sends run one after the other on their own thread, in the order asked.
    std::mutex m_operatorMutex;
    std::condition_variable m_operatorWake;
    std::deque<std::function<void()>> m_operatorJobs;
    bool m_operatorQuit = false;
    std::thread m_operatorThread;

    // Chat lines relayed to every peer. A relaying thread appends a line once; the relay writer writes
    // to each peer all the lines it has not had yet, in one send, and the lines go once every peer has
    // them. So relaying costs a connection thread one append, and under load one send to a peer
    // carries the lines of many senders.
    // This mutex guards m_relayed, m_relayedBase and m_relayedEnd; it is never held while writing.
    std::mutex m_relayMutex;
    std::condition_variable m_relayWake; // lines to write, or quit
    std::condition_variable m_relayRoom; // the lines held have dropped below MaxRelayedBytes
    QByteArray m_relayed;                // the relayed bytes from offset m_relayedBase to m_relayedEnd
    qint64 m_relayedBase = 0;
    qint64 m_relayedEnd = 0;
    bool m_relayQuit = false;
    std::thread m_relayThread;
};

} // namespace tolvane
