#include "server/TcpServer.h"

#include "protocol/Connection.h"
#include "protocol/ProtocolError.h"
#include "protocol/ReceivedFile.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"
#include "server/RequestedFile.h"

#include <asio/ip/tcp.hpp>

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tolvane {

struct TcpServer::Peer
{
    Peer(asio::ip::tcp::socket socket, const QString &peerAddress)
        : connection(std::move(socket)), address(peerAddress.isEmpty() ? connection.peerAddress() : peerAddress),
          addressBytes(address.toLatin1())
    {
    }
    Connection connection;
    const QString address;
    const QByteArray addressBytes;
    std::thread thread;
    // Offset in the relayed lines up to which this peer has had them (or joined after them). Changed
    // under the connection's write lock; read without it when old lines are dropped.
    std::atomic<qint64> relayed{0};
    // The relay writer's own: bytes written since it last asked how many are unacknowledged, and since
    // when the peer has taken none of its lines.
    qint64 unchecked = 0;
    std::chrono::steady_clock::time_point waitingSince{};
};

namespace {

// Listen backlog of the server socket. A short one makes a burst of clients wait a whole SYN
// retransmission (a second) each time the queue overflows, so take what the system allows.
constexpr int Backlog = SOMAXCONN;
// Relayed bytes held for peers that have not had them yet, beyond which relaying waits for the slowest.
constexpr qsizetype MaxRelayedBytes = 4 * 1024 * 1024;
// How soon the relay writer comes back to a peer that could not take all its lines: busy with another
// message, or reading slowly.
constexpr std::chrono::milliseconds RelayRetry{10};
// Lines that come within this time of the relay writer's last pass wait for the rest of it: under load
// one send to a peer then carries many lines (fewer calls for the writer and for every reader), while
// a line that comes alone goes at once.
constexpr std::chrono::microseconds RelayGather{1000};
// Relayed bytes a peer may have unacknowledged in its socket: a slow reader gets no more than this
// ahead, so it never holds the relay writer up, and a close reaches it soon after the lines before it.
constexpr qsizetype MaxUnsentRelayed = 32 * 1024;
// Relayed bytes written to a peer between two looks at how many it has unacknowledged.
constexpr qsizetype UnsentCheckBytes = 8 * 1024;

// Names the calling thread, for profilers and debuggers (at most 15 characters).
void nameThread(const char *name)
{
    ::pthread_setname_np(::pthread_self(), name);
}

struct Listener
{
    asio::ip::tcp::acceptor acceptor{ioContext()};
};

} // namespace

TcpServer::TcpServer(QObject *parent) : QObject(parent)
{
    m_relayThread = std::thread([this] {
        nameThread("tv-relay");
        runRelayWriter();
    });
    m_operatorThread = std::thread([this] {
        nameThread("tv-operator");
        std::unique_lock<std::mutex> lock(m_operatorMutex);
        for (;;) {
            m_operatorWake.wait(lock, [this] { return m_operatorQuit || !m_operatorJobs.empty(); });
            if (m_operatorJobs.empty())
                return;
            std::function<void()> job = std::move(m_operatorJobs.front());
            m_operatorJobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    });
}

TcpServer::~TcpServer()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(m_relayMutex);
        m_relayQuit = true;
    }
    m_relayWake.notify_all();
    m_relayRoom.notify_all();
    m_relayThread.join();
    {
        std::lock_guard<std::mutex> lock(m_operatorMutex);
        m_operatorQuit = true;
    }
    m_operatorWake.notify_all();
    m_operatorThread.join();
}

void TcpServer::setDownPath(const QString &folder)
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_downPath = folder;
}

// The acceptor lives on the accept thread's stack; the listening descriptor is shared only to be
// polled, and the eventfd wakes the poll when the server stops.
void TcpServer::start(quint16 port)
{
    if (m_active)
        return;
    auto listener = std::make_shared<Listener>();
    asio::error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::tcp::v4(), port);
    listener->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        listener->acceptor.bind(endpoint, ec);
    if (!ec)
        listener->acceptor.listen(Backlog, ec);
    if (!ec)
        listener->acceptor.non_blocking(true, ec);
    if (ec)
        throw SocketError(ec.value(), ec.message());
    m_port = listener->acceptor.local_endpoint(ec).port();
    m_listenFd = listener->acceptor.native_handle();
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    m_active = true;
    // The thread keeps the acceptor; the socket closes when the thread ends.
    m_acceptThread = std::thread([this, listener] {
        nameThread("tv-accept");
        acceptLoop();
    });
}

void TcpServer::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE)
                ::usleep(10000); // out of descriptors: let some go before trying again
            continue;
        }
        serveSocket(fd);
    }
}

void TcpServer::serveSocket(int fd, const QString &peerAddress)
{
    // Threads of connections that have ended are joined here, so they never pile up.
    reapFinished();
    asio::error_code ec;
    asio::ip::tcp::socket socket(ioContext());
    socket.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto peer = std::make_shared<Peer>(std::move(socket), peerAddress);
    if (m_admit && !m_admit(peer->address)) {
        peer->connection.Disconnect();
        Q_EMIT connectionRefused(peer->address, QStringLiteral("허용되지 않은 주소"));
        return;
    }
    peer->connection.setWriteStallLimit(m_writeStallLimit);
    {
        // Lines relayed before the peer joined are not for it.
        std::lock_guard<std::mutex> relay(m_relayMutex);
        peer->relayed = m_relayedEnd;
    }
    std::unique_lock<std::mutex> lock(m_listMutex);
    m_live.push_back(peer);
    try {
        // Made under the lock, so the thread can't leave the list before its handle is stored.
        peer->thread = std::thread([this, peer] {
            nameThread("tv-connection");
            serve(peer);
        });
    } catch (const std::system_error &) {
        // Out of threads or memory: refuse this one and go on serving the others.
        std::erase(m_live, peer);
        lock.unlock();
        peer->connection.Disconnect();
        Q_EMIT connectionRefused(peer->address, QStringLiteral("스레드를 만들 수 없습니다"));
    }
}

void TcpServer::serve(std::shared_ptr<Peer> peer)
{
    Q_EMIT connectionOpened(peer->address);
    try {
        while (peer->connection.isOpen())
            TcpServerExecute(*peer);
    } catch (const std::exception &) {
        // Any failure ends this connection silently; what the pass logged stays.
    }
    peer->connection.Disconnect();
    Q_EMIT connectionClosed(peer->address);
    std::lock_guard<std::mutex> lock(m_listMutex);
    std::erase(m_live, peer);
    m_finished.push_back(std::move(peer->thread));
}

void TcpServer::reapFinished()
{
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        finished.swap(m_finished);
    }
    for (std::thread &thread : finished)
        thread.join();
}

void TcpServer::stop()
{
    if (m_active) {
        // Stop accepting first, so the list can only shrink from here on.
        const uint64_t one = 1;
        (void)::write(m_wakeFd, &one, sizeof one);
        m_acceptThread.join();
        ::close(m_wakeFd);
        m_wakeFd = -1;
        m_listenFd = -1;
    }
    PeerList live;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        live = m_live;
    }
    for (const auto &peer : live)
        peer->connection.Disconnect();
    // Each thread wakes from its read or write at once and leaves the list.
    for (;;) {
        reapFinished();
        std::lock_guard<std::mutex> lock(m_listMutex);
        if (m_live.empty() && m_finished.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_active = false;
}

int TcpServer::dropPeers(const QString &address)
{
    int dropped = 0;
    std::lock_guard<std::mutex> lock(m_listMutex);
    for (const auto &peer : m_live) {
        if (peer->address == address) {
            peer->connection.Disconnect();
            ++dropped;
        }
    }
    return dropped;
}

QStringList TcpServer::peerAddresses() const
{
    QStringList addresses;
    std::lock_guard<std::mutex> lock(m_listMutex);
    for (const auto &peer : m_live)
        addresses << peer->address;
    return addresses;
}

TcpServer::PeerList TcpServer::targets(const std::optional<QString> &onlyAddress) const
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    if (!onlyAddress)
        return m_live;
    PeerList selected;
    for (const auto &peer : m_live)
        if (peer->address == *onlyAddress)
            selected.push_back(peer);
    return selected;
}

void TcpServer::TcpServerExecute(Peer &peer)
{
    Connection &connection = peer.connection;
    Q_EMIT raiseRequested();
    const QByteArray line = connection.ReadLine();
    const QByteArray logged = peer.addressBytes + line;
    log(wire::decode(logged));
    if (line == wire::CmdSendFile)
        receiveUpload(connection);
    else if (line == wire::CmdRecvFile)
        serveRequest(peer);
    else
        relay(peer, logged);
}

void TcpServer::receiveUpload(Connection &connection)
{
    QString downPath;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        downPath = m_downPath;
    }
    ReceivedFile::receive(connection, downPath, [this](const QString &line) { log(line); });
}

void TcpServer::serveRequest(Peer &peer)
{
    Connection &connection = peer.connection;
    const QString requested = wire::decode(connection.ReadLine());
    QString downPath;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        downPath = m_downPath;
    }
    QFile file;
    try {
        const int fd = RequestedFile::open(downPath, requested);
        file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
        checkSendable(requested, file.size());
    } catch (const RequestedFile::Refused &) {
        log(QStringLiteral(":파일 요청 거부 - ") + requested);
        throw;
    }
    const qint64 size = file.size();
    const QString name = namePart(requested);
    log(QStringLiteral(":파일명 - ") + name);
    log(QStringLiteral(":파일 크기 - ") + sizeText(size) + QStringLiteral("바이트"));
    auto lock = lockPeer(peer);
    connection.WriteLines({wire::CmdRecvFile, wire::encode(name), QByteArray::number(size)});
    try {
        connection.WriteBody(file, size);
    } catch (...) {
        file.close();
        log(QStringLiteral(":파일 보내기 완료!"));
        throw;
    }
    file.close();
    log(QStringLiteral(":파일 보내기 완료!"));
}

void TcpServer::relay(Peer &sender, const QByteArray &line)
{
    if (!m_relayToAll) {
        auto lock = lockPeer(sender);
        sender.connection.WriteLine(line);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_relayMutex);
        // A peer that reads far too slowly holds the lines back; relaying waits for it, as writing to
        // it would, until it catches up or its write stall limit drops it.
        m_relayRoom.wait(lock, [this] { return m_relayed.size() < MaxRelayedBytes || m_relayQuit; });
        m_relayed += line;
        m_relayed += "\r\n";
        m_relayedEnd += line.size() + 2;
    }
    m_relayWake.notify_one();
}

std::unique_lock<std::mutex> TcpServer::lockPeer(Peer &peer)
{
    auto lock = peer.connection.writeLock();
    writeRelayed(peer);
    return lock;
}

void TcpServer::writeRelayed(Peer &peer)
{
    QByteArray waiting;
    {
        std::lock_guard<std::mutex> lock(m_relayMutex);
        const qint64 from = std::max(peer.relayed.load(), m_relayedBase);
        if (from >= m_relayedEnd)
            return;
        // A copy of its own: the relayed bytes are never shared, so appending never copies them all.
        waiting = QByteArray(m_relayed.constData() + (from - m_relayedBase), m_relayedEnd - from);
        peer.relayed = m_relayedEnd;
    }
    peer.connection.WriteFramed(waiting.constData(), waiting.size());
}

void TcpServer::runRelayWriter()
{
    // The writer's own copy of the relayed bytes from offset base to end: each byte is copied in once,
    // under the lock, and sent from here without it.
    QByteArray lines;
    qint64 base = 0;
    qint64 end = 0;
    bool retry = false;
    auto passEnd = std::chrono::steady_clock::time_point{};
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_relayMutex);
            const auto ready = [&] { return m_relayQuit || m_relayedEnd > end; };
            if (retry)
                m_relayWake.wait_for(lock, RelayRetry, ready);
            else
                m_relayWake.wait(lock, ready);
            if (m_relayQuit)
                return;
            if (std::chrono::steady_clock::now() - passEnd < RelayGather) {
                // Lines keep coming: gather a moment longer, so one send to a peer carries more of them.
                lock.unlock();
                std::this_thread::sleep_until(passEnd + RelayGather);
                lock.lock();
                if (m_relayQuit)
                    return;
            }
            lines.append(m_relayed.constData() + (end - m_relayedBase), m_relayedEnd - end);
            end = m_relayedEnd;
        }
        retry = false;
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::milliseconds stallLimit = m_writeStallLimit;
        // Every peer in list order, none waited for. A peer busy with another message (a delivery, the
        // operator's push) gets its lines from that writer, or from a later pass; so does one that
        // reads slowly, unless it has taken nothing for the write stall limit, which drops it.
        for (const auto &peer : targets(std::nullopt)) {
            if (std::max(peer->relayed.load(), base) >= end || !peer->connection.isOpen()) {
                peer->waitingSince = {}; // it has had everything, from this writer or another
                continue;
            }
            const auto lock = peer->connection.tryWriteLock();
            if (!lock) {
                retry = true;
                continue;
            }
            const qint64 from = std::max(peer->relayed.load(), base);
            if (from >= end)
                continue;
            try {
                qint64 allowed = end - from;
                if (peer->unchecked + allowed > UnsentCheckBytes) {
                    allowed = std::min(allowed, MaxUnsentRelayed - peer->connection.unsentBytes());
                    peer->unchecked = 0;
                }
                const char *data = lines.constData() + (from - base);
                const qint64 taken = allowed > 0 ? peer->connection.WriteFramedSome(data, allowed) : 0;
                peer->relayed = from + taken;
                peer->unchecked += taken;
                if (taken > 0)
                    peer->waitingSince = {};
                else if (peer->waitingSince == std::chrono::steady_clock::time_point{})
                    peer->waitingSince = now;
                if (from + taken < end) {
                    retry = true;
                    if (taken == 0 && stallLimit.count() > 0 && now - peer->waitingSince >= stallLimit)
                        peer->connection.Disconnect(); // it stopped reading
                }
            } catch (const std::exception &) {
                // A target that fails is dropped; the others carry on.
                peer->connection.Disconnect();
            }
        }
        passEnd = std::chrono::steady_clock::now();
        const qint64 low = dropRelayedByAll(base, end);
        lines.remove(0, low - base);
        base = low;
    }
}

qint64 TcpServer::dropRelayedByAll(qint64 base, qint64 end)
{
    qint64 low = end;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        for (const auto &peer : m_live)
            if (peer->connection.isOpen())
                low = std::min(low, std::max(peer->relayed.load(), base));
    }
    {
        std::lock_guard<std::mutex> lock(m_relayMutex);
        if (low <= m_relayedBase)
            return m_relayedBase;
        m_relayed.remove(0, low - m_relayedBase);
        m_relayedBase = low;
    }
    m_relayRoom.notify_all();
    return low;
}

void TcpServer::checkSendable(const QString &path, qint64 size)
{
    if (size > wire::MaxBodySize)
        throw ProtocolError("File too large to send (2 GiB or more): " + path.toStdString());
}

void TcpServer::runOperator(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_operatorMutex);
        m_operatorJobs.push_back(std::move(job));
    }
    m_operatorWake.notify_one();
}

void TcpServer::sendChat(const QString &line, const std::optional<QString> &onlyAddress)
{
    runOperator([this, bytes = wire::encode(line), peers = targets(onlyAddress)] {
        QString error;
        for (const auto &peer : peers) {
            try {
                auto lock = lockPeer(*peer);
                peer->connection.WriteLine(bytes);
            } catch (const std::exception &e) {
                peer->connection.Disconnect();
                if (error.isEmpty())
                    error = QString::fromStdString(e.what());
            }
        }
        Q_EMIT chatFinished(error);
    });
}

void TcpServer::pushFile(std::shared_ptr<QFile> file, const QString &name, qint64 size,
                         const std::optional<QString> &onlyAddress)
{
    runOperator([this, file, name, size, peers = targets(onlyAddress)] {
        QString error;
        const QByteArray encodedName = wire::encode(name);
        for (const auto &peer : peers) {
            log(QStringLiteral(":파일 보내기 - ") + peer->address);
            try {
                auto lock = lockPeer(*peer);
                peer->connection.WriteLines({wire::CmdRecvFile, encodedName, QByteArray::number(size)});
                peer->connection.WriteBody(*file, size);
            } catch (const std::exception &e) {
                peer->connection.Disconnect();
                if (error.isEmpty())
                    error = QString::fromStdString(e.what());
            }
        }
        file->close();
        log(QStringLiteral(":파일 보내기 완료!"));
        Q_EMIT pushFinished(error);
    });
}

} // namespace tolvane
