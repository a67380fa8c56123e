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
};

namespace {

// Listen backlog of the server socket. A short one makes a burst of clients wait a whole SYN
// retransmission (a second) each time the queue overflows, so take what the system allows.
constexpr int Backlog = SOMAXCONN;

struct Listener
{
    asio::ip::tcp::acceptor acceptor{ioContext()};
};

} // namespace

TcpServer::TcpServer(QObject *parent) : QObject(parent)
{
    m_operatorThread = std::thread([this] {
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
    m_acceptThread = std::thread([this, listener] { acceptLoop(); });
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
    peer->connection.setWriteStallLimit(m_writeStallLimit);
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_live.push_back(peer);
    // Made under the lock, so the thread can't leave the list before its handle is stored.
    peer->thread = std::thread([this, peer] { serve(peer); });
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
        serveRequest(connection);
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

void TcpServer::serveRequest(Connection &connection)
{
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
    auto lock = connection.writeLock();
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
        auto lock = sender.connection.writeLock();
        sender.connection.WriteLine(line);
        return;
    }
    // A target that fails is dropped; the others, and the sender, carry on.
    for (const auto &target : targets(std::nullopt)) {
        try {
            auto lock = target->connection.writeLock();
            target->connection.WriteLine(line);
        } catch (const std::exception &) {
            target->connection.Disconnect();
        }
    }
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
                auto lock = peer->connection.writeLock();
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
                auto lock = peer->connection.writeLock();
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
