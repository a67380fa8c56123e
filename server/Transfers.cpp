#include "server/Transfers.h"

#include "protocol/Connection.h"
#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/ReceivedFile.h"
#include "protocol/TextFormat.h"
#include "protocol/TreeReceive.h"
#include "protocol/TreeText.h"
#include "protocol/VerifiedBody.h"
#include "protocol/VerifiedReceive.h"
#include "protocol/WireText.h"
#include "server/LineHandler.h"
#include "server/RequestedFile.h"
#include "server/SendTally.h"
#include "server/Sender.h"
#include "server/ServerConnection.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane {

namespace {

qint64 msecsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

QByteArray framed(const QList<QByteArray> &lines)
{
    QByteArray bytes;
    for (const QByteArray &line : lines) {
        bytes += line;
        bytes += "\r\n";
    }
    return bytes;
}

} // namespace

Transfers::Transfers(Sink sink) : m_sink(std::move(sink)) {}

std::shared_ptr<const int> Transfers::sharedDescriptor(int fd)
{
    return std::shared_ptr<const int>(new int(fd), [](const int *p) {
        ::close(*p);
        delete p;
    });
}

void Transfers::setDownPath(const QString &folder)
{
    std::lock_guard<std::mutex> lock(m_downPathMutex);
    m_downPath = folder;
}

QString Transfers::downPath() const
{
    std::lock_guard<std::mutex> lock(m_downPathMutex);
    return m_downPath;
}

void Transfers::run(ServerConnection &peer)
{
    // Who sends is asked about before anything it sends is taken; what the server pushes is its own.
    if (peer.connection.speaksExtension() && peer.transferCommand != extension::CmdFetch &&
        peer.transferCommand != extension::CmdFetchFolder && m_sink.refusal) {
        if (const QString reason = m_sink.refusal(peer); !reason.isEmpty()) {
            refuse(peer, reason);
            return;
        }
    }
    if (peer.transferCommand == wire::CmdSendFile)
        receiveUpload(peer);
    else if (peer.transferCommand == extension::CmdFetch)
        serveFetch(peer);
    else if (peer.transferCommand == extension::CmdSendFolder)
        receiveFolder(peer);
    else if (peer.transferCommand == extension::CmdRecvFolder)
        serveFolder(peer);
    else if (peer.transferCommand == extension::CmdFetchFolder)
        serveFolderFetch(peer);
    else
        serveRequest(peer);
}

void Transfers::receiveUpload(ServerConnection &peer)
{
    const auto logged = [this](const QString &line) { log(line); };
    if (!peer.connection.speaksExtension()) {
        ReceivedFile::receive(peer.connection, downPath(), logged);
        return;
    }
    // The offer goes back through the peer's queue, in its turn with what else it is sent.
    extension::receiveUpload(
        peer.connection, downPath(), logged,
        [&peer](const extension::Offer &offer) {
            // The sender checks that its file begins with the bytes offered before it starts: time for it to
            // hash them is given on top of the stall limit.
            peer.connection.setWaitLimit(peer.baseWaitLimit + extension::hashTime(offer.offset));
            peer.sender->queueLines(peer.outbox, extension::offerLine(offer) + "\r\n");
        },
        progressOf(peer));
}

namespace {

// A folder's receive for one peer: its lines go back through the peer's queue, its items to the sink.
class PeerTree final : public extension::TreeEvents
{
public:
    PeerTree(ServerConnection &peer, const Transfers::Sink &sink, extension::Bound bound)
        : m_peer(peer), m_sink(sink), m_bound(std::move(bound))
    {
    }
    void log(const QString &line) override { m_sink.log(line); }
    void itemStarted(const QString &path, qint64 size) override
    {
        if (m_sink.itemStarted)
            m_sink.itemStarted(m_peer.address, path, size);
    }
    void itemEnded(const QString &path, qint64 size, extension::ItemOutcome outcome,
                   const QString &reason) override
    {
        if (m_sink.itemEnded)
            m_sink.itemEnded(m_peer.address, path, size, outcome, reason);
    }
    void answer(const QByteArray &line, std::chrono::milliseconds senderTime) override
    {
        // The sender checks what was offered before it starts: time for it on top of the stall limit
        // (set back when a body begins, or here with the next answer).
        m_peer.connection.setWaitLimit(m_peer.baseWaitLimit + senderTime);
        m_peer.sender->queueLines(m_peer.outbox, line + "\r\n");
    }
    extension::Bound bound() override { return m_bound; }

private:
    ServerConnection &m_peer;
    const Transfers::Sink &m_sink;
    const extension::Bound m_bound;
};

} // namespace

void Transfers::refuse(ServerConnection &peer, const QString &reason)
{
    // Two lines follow each command refused here: a name and a size, a path and an offer, a folder's name
    // and time; the sender waits for its answer and sends nothing more of it.
    peer.connection.ReadLine();
    if (peer.transferCommand != extension::CmdRecvFolder)
        peer.connection.ReadLine();
    peer.sender->queueLines(peer.outbox, extension::reasonLine(extension::CmdRefused, reason) + "\r\n");
}

void Transfers::receiveFolder(ServerConnection &peer)
{
    PeerTree events(peer, m_sink, boundFor(peer));
    extension::receiveTree(peer.connection, downPath(), events);
    peer.connection.setWaitLimit(peer.baseWaitLimit);
}

void Transfers::serveFolder(ServerConnection &peer)
{
    const QString requested = wire::decode(peer.connection.ReadLine());
    int fd = -1;
    try {
        fd = RequestedFile::openFolder(downPath(), requested);
    } catch (const ProtocolError &error) {
        log(logtext::requestRefused(requested));
        peer.sender->queueLines(
            peer.outbox,
            extension::reasonLine(extension::CmdNotTaken, QString::fromStdString(error.what())) + "\r\n");
        return;
    }
    const std::shared_ptr<const int> root = sharedDescriptor(fd);
    sendTree(peer, *root, namePart(requested.endsWith(QLatin1Char('/')) ? requested.chopped(1) : requested));
}

void Transfers::sendTree(ServerConnection &peer, int root, const QString &name)
{
    using namespace extension;
    const LocalTree tree = walkTreeAt(root, name);
    const auto send = [&peer](const QList<QByteArray> &lines) {
        peer.sender->queueLines(peer.outbox, framed(lines));
    };
    log(treetext::sending(name));
    for (const QString &left : tree.left)
        log(treetext::left(left));
    send({CmdSendFolder, wire::encode(name), timeText(tree.modifiedNs)});
    const QByteArray head = peer.connection.ReadLine();
    if (head != CmdTreeGo) {
        const auto notTaken = parseReason(head, CmdNotTaken);
        if (!notTaken)
            throw ProtocolError("'" + head.toStdString() + "' is no answer to a folder");
        log(treetext::refusedBy(*notTaken));
        return;
    }
    qint64 failedHere = tree.left.size();
    for (const LocalEntry &entry : tree.entries) {
        if (!entry.folder) {
            failedHere += sendTreeFile(peer, root, entry) ? 0 : 1;
            continue;
        }
        if (m_sink.itemStarted)
            m_sink.itemStarted(peer.address, entry.path, 0);
        send({CmdTreeFolder, wire::encode(entry.path), timeText(entry.modifiedNs)});
        if (m_sink.itemEnded)
            m_sink.itemEnded(peer.address, entry.path, 0, ItemOutcome::Done, QString());
    }
    send({CmdTreeEnd});
    const std::optional<TreeCounts> theirs = parseDone(peer.connection.ReadLine());
    if (!theirs)
        throw ProtocolError("the peer did not end the folder");
    log(treetext::sentAll(theirs->done, theirs->skipped, theirs->failed + failedHere));
}

bool Transfers::sendTreeFile(ServerConnection &peer, int root, const extension::LocalEntry &entry)
{
    using namespace extension;
    const auto ended = [&](qint64 size, ItemOutcome outcome, const QString &reason) {
        if (m_sink.itemEnded)
            m_sink.itemEnded(peer.address, entry.path, size, outcome, reason);
    };
    if (m_sink.itemStarted)
        m_sink.itemStarted(peer.address, entry.path, entry.size);
    // Opened once, beneath the folder and never through a link; what goes is what it shows.
    const int opened = openBeneath(root, entry.path, O_RDONLY | O_NONBLOCK);
    struct stat st = {};
    if (opened < 0 || ::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
        const QString why = opened < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                       : QStringLiteral("링크이거나 특수 파일");
        if (opened >= 0)
            ::close(opened);
        log(treetext::failed(entry.path, why));
        ended(entry.size, ItemOutcome::Failed, why);
        return false;
    }
    ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    const std::shared_ptr<const int> fd = sharedDescriptor(opened);
    const qint64 size = st.st_size;
    const qint64 time = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    peer.sender->queueLines(peer.outbox, framed({CmdTreeFile, wire::encode(entry.path),
                                                 QByteArray::number(size), timeText(time)}));
    // The receiver may hash what it holds of the file, up to all of it, before it offers.
    peer.connection.setWaitLimit(peer.baseWaitLimit + hashTime(size));
    const QByteArray answer = peer.connection.ReadLine();
    peer.connection.setWaitLimit(peer.baseWaitLimit);
    if (const auto notTaken = parseReason(answer, CmdNotTaken)) {
        log(treetext::refused(entry.path, *notTaken));
        ended(size, ItemOutcome::Failed, *notTaken);
        return true;
    }
    const std::optional<Offer> offer = parseOffer(answer);
    if (!offer)
        throw ProtocolError("'" + answer.toStdString() + "' is not an offer");
    auto frame = std::make_unique<VerifiedBody>(*fd, *offer, boundFor(peer));
    if (size > 0 && frame->from() == size) {
        // The receiver holds these very bytes: nothing of them goes, and it answers nothing.
        peer.sender->queueLines(peer.outbox, framed({startLine(size), offer->digest}));
        log(treetext::skipped(entry.path));
        ended(size, ItemOutcome::Skipped, QString());
        return true;
    }
    // The body goes in its turn; its answer comes once the receiver has checked all of it.
    auto bodyEnded = std::make_shared<std::promise<QString>>();
    std::future<QString> bodyEnd = bodyEnded->get_future();
    ++peer.deliveries;
    peer.sender->queueMessage(peer.outbox, QByteArray(), Outbox::Body{fd, size, {}, std::move(frame)},
                              [bodyEnded, weak = peer.weak_from_this()](const QString &error, qint64) {
                                  if (const auto held = weak.lock()) {
                                      held->touch();
                                      --held->deliveries;
                                  }
                                  bodyEnded->set_value(error);
                              });
    // The Sender ends it, whole or not (its stall limit, the peer's end, a stop), and says so once.
    const QString error = bodyEnd.get();
    if (!error.isEmpty())
        throw ProtocolError(error.toStdString());
    const QByteArray outcome = peer.connection.ReadLine();
    if (outcome == CmdTreeStored) {
        log(treetext::sent(entry.path, size));
        ended(size, ItemOutcome::Done, QString());
        return true;
    }
    const auto failed = parseReason(outcome, CmdTreeFailed);
    if (!failed)
        throw ProtocolError("'" + outcome.toStdString() + "' is no outcome of a file");
    log(treetext::failed(entry.path, *failed));
    ended(size, ItemOutcome::Failed, *failed);
    return true;
}

std::function<void(qint64, qint64)> Transfers::progressOf(const ServerConnection &peer) const
{
    if (!m_sink.hashing)
        return {};
    return
        [this, address = peer.address](qint64 done, qint64 total) { m_sink.hashing(address, done, total); };
}

extension::Bound Transfers::boundFor(const ServerConnection &peer) const
{
    extension::Bound bound = extension::forPeer(peer.connection);
    bound.progress = progressOf(peer);
    return bound;
}

std::optional<Transfers::PendingPush> Transfers::takePush(ServerConnection &peer, qint64 id, bool folder)
{
    std::lock_guard<std::mutex> lock(m_pushesMutex);
    const auto found = m_pushes.find(id);
    // Only what was pushed to this very connection, and once.
    if (found == m_pushes.end() || found->second.outbox != peer.outbox.get() ||
        found->second.folder != folder)
        return std::nullopt;
    std::optional<PendingPush> push = std::move(found->second);
    m_pushes.erase(found);
    m_pending = m_pushes.size();
    return push;
}

void Transfers::serveFolderFetch(ServerConnection &peer)
{
    const QByteArray idLine = peer.connection.ReadLine();
    std::optional<PendingPush> push = takePush(peer, extension::parseId(idLine), true);
    if (!push)
        throw ProtocolError("'" + idLine.toStdString() + "' is no folder pushed to this peer");
    // The very folder pushed: opened again without a link at its own name, of the same device and inode.
    const int fd =
        ::open(QFile::encodeName(push->path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st = {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || quint64(st.st_dev) != push->device ||
        quint64(st.st_ino) != push->inode) {
        if (fd >= 0)
            ::close(fd);
        const QString error = QStringLiteral("Cannot open folder. It is not the folder that was pushed.");
        log(logtext::pushNotSent(peer.address, error));
        push->tally->done(error);
        throw ProtocolError(error.toStdString());
    }
    const std::shared_ptr<const int> root = sharedDescriptor(fd);
    ++peer.deliveries;
    QString error;
    try {
        sendTree(peer, *root, push->name);
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    --peer.deliveries;
    peer.touch();
    push->tally->done(error);
    if (!error.isEmpty())
        throw ProtocolError(error.toStdString());
}

void Transfers::serveFetch(ServerConnection &peer)
{
    const QByteArray idLine = peer.connection.ReadLine();
    const qint64 id = extension::parseId(idLine);
    const extension::Offer offer = extension::readOffer(peer.connection);
    std::optional<PendingPush> push = takePush(peer, id, false);
    if (!push)
        throw ProtocolError("'" + idLine.toStdString() + "' is no file pushed to this peer");
    deliverPush(peer, std::move(*push), offer);
}

namespace {

// The operator's pushed file again, for a fetch: the very file pushed, or a throw saying it is not.
std::shared_ptr<const int> reopenPushed(const QString &path, quint64 device, quint64 inode)
{
    // Without waiting: a FIFO put in its place must not hold the peer's thread (a regular file reads
    // the same either way).
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw SocketError(errno, std::strerror(errno));
    std::shared_ptr<const int> shared = Transfers::sharedDescriptor(fd);
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || quint64(st.st_dev) != device ||
        quint64(st.st_ino) != inode)
        throw ProtocolError("Cannot open file. It is not the file that was asked for.");
    return shared;
}

} // namespace

void Transfers::deliverPush(ServerConnection &peer, PendingPush push, const extension::Offer &offer)
{
    std::shared_ptr<const int> fd;
    try {
        fd = reopenPushed(push.path, push.device, push.inode);
    } catch (const ProtocolError &error) {
        // Gone or replaced since the push: nothing of it goes, and the peer, which waits for it, is let go.
        log(logtext::pushNotSent(peer.address, QString::fromStdString(error.what())));
        push.tally->done(QString::fromStdString(error.what()));
        throw;
    }
    // Where it goes on from is decided here, on this peer's own thread.
    auto frame = std::make_unique<extension::VerifiedBody>(*fd, offer, boundFor(peer));
    std::shared_ptr<const QByteArray> digest = frame->digest();
    ++peer.deliveries;
    peer.sender->queueMessage(
        peer.outbox, framed({wire::CmdRecvFile, wire::encode(push.name), QByteArray::number(push.size)}),
        Outbox::Body{std::move(fd), push.size, {}, std::move(frame)},
        [this, tally = push.tally, address = peer.address, size = push.size, start = push.start, digest,
         weak = peer.weak_from_this()](const QString &error, qint64 sent) {
            if (const auto peer = weak.lock()) {
                peer->touch();
                --peer->deliveries;
            }
            if (!digest->isEmpty())
                log(logtext::digest(QString::fromLatin1(*digest)));
            m_sink.sent(address, sent, msecsSince(start), error.isEmpty() && sent == size);
            tally->done(error);
        });
}

void Transfers::dropPushes(const Outbox *outbox)
{
    std::vector<qint64> ids;
    {
        std::lock_guard<std::mutex> lock(m_pushesMutex);
        for (const auto &[id, push] : m_pushes)
            if (push.outbox == outbox)
                ids.push_back(id);
    }
    for (const qint64 id : ids)
        endPush(id, QString::fromLatin1(errors::ConnectionClosedGracefully));
}

void Transfers::endPush(qint64 id, const QString &error)
{
    std::shared_ptr<SendTally> tally;
    {
        std::lock_guard<std::mutex> lock(m_pushesMutex);
        const auto found = m_pushes.find(id);
        if (found == m_pushes.end())
            return; // fetched, or ended already
        tally = std::move(found->second.tally);
        m_pushes.erase(found);
        m_pending = m_pushes.size();
    }
    tally->done(error);
}

void Transfers::serveRequest(ServerConnection &peer)
{
    const QString requested = wire::decode(peer.connection.ReadLine());
    const bool verified = peer.connection.speaksExtension();
    const std::optional<extension::Offer> offer =
        verified ? std::optional(extension::readOffer(peer.connection)) : std::nullopt;
    const QString downPath = this->downPath();
    // Opens the file asked for, or throws; a refusal is logged where it is found.
    const auto openRequested = [this, downPath, requested] {
        try {
            return sharedDescriptor(RequestedFile::open(downPath, requested));
        } catch (const RequestedFile::Refused &) {
            log(logtext::requestRefused(requested));
            throw;
        }
    };
    struct stat st = {};
    std::unique_ptr<extension::VerifiedBody> frame;
    {
        // Checked now, and opened again only when its turn comes: a request waiting behind others
        // holds no descriptor, so a peer that asks and never reads can't take the server's. Where it
        // goes on from is decided now too, on this peer's own thread.
        const std::shared_ptr<const int> fd = openRequested();
        if (::fstat(*fd, &st) != 0)
            throw SocketError(errno, std::strerror(errno));
        // Refused before anything of it is hashed for an offer.
        wire::checkSendable(requested, st.st_size, verified ? extension::MaxBodySize : wire::MaxBodySize);
        if (offer)
            frame = std::make_unique<extension::VerifiedBody>(*fd, *offer, boundFor(peer));
    }
    const qint64 size = st.st_size;
    const QString name = namePart(requested);
    log(logtext::fileName(name));
    log(logtext::fileSize(size));
    // At its turn it must be the file checked now: one that went, or another in its place (a link out
    // of the folder, say), sends nothing of its message and drops the peer, as a request refused now.
    const auto openAtTurn = [openRequested, device = st.st_dev, inode = st.st_ino] {
        std::shared_ptr<const int> fd = openRequested();
        struct stat now = {};
        if (::fstat(*fd, &now) != 0 || now.st_dev != device || now.st_ino != inode)
            throw ProtocolError("Cannot open file. It is not the file that was asked for.");
        return fd;
    };
    // Queued behind whatever the peer has waiting; this thread goes on reading at once.
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const QByteArray> digest = frame ? frame->digest() : nullptr;
    ++peer.deliveries;
    peer.sender->queueMessage(
        peer.outbox, framed({wire::CmdRecvFile, wire::encode(name), QByteArray::number(size)}),
        Outbox::Body{nullptr, size, openAtTurn, std::move(frame)},
        [this, address = peer.address, size, start, digest,
         weak = peer.weak_from_this()](const QString &error, qint64 sent) {
            if (const auto peer = weak.lock()) {
                peer->touch();
                --peer->deliveries;
            }
            if (digest && !digest->isEmpty())
                log(logtext::digest(QString::fromLatin1(*digest)));
            log(logtext::sent());
            m_sink.sent(address, sent, msecsSince(start), error.isEmpty() && sent == size);
        });
}

void Transfers::push(const Peer &peer, const Pushed &file, const std::shared_ptr<SendTally> &tally)
{
    if (file.folder && !peer->connection.speaksExtension()) {
        // Its tree can't be told in the plain protocol: nothing of it goes there.
        log(logtext::pushNotSent(peer->address, treetext::plainPeer()));
        tally->done(treetext::plainPeer());
        return;
    }
    if (peer->connection.speaksExtension()) {
        // Told first; the peer fetches it with what it holds of it already.
        qint64 id = 0;
        {
            std::lock_guard<std::mutex> lock(m_pushesMutex);
            id = ++m_lastPushId;
            m_pushes.emplace(id, PendingPush{peer->outbox.get(), peer, file.path, file.device, file.inode,
                                             file.name, file.size, tally, file.start, file.folder});
            m_pending = m_pushes.size();
        }
        m_sink.pushWaiting();
        // A peer that went before it was told (its end may come before this was listed) fetches
        // nothing: the push ends for it here, once.
        peer->sender->queueLines(
            peer->outbox,
            framed(file.folder ? QList<QByteArray>{extension::CmdPushFolder, QByteArray::number(id),
                                                   wire::encode(file.name)}
                               : extension::pushLines(id, file.name, file.size)),
            [this, id](const QString &error, qint64) {
                if (!error.isEmpty())
                    endPush(id, error);
            });
        return;
    }
    if (file.size > wire::MaxBodySize) {
        // Its size line can't say so much: nothing of it goes to a peer of the plain protocol.
        log(logtext::pushSkipped(peer->address));
        tally->done(logtext::tooLargeToSend(file.name, file.size));
        return;
    }
    peer->sender->queueMessage(
        peer->outbox, framed({wire::CmdRecvFile, wire::encode(file.name), QByteArray::number(file.size)}),
        Outbox::Body{file.fd, file.size, {}, {}},
        [this, tally, address = peer->address, size = file.size, start = file.start](const QString &error,
                                                                                     qint64 sent) {
            m_sink.sent(address, sent, msecsSince(start), error.isEmpty() && sent == size);
            tally->done(error);
        });
}

std::chrono::steady_clock::time_point Transfers::checkPushes(std::chrono::steady_clock::time_point now)
{
    const auto limit = m_stallLimit.load();
    std::vector<std::pair<qint64, QString>> overdue;
    auto next = std::chrono::steady_clock::time_point::max();
    {
        std::lock_guard<std::mutex> lock(m_pushesMutex);
        for (const auto &[id, push] : m_pushes) {
            const Peer peer = push.peer.lock();
            if (!peer)
                continue; // its end tells
            // A peer busy with a transfer or a delivery fetches when that is done: its limit runs from
            // then, so no sooner than a limit from now.
            if (peer->state() == ServerConnection::State::Transferring || peer->deliveries > 0) {
                next = std::min(next, now + limit);
                continue;
            }
            const auto idleSince = std::max(
                push.start,
                std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(peer->lastBusy)));
            if (now - idleSince >= limit)
                overdue.emplace_back(id, peer->address);
            else
                next = std::min(next, idleSince + limit);
        }
    }
    for (const auto &[id, address] : overdue) {
        log(logtext::pushNotFetched(address));
        endPush(id, QString::fromStdString(SocketError(ETIMEDOUT, std::strerror(ETIMEDOUT)).what()));
    }
    return next;
}

} // namespace tolvane
