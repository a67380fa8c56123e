#pragma once

#include "protocol/Extension.h"
#include "protocol/FolderTree.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tolvane {

class Outbox;
class SendTally;
struct ServerConnection;

// The server's transfers: what an upload, a request and a fetch do on their peer's transfer thread, and
// the operator's push to each peer, with the pushes that peers of the protocol of two Tolvanes have been
// told of and not yet fetched. It is handed what it needs (each peer's own sender, on the peer; the
// download folder; a sink for its lines and figures) and never reaches back into the server.
class Transfers
{
public:
    using Peer = std::shared_ptr<ServerConnection>;
    struct Sink
    {
        // A line for the chat and transfer log.
        std::function<void(const QString &line)> log;
        // A file sent to a peer ended (a request served, a push); as TcpServer::transferEnded.
        std::function<void(const QString &peer, qint64 bytes, qint64 elapsedMs, bool complete)> sent;
        // A push now waits for its fetch: whoever calls checkPushes should from now on.
        std::function<void()> pushWaiting;
        // A hash made for a peer that lasts has got done of total bytes; as TcpServer::hashProgress.
        std::function<void(const QString &peer, qint64 done, qint64 total)> hashing;
        // Between two Tolvanes, on the peer's transfer thread before an upload, a request or a folder
        // is taken: empty to take it, else the reason it is refused for, told to the sender.
        std::function<QString(ServerConnection &peer)> refusal;
        // An item of a folder's tree begins and ends; as TcpServer::itemStarted and itemEnded.
        std::function<void(const QString &peer, const QString &path, qint64 size)> itemStarted;
        std::function<void(const QString &peer, const QString &path, qint64 size,
                           extension::ItemOutcome outcome, const QString &reason)>
            itemEnded;
    };
    // The file of one push, as the operator gave it: open (fd, shared by its plain targets), and its
    // path and identity, by which a fetch opens it again.
    struct Pushed
    {
        std::shared_ptr<const int> fd;
        QString path;
        quint64 device = 0;
        quint64 inode = 0;
        QString name;
        qint64 size = 0;
        std::chrono::steady_clock::time_point start;
        // A folder: no descriptor; it goes as its tree to peers of two Tolvanes alone.
        bool folder = false;
    };

    explicit Transfers(Sink sink);

    // A descriptor shared by the sends of one body; closed when the last of them is done with it.
    static std::shared_ptr<const int> sharedDescriptor(int fd);

    // The download folder, with its trailing separator.
    void setDownPath(const QString &folder);
    QString downPath() const;
    // Also the limit of an idle peer's wait for the fetch of a push it was told of.
    void setStallLimit(std::chrono::milliseconds limit) { m_stallLimit = limit; }

    // On the peer's transfer thread: the transfer its command named (peer.transferCommand), its lines
    // after the command already buffered. Throws when it fails; the connection then ends.
    void run(ServerConnection &peer);

    // The operator's push of file to one peer: queued at once (the plain protocol), or told and kept
    // until the peer fetches it (two Tolvanes). The tally hears how it ended.
    void push(const Peer &peer, const Pushed &file, const std::shared_ptr<SendTally> &tally);
    // The peer of outbox is gone: its pushes not yet fetched end with it.
    void dropPushes(const Outbox *outbox);
    // Read without the lock: the reading loop asks on every pass.
    bool hasPendingPushes() const { return m_pending.load(std::memory_order_relaxed) > 0; }
    // Ends the pushes that idle peers have not fetched within the stall limit, each with a line; returns
    // when to look again (the next such limit; max when no push waits).
    std::chrono::steady_clock::time_point checkPushes(std::chrono::steady_clock::time_point now);

private:
    // A file the operator pushed to a peer of the protocol of two Tolvanes, told and waiting for the
    // peer to fetch it.
    struct PendingPush
    {
        const Outbox *outbox = nullptr;
        std::weak_ptr<ServerConnection> peer;
        // No descriptor is held while it waits: the file is opened again when it is fetched, and must
        // be the same file (device and inode) the operator pushed.
        QString path;
        quint64 device = 0;
        quint64 inode = 0;
        QString name;
        qint64 size = 0;
        std::shared_ptr<SendTally> tally;
        std::chrono::steady_clock::time_point start;
        bool folder = false;
    };

    // What a hash made for peer tells of its progress, and the bound of such a hash.
    std::function<void(qint64, qint64)> progressOf(const ServerConnection &peer) const;
    extension::Bound boundFor(const ServerConnection &peer) const;
    void receiveUpload(ServerConnection &peer);
    void receiveFolder(ServerConnection &peer);
    // A folder of the download folder a peer asked for, and the tree of the folder open at root sent to
    // it, each file resumed, checked or skipped on its own, on the peer's transfer thread.
    void serveFolder(ServerConnection &peer);
    void sendTree(ServerConnection &peer, int root, const QString &name);
    // One file of it; false when this side could not send it.
    bool sendTreeFile(ServerConnection &peer, int root, const extension::LocalEntry &entry);
    // The lines after the command are read, and the sender told it is refused for reason.
    void refuse(ServerConnection &peer, const QString &reason);
    void serveRequest(ServerConnection &peer);
    void serveFetch(ServerConnection &peer);
    void serveFolderFetch(ServerConnection &peer);
    // The push of that number told to this very peer (of a folder or not), taken once; none: nothing.
    std::optional<PendingPush> takePush(ServerConnection &peer, qint64 id, bool folder);
    void deliverPush(ServerConnection &peer, PendingPush push, const extension::Offer &offer);
    // A push not fetched ends with error, once: nothing when it was fetched or ended already.
    void endPush(qint64 id, const QString &error);
    void log(const QString &line) { m_sink.log(line); }

    Sink m_sink;
    std::atomic<std::chrono::milliseconds> m_stallLimit{std::chrono::milliseconds(10000)};
    // This mutex guards m_downPath.
    mutable std::mutex m_downPathMutex;
    QString m_downPath;
    // This mutex guards m_pushes and m_lastPushId.
    std::mutex m_pushesMutex;
    std::unordered_map<qint64, PendingPush> m_pushes;
    qint64 m_lastPushId = 0;
    // The size of m_pushes, written with it.
    std::atomic<size_t> m_pending{0};
};

} // namespace tolvane
