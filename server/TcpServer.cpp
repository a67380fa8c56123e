#include "server/TcpServer.h"

#include "protocol/Connection.h"
#include "protocol/LogText.h"
#include "protocol/PeerAddress.h"
#include "protocol/ProtocolError.h"
#include "protocol/ReceivedFile.h"
#include "protocol/TextFormat.h"
#include "protocol/TlsChannel.h"
#include "protocol/TreeText.h"
#include "protocol/WireText.h"
#include "server/ConnectionManager.h"
#include "server/Handshaker.h"
#include "server/LineHandler.h"
#include "server/Listener.h"
#include "server/PeerLoop.h"
#include "server/RequestedFile.h"
#include "server/SendTally.h"
#include "server/Sender.h"
#include "server/Transfers.h"
#include "server/WakeableEpoll.h"

#include <asio/ip/tcp.hpp>

#include <openssl/ssl.h>

#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace tolvane {

namespace {

// Chat lines of one peer passed on together at most.
constexpr qsizetype MaxBatchBytes = 64 * 1024;

// Names the calling thread, for profilers and debuggers (at most 15 characters).
void nameThread(const char *name)
{
    ::pthread_setname_np(::pthread_self(), name);
}

} // namespace

struct TcpServer::Loop : PeerLoop
{
    explicit Loop(int number) : index(number) {}

    const int index;
    // Writes everything the server sends to this loop's connections.
    std::unique_ptr<Sender> sender;

    // The reading thread's own (beside the peers it watches):
    // Lines of this pass to be passed on, for each loop's sender: handed to it together at the end of
    // the pass, so it writes what many peers sent in one call per target.
    std::vector<std::vector<Sender::Relay>> relays;
    // The relay targets of every loop as this loop last asked for them, and the list's version then.
    std::shared_ptr<const ConnectionManager::LoopTargets> targets;
    quint64 targetsVersion = 0;
    // Peers whose pass decided something (a transfer, an end): carried out after the hand-over.
    std::vector<std::pair<Peer, Pass>> settled;
    // Transfers whose command waits for the lines after it, in the order of their deadlines (all have
    // the same limit).
    std::deque<std::weak_ptr<ServerConnection>> heads;
    // The first loop's: when the pushes waiting for their fetch are looked at next (max: none waits),
    // and whether one began to wait since the last look.
    std::chrono::steady_clock::time_point nextPushCheck = std::chrono::steady_clock::time_point::max();
    std::atomic<bool> pushesChanged{false};
};

TcpServer::TcpServer(QObject *parent)
    : QObject(parent),
      m_connections(std::make_unique<ConnectionManager>(
          defaultLoops(),
          ConnectionManager::Events{[this](const QString &peer) { Q_EMIT connectionOpened(peer); },
                                    [this](const QString &peer) { Q_EMIT connectionClosed(peer); },
                                    [this](const ServerConnection &peer) {
                                        m_transfers->dropPushes(peer.outbox.get());
                                        if (peer.outbox->tapped) {
                                            {
                                                std::unique_lock<std::shared_mutex> lock(m_streamsMutex);
                                                m_streams.erase(peer.stream);
                                            }
                                            if (m_traffic.closed)
                                                m_traffic.closed(peer.stream);
                                        }
                                    },
                                    [this](const QString &peer) { Q_EMIT handshakeEnded(peer); },
                                    [this](const QString &peer, const QString &reason) {
                                        Q_EMIT connectionRefused(peer, reason);
                                    }})),
      m_listener(std::make_unique<Listener>(
          [this](int fd, const QString &peer) { serveAdmitted(fd, peer); },
          [this](const QString &peer, const QString &reason) { Q_EMIT connectionRefused(peer, reason); }))
{
    qRegisterMetaType<tolvane::extension::ItemOutcome>("tolvane::extension::ItemOutcome");
    m_transfers = std::make_unique<Transfers>(Transfers::Sink{
        [this](const QString &line) { log(line); },
        [this](const QString &peer, qint64 bytes, qint64 elapsedMs, bool complete) {
            Q_EMIT transferEnded(peer, false, bytes, elapsedMs, complete);
        },
        // The first loop looks at waiting pushes from its next pass on.
        [this] {
            m_loops.front()->pushesChanged = true;
            m_loops.front()->epoll.wake();
        },
        [this](const QString &peer, qint64 done, qint64 total) { Q_EMIT hashProgress(peer, done, total); },
        [this](ServerConnection &peer) { return senderRefusal(peer); },
        [this](const QString &peer, const QString &path, qint64 size) {
            Q_EMIT itemStarted(peer, path, size);
        },
        [this](const QString &peer, const QString &path, qint64 size, extension::ItemOutcome outcome,
               const QString &reason) { Q_EMIT itemEnded(peer, path, size, outcome, reason); }});
    m_startThread = [](std::function<void()> run) { return std::thread(std::move(run)); };
    // Handshakes run on every core, whatever the loops.
    m_handshaker = std::make_unique<Handshaker>(
        cores(), HandshakeLimit,
        Handshaker::Events{[this](const Peer &peer) { handshakeDone(peer); },
                           [this](const Peer &peer) { m_connections->handshakeFailed(peer); }});
    makeLoops(defaultLoops());
}

TcpServer::~TcpServer()
{
    stop();
    m_handshaker.reset();
    endLoops();
    m_connections.reset();
}

int TcpServer::cores()
{
    // The cores this process may run on (its affinity, as taskset sets it), not all the machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    const int count = ::sched_getaffinity(0, sizeof set, &set) == 0
                          ? CPU_COUNT(&set)
                          : int(std::thread::hardware_concurrency());
    return std::clamp(count, 1, MaxLoops);
}

int TcpServer::defaultLoops()
{
    // One: a relay then reaches each target in one write for every sender of the pass, where loops of
    // their own each write their own senders' lines (measured: chat fan-out to 200 peers a third slower
    // on 15 loops than on one, while a push to 20 peers is seven times faster). Handshakes use every
    // core whatever the loops.
    return 1;
}

void TcpServer::setLoops(int loops)
{
    loops = loops > 0 ? std::min(loops, MaxLoops) : defaultLoops();
    if (loops == this->loops())
        return;
    endLoops();
    makeLoops(loops);
}

void TcpServer::makeLoops(int count)
{
    m_connections->setLoops(count);
    for (int i = 0; i < count; ++i) {
        auto loop = std::make_unique<Loop>(i);
        loop->relays.resize(size_t(count));
        loop->sender =
            std::make_unique<Sender>([this](std::shared_ptr<void> keeper, const QString &, bool dropped) {
                m_connections->writingDone(std::static_pointer_cast<ServerConnection>(std::move(keeper)),
                                           dropped);
            });
        loop->sender->setTap([this](const Outbox &outbox, QByteArrayView bytes, traffic::Origin origin) {
            if (m_traffic.bytes)
                m_traffic.bytes(outbox.stream, traffic::Direction::Out, bytes, origin);
        });
        loop->sender->setQueueLimit(m_queueLimit);
        loop->sender->setStallLimit(m_stallLimit.load());
        m_loops.push_back(std::move(loop));
    }
    for (auto &loop : m_loops)
        loop->thread = std::thread([this, &loop = *loop] {
            nameThread("tv-reader");
            readLoop(loop);
        });
}

void TcpServer::endLoops()
{
    for (auto &loop : m_loops)
        loop->quit();
    // What the senders still have to tell goes out while this object is whole.
    for (auto &loop : m_loops)
        loop->sender.reset();
    m_loops.clear();
}

void TcpServer::setDownPath(const QString &folder)
{
    m_transfers->setDownPath(folder);
}

void TcpServer::setAdmission(std::function<bool(const QString &)> admit)
{
    m_listener->setAdmission(std::move(admit));
}

void TcpServer::setAdmissionCheck(std::function<QString(const QString &)> check)
{
    m_listener->setAdmissionCheck(std::move(check));
}

void TcpServer::setBindAddress(const QString &address)
{
    m_listener->setBindAddress(address);
}

QString TcpServer::bindAddress() const
{
    return m_listener->bindAddress();
}

bool TcpServer::isActive() const
{
    return m_listener->isListening();
}

quint16 TcpServer::port() const
{
    return m_listener->port();
}

void TcpServer::setWriteStallLimit(std::chrono::milliseconds limit)
{
    m_stallLimit = limit;
    m_transfers->setStallLimit(limit);
    for (auto &loop : m_loops)
        loop->sender->setStallLimit(limit);
}

void TcpServer::setMaxHandshakesPerAddress(int handshakes)
{
    m_handshaker->setMaxPerAddress(handshakes);
}

void TcpServer::setQueueLimit(qint64 bytes)
{
    m_queueLimit = bytes;
    for (auto &loop : m_loops)
        loop->sender->setQueueLimit(bytes);
}

void TcpServer::start(quint16 port)
{
    m_listener->start(port);
}

void TcpServer::serveSocket(int fd, const QString &peerAddress)
{
    m_listener->admit(fd, peerAddress);
}

void TcpServer::serveAdmitted(int fd, const QString &address)
{
    // Transfer threads that have ended are joined here, so they never pile up.
    m_connections->reapFinished();
    asio::error_code ec;
    asio::ip::tcp::socket socket(ioContext());
    socket.assign(socketProtocol(fd), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    Peer peer;
    try {
        peer = std::make_shared<ServerConnection>(
            std::move(socket), address,
            [this](const QString &peer, qint64 bytes, qint64 elapsedMs, bool whole) {
                Q_EMIT transferEnded(peer, true, bytes, elapsedMs, whole);
            });
    } catch (const std::system_error &error) {
        // Out of memory: refuse this one and go on serving the others.
        Q_EMIT connectionRefused(address, QString::fromStdString(error.code().message()));
        return;
    }
    // Its loop, for its whole life: the next in turn.
    const auto &loop = *m_loops[m_nextLoop.fetch_add(1) % m_loops.size()];
    peer->loop = loop.index;
    peer->sender = loop.sender.get();
    // A transfer's blocking reads and writes give up once the peer moves nothing for the limit.
    peer->baseWaitLimit = m_stallLimit.load();
    peer->connection.setWaitLimit(peer->baseWaitLimit);
    // A raw connection's every piece written is told to the traffic.
    peer->outbox->tapped = m_raw;
    if (!m_tls) {
        if (m_connections->list(peer)) {
            listed(peer);
            startReading(peer);
        }
        return;
    }
    if (!m_handshaker->reserve(address)) {
        peer->end(ServerConnection::Ending::NeverListed);
        Q_EMIT connectionRefused(
            address, QStringLiteral("주소당 TLS 연결 중 %1 초과").arg(m_handshaker->maxPerAddress()));
        return;
    }
    SSL *ssl = SSL_new(m_tls.get());
    if (!ssl || !TlsChannel::bindSocket(ssl, fd)) {
        SSL_free(ssl);
        peer->end(ServerConnection::Ending::NeverListed);
        m_handshaker->unreserve(address);
        Q_EMIT connectionRefused(address, logtext::tlsFailed());
        return;
    }
    SSL_set_accept_state(ssl);
    peer->connection.useTls(std::make_unique<TlsChannel>(ssl));
    m_connections->addHandshaking(peer);
    Q_EMIT handshakeStarted(address);
    m_handshaker->add(peer);
}

void TcpServer::handshakeDone(const Peer &peer)
{
    const bool tolvane = peer->connection.speaksExtension();
    if (tolvane)
        peer->senderKey = peer->connection.tlsChannel()->peerFingerprint();
    if (!m_connections->list(peer))
        return;
    Q_EMIT peerProtocol(peer->address, tolvane);
    if (tolvane)
        Q_EMIT senderIdentified(peer->address, peer->senderKey,
                                !peer->senderKey.isEmpty() && m_senderBook.isKnown &&
                                    m_senderBook.isKnown(peer->senderKey));
    listed(peer);
    startReading(peer);
}

void TcpServer::listed(const Peer &peer)
{
    if (!m_raw)
        return;
    {
        std::unique_lock<std::shared_mutex> lock(m_streamsMutex);
        m_streams.emplace(peer->stream, peer);
    }
    if (!m_traffic.opened)
        return;
    SocketEnds ends;
    socketEnds(peer->connection.nativeHandle(), ends);
    m_traffic.opened(traffic::Stream{peer->stream, peer->address, ends.localIp, ends.localPort, ends.peerIp,
                                     ends.peerPort, peer->connection.isEncrypted()});
}

void TcpServer::startReading(const Peer &peer)
{
    // Peers to watch from the loop's next pass on: new ones, and ones back from a transfer.
    m_loops[size_t(peer->loop)]->hand(peer);
}

void TcpServer::stopReading(ServerConnection &peer)
{
    Loop &loop = *m_loops[size_t(peer.loop)];
    ::epoll_ctl(loop.epoll.fd(), EPOLL_CTL_DEL, peer.connection.nativeHandle(), nullptr);
    loop.peers.erase(&peer);
}

// What a pass over one connection hands back to its loop.
class TcpServer::LoopPass final : public ServerConnection::PassSink
{
public:
    LoopPass(TcpServer &server, Loop &loop) : m_server(server), m_loop(loop) {}
    void raise() override { Q_EMIT m_server.raiseRequested(); }
    void log(const QString &line) override { m_server.log(line); }
    void show(const ServerConnection &peer, const std::vector<QByteArray> &lines) override
    {
        if (m_server.m_lineSink) {
            m_server.m_lineSink(peer.addressBytes, std::vector<QByteArrayView>(lines.begin(), lines.end()));
            return;
        }
        for (const QByteArray &line : lines)
            m_server.log(wire::decode(peer.addressBytes + line));
    }
    void relay(ServerConnection &peer, const QByteArray &bytes) override { m_server.passOn(peer, bytes); }
    bool relaysBytes() const override { return m_server.m_relayToAll; }
    void waitForHead(ServerConnection &peer) override { m_loop.heads.push_back(m_loop.peers.at(&peer)); }
    void received(ServerConnection &peer, QByteArrayView bytes) override
    {
        if (m_server.m_traffic.bytes)
            m_server.m_traffic.bytes(peer.stream, traffic::Direction::In, bytes, traffic::Origin::Peer);
    }

private:
    TcpServer &m_server;
    Loop &m_loop;
};

void TcpServer::readLoop(Loop &reading)
{
    LoopPass handOver(*this, reading);
    epoll_event events[256];
    std::vector<Peer> incoming, ready, again;
    quint64 pass = 0;
    for (;;) {
        ++pass;
        // Peers with whole lines still buffered go on at once; the others wait for their socket, or for
        // the next deadline: of the lines after a transfer's command, or of a look at the pushes.
        int timeout = 0;
        if (again.empty())
            timeout = PeerLoop::msToFirst(
                reading.heads,
                [&](ServerConnection &peer) { return peer.headLines > 0 && reading.peers.contains(&peer); },
                [](const ServerConnection &peer) { return peer.headDeadline; });
        if (reading.index == 0 && reading.pushesChanged) {
            timeout = 0;
        } else if (reading.index == 0 &&
                   reading.nextPushCheck != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(reading.nextPushCheck -
                                                                           std::chrono::steady_clock::now());
            const int push = int(std::clamp<qint64>(left.count(), 0, INT_MAX));
            if (timeout < 0 || push < timeout)
                timeout = push;
        }
        const int n = ::epoll_wait(reading.epoll.fd(), events, 256, timeout);
        if (!reading.takeHanded(incoming))
            return;
        ready.swap(again);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr)
                continue; // the wake
            const auto found = reading.peers.find(static_cast<ServerConnection *>(events[i].data.ptr));
            if (found != reading.peers.end())
                ready.push_back(found->second);
        }
        for (auto &peer : incoming) {
            epoll_event event{};
            // Level-triggered: a socket with input left unread is reported again on the next pass.
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.ptr = peer.get();
            if (::epoll_ctl(reading.epoll.fd(), EPOLL_CTL_ADD, peer->connection.nativeHandle(), &event) !=
                0) {
                m_connections->readingDone(peer, true);
                continue;
            }
            peer->watching = event.events;
            reading.peers.emplace(peer.get(), peer);
            // One back from a transfer may have lines buffered already; an encrypted one may have
            // decrypted input the socket no longer shows.
            ready.push_back(std::move(peer));
        }
        incoming.clear();
        checkDeadlines(reading);
        for (const auto &peer : ready) {
            // Settled earlier, or already served in this pass.
            if (!reading.peers.contains(peer.get()) || peer->pass == pass)
                continue;
            peer->pass = pass;
            Pass outcome = m_raw ? peer->readBytes(handOver) : peer->readLines(handOver);
            // Decrypted input the socket no longer shows is read in the next pass.
            if (outcome == Pass::Wait && peer->connection.hasPendingInput())
                outcome = Pass::Again;
            if (outcome == Pass::Again)
                again.push_back(peer);
            else if (outcome != Pass::Wait)
                reading.settled.emplace_back(peer, outcome);
        }
        ready.clear();
        // The one hand-over to each loop's sender: what this pass read goes before anything that the
        // pass decided for a peer, so a delivery or an end comes after the lines that came before it.
        for (size_t i = 0; i < reading.relays.size(); ++i)
            m_loops[i]->sender->relay(reading.relays[i]);
        for (auto &[peer, outcome] : reading.settled) {
            if (!reading.peers.contains(peer.get()))
                continue; // settled twice in one pass (a deadline, then its input)
            stopReading(*peer);
            if (outcome == Pass::Transfer)
                startTransfer(peer);
            else
                m_connections->readingDone(peer, outcome == Pass::Failed);
        }
        reading.settled.clear();
    }
}

void TcpServer::checkDeadlines(Loop &reading)
{
    const auto now = std::chrono::steady_clock::now();
    while (!reading.heads.empty()) {
        const Peer first = reading.heads.front().lock();
        const bool waiting = first && first->headLines > 0 && reading.peers.contains(first.get());
        if (waiting && first->headDeadline > now)
            break;
        reading.heads.pop_front();
        if (waiting) {
            // As a peer dropped by a limit: the transfer never starts, the connection ends.
            first->headLines = 0;
            reading.settled.emplace_back(first, Pass::Failed);
        }
    }
    // The pushes are looked at by the first loop alone.
    if (reading.index != 0 || (!reading.pushesChanged.exchange(false) && now < reading.nextPushCheck))
        return;
    reading.nextPushCheck = m_transfers->checkPushes(now);
}

struct TcpServer::Question
{
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<SenderAnswer> answer;
};

void TcpServer::answerSender(quint64 question, SenderAnswer answer)
{
    std::shared_ptr<Question> waiting;
    {
        std::lock_guard<std::mutex> lock(m_questionsMutex);
        const auto found = m_questions.find(question);
        if (found == m_questions.end())
            return;
        waiting = found->second;
    }
    {
        std::lock_guard<std::mutex> lock(waiting->mutex);
        if (!waiting->answer)
            waiting->answer = answer;
    }
    waiting->answered.notify_all();
}

QString TcpServer::senderRefusal(ServerConnection &peer)
{
    const SenderPolicy policy = m_senderPolicy;
    if (policy == SenderPolicy::Any || peer.senderTaken)
        return QString();
    const QString &key = peer.senderKey;
    if (!key.isEmpty() && m_senderBook.isKnown && m_senderBook.isKnown(key))
        return QString();
    const QString shown = key.isEmpty() ? QStringLiteral("없음") : key;
    if (policy == SenderPolicy::Known || key.isEmpty()) {
        log(treetext::senderRefused(peer.address, shown));
        return treetext::senderUnknown();
    }
    // Asked: this transfer's thread waits for the answer, no longer than the ask limit, and not for a
    // peer that has gone.
    auto question = std::make_shared<Question>();
    quint64 number = 0;
    {
        std::lock_guard<std::mutex> lock(m_questionsMutex);
        number = ++m_lastQuestion;
        m_questions.emplace(number, question);
    }
    log(treetext::senderAsking(peer.address, key));
    Q_EMIT senderAsked(number, peer.address, key);
    const auto deadline = std::chrono::steady_clock::now() + m_askLimit.load();
    const extension::Bound gone = extension::forPeer(peer.connection, false);
    std::optional<SenderAnswer> answer;
    {
        std::unique_lock<std::mutex> lock(question->mutex);
        while (!question->answer && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            const bool left = gone.gone();
            lock.lock();
            if (left)
                break;
            question->answered.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)),
                [&] { return question->answer.has_value(); });
        }
        answer = question->answer;
    }
    {
        std::lock_guard<std::mutex> lock(m_questionsMutex);
        m_questions.erase(number);
    }
    Q_EMIT senderQuestionEnded(number);
    if (answer == SenderAnswer::AlwaysTake && m_senderBook.remember) {
        m_senderBook.remember(key);
        log(treetext::senderRemembered(key));
    }
    if (answer == SenderAnswer::Take || answer == SenderAnswer::AlwaysTake) {
        peer.senderTaken = true;
        return QString();
    }
    log(treetext::senderRefused(peer.address, shown));
    return answer ? treetext::senderDeclined() : treetext::senderNotAnswered();
}

void TcpServer::startTransfer(const Peer &peer)
{
    // The transfer reads the socket itself from here on, waiting as long as its body takes.
    try {
        m_connections->runTransfer(
            peer, m_startThread,
            [this, peer] {
                nameThread("tv-transfer");
                try {
                    m_transfers->run(*peer);
                    return peer->connection.isOpen();
                } catch (const std::exception &) {
                    // Any failure ends this connection silently; what the transfer logged stays.
                    return false;
                }
            },
            [this](const Peer &back) {
                back->touch();
                startReading(back);
            });
    } catch (const std::system_error &) {
        // No thread for it (the system's limit): this connection ends, the others go on.
    }
}

void TcpServer::stop()
{
    // Stop accepting first, so the list can only shrink from here on.
    m_listener->stop();
    ++m_stops;
    m_connections->stopAll();
    // What the closed connections' queued messages had to report is reported before stop returns.
    for (auto &loop : m_loops)
        loop->sender->waitIdle();
}

int TcpServer::dropPeers(const QString &address)
{
    return m_connections->drop(address);
}

QStringList TcpServer::peerAddresses() const
{
    return m_connections->addresses();
}

void TcpServer::passOn(ServerConnection &sender, const QByteArray &lines)
{
    if (lines.isEmpty())
        return;
    auto &relays = m_loops[size_t(sender.loop)]->relays;
    if (m_relayToAll) {
        Loop &loop = *m_loops[size_t(sender.loop)];
        // Asked for again only when the list changed since: no lock for each line relayed.
        const quint64 version = m_connections->listVersion();
        if (!loop.targets || loop.targetsVersion != version) {
            loop.targets = m_connections->relayTargets();
            loop.targetsVersion = version;
        }
        const auto &targets = loop.targets;
        // A raw connection's bytes go to the others alone.
        const Outbox *except = m_raw ? sender.outbox.get() : nullptr;
        for (size_t i = 0; i < targets->size() && i < relays.size(); ++i)
            if ((*targets)[i])
                relays[i].push_back(Sender::Relay{(*targets)[i], lines, except});
    } else {
        relays[size_t(sender.loop)].push_back(
            Sender::Relay{std::make_shared<const Sender::Targets>(1, sender.outbox), lines});
    }
}

void TcpServer::sendChat(const QString &line, const std::optional<QString> &onlyAddress)
{
    QByteArray bytes = wire::encode(line);
    if (bytes.size() > wire::MaxLineBytes) {
        Q_EMIT chatFinished(logtext::lineTooLong(bytes.size()));
        return;
    }
    try {
        // A line break would end the line early, and what follows would reach peers as lines of its own.
        wire::checkOneLine(line, QStringLiteral("chat line"));
    } catch (const ProtocolError &error) {
        Q_EMIT chatFinished(QString::fromStdString(error.what()));
        return;
    }
    bytes += "\r\n";
    const ConnectionManager::PeerList peers = m_connections->targets(onlyAddress);
    const int stops = m_stops;
    auto tally = std::make_shared<SendTally>(peers.size(), [this, stops](const QString &error) {
        if (m_stops != stops) {
            // A stop ended it: nothing went wrong with the send itself.
            log(logtext::sendStopped());
            Q_EMIT chatFinished(QString());
            return;
        }
        Q_EMIT chatFinished(error);
    });
    for (const auto &peer : peers)
        peer->sender->queueLines(peer->outbox, bytes,
                                 [tally](const QString &error, qint64) { tally->done(error); });
}

void TcpServer::pushFile(std::shared_ptr<QFile> file, const QString &name, qint64 size,
                         const std::optional<QString> &onlyAddress)
{
    try {
        // A raw push sends no name at all.
        if (!m_raw)
            wire::checkOneLine(name, QStringLiteral("file name"));
    } catch (const ProtocolError &error) {
        file->close();
        Q_EMIT pushFinished(QString::fromStdString(error.what()));
        return;
    }
    const ConnectionManager::PeerList peers = m_connections->targets(onlyAddress);
    const int stops = m_stops;
    // Every target reads the file through its own descriptor offset, so none waits for another.
    const int dup = ::fcntl(file->handle(), F_DUPFD_CLOEXEC, 0);
    const std::shared_ptr<const int> fd = dup >= 0 ? Transfers::sharedDescriptor(dup) : nullptr;
    // Peers that fetch it open it again then: what they wait with is its name and identity alone.
    struct stat st = {};
    const bool identified = fd && ::fstat(*fd, &st) == 0;
    const QString path = QFileInfo(*file).absoluteFilePath();
    file->close();
    auto tally = std::make_shared<SendTally>(peers.size(), [this, stops](const QString &error) {
        log(logtext::sent());
        if (m_stops != stops) {
            log(logtext::sendStopped());
            Q_EMIT pushFinished(QString());
            return;
        }
        Q_EMIT pushFinished(error);
    });
    if (m_raw) {
        // The file's bytes alone, to each target from its own offset.
        for (const auto &peer : peers) {
            log(logtext::pushTo(peer->address));
            if (!fd) {
                tally->done(QString::fromStdString(SocketError(EBADF, std::strerror(EBADF)).what()));
                continue;
            }
            Outbox::Body body;
            body.fd = fd;
            body.size = size;
            peer->sender->queueMessage(peer->outbox, QByteArray(), std::move(body),
                                       [tally](const QString &error, qint64) { tally->done(error); });
        }
        return;
    }
    const Transfers::Pushed pushed{
        fd, path, quint64(st.st_dev), quint64(st.st_ino), name, size, std::chrono::steady_clock::now()};
    for (const auto &peer : peers) {
        log(logtext::pushTo(peer->address));
        if (!fd || !identified) {
            tally->done(QString::fromStdString(SocketError(EBADF, std::strerror(EBADF)).what()));
            continue;
        }
        m_transfers->push(peer, pushed, tally);
    }
}

void TcpServer::pushFolder(const QString &dir, const std::optional<QString> &onlyAddress)
{
    const QString path = QFileInfo(dir).absoluteFilePath();
    const QString name = QFileInfo(path).fileName();
    struct stat st = {};
    QString error;
    if (m_raw)
        error = treetext::plainPeer();
    else if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        error = logtext::cannotOpen(dir, QString::fromLocal8Bit(std::strerror(errno ? errno : ENOTDIR)));
    else if (!wire::isOneLine(name) || name.isEmpty())
        error = QStringLiteral("folder name is not one line");
    if (!error.isEmpty()) {
        Q_EMIT pushFinished(error);
        return;
    }
    const ConnectionManager::PeerList peers = m_connections->targets(onlyAddress);
    const int stops = m_stops;
    auto tally = std::make_shared<SendTally>(peers.size(), [this, stops](const QString &failure) {
        log(logtext::sent());
        if (m_stops != stops) {
            log(logtext::sendStopped());
            Q_EMIT pushFinished(QString());
            return;
        }
        Q_EMIT pushFinished(failure);
    });
    Transfers::Pushed pushed;
    pushed.path = path;
    pushed.device = quint64(st.st_dev);
    pushed.inode = quint64(st.st_ino);
    pushed.name = name;
    pushed.start = std::chrono::steady_clock::now();
    pushed.folder = true;
    for (const auto &peer : peers) {
        log(logtext::pushTo(peer->address));
        m_transfers->push(peer, pushed, tally);
    }
}

std::vector<TcpServer::Peer> TcpServer::chosen(const std::optional<QStringList> &addresses) const
{
    if (!addresses)
        return m_connections->targets(std::nullopt);
    std::vector<Peer> peers;
    for (const auto &peer : *m_connections->peers())
        if (addresses->contains(peer->address))
            peers.push_back(peer);
    return peers;
}

void TcpServer::sendBytes(QByteArray bytes, const std::optional<QStringList> &addresses,
                          traffic::Origin origin)
{
    const std::vector<Peer> peers = chosen(addresses);
    const int stops = m_stops;
    auto tally = std::make_shared<SendTally>(peers.size(), [this, stops](const QString &error) {
        if (m_stops != stops) {
            log(logtext::sendStopped());
            Q_EMIT chatFinished(QString());
            return;
        }
        Q_EMIT chatFinished(error);
    });
    for (const auto &peer : peers)
        peer->sender->queueLines(
            peer->outbox, bytes, [tally](const QString &error, qint64) { tally->done(error); }, origin);
}

bool TcpServer::sendBytesTo(quint64 stream, QByteArray bytes, traffic::Origin origin)
{
    Peer peer;
    {
        std::shared_lock<std::shared_mutex> lock(m_streamsMutex);
        const auto found = m_streams.find(stream);
        if (found != m_streams.end())
            peer = found->second.lock();
    }
    if (!peer || !peer->connection.isOpen())
        return false;
    peer->sender->queueLines(peer->outbox, std::move(bytes), {}, origin);
    return true;
}

std::vector<TcpServer::PeerTraffic> TcpServer::peerTraffic() const
{
    std::vector<PeerTraffic> all;
    const auto peers = m_connections->peers();
    all.reserve(peers->size());
    for (const auto &peer : *peers) {
        SocketEnds ends;
        socketEnds(peer->connection.nativeHandle(), ends);
        all.push_back(PeerTraffic{peer->stream, peer->address, ends.peerPort, peer->counters.counts()});
    }
    return all;
}

} // namespace tolvane
