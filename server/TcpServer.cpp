#include "server/TcpServer.h"

#include "protocol/Connection.h"
#include "protocol/LogText.h"
#include "protocol/PeerAddress.h"
#include "protocol/ProtocolError.h"
#include "protocol/ReceivedFile.h"
#include "protocol/TextFormat.h"
#include "protocol/TlsChannel.h"
#include "protocol/WireText.h"
#include "server/LineHandler.h"
#include "server/ListenSocket.h"
#include "server/Sender.h"
#include "server/RequestedFile.h"
#include "server/WakeableEpoll.h"

#include <asio/ip/tcp.hpp>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <deque>
#include <unistd.h>
#include <unordered_map>

namespace tolvane {

namespace {

// Listen backlog of the server socket. A short one makes a burst of clients wait a whole SYN
// retransmission (a second) each time the queue overflows, so take what the system allows.
constexpr int Backlog = SOMAXCONN;
// Chat lines of one peer passed on together at most.
constexpr qsizetype MaxBatchBytes = 64 * 1024;

// Names the calling thread, for profilers and debuggers (at most 15 characters).
void nameThread(const char *name)
{
    ::pthread_setname_np(::pthread_self(), name);
}

struct Listener
{
    asio::ip::tcp::acceptor acceptor{ioContext()};
};

qint64 msecsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

QByteArray framed(std::initializer_list<QByteArray> lines)
{
    QByteArray bytes;
    for (const QByteArray &line : lines) {
        bytes += line;
        bytes += "\r\n";
    }
    return bytes;
}

// A descriptor shared by the sends of one body; closed when the last of them is done with it.
std::shared_ptr<const int> sharedDescriptor(int fd)
{
    return std::shared_ptr<const int>(new int(fd), [](const int *p) {
        ::close(*p);
        delete p;
    });
}

} // namespace

struct TcpServer::Peer : TransferObserver
{
    // Where the connection is in its life. Handshaking: an encrypted peer, admitted, not yet listed.
    // Reading: listed, its lines read by the reading thread. Transferring: a body's thread has it.
    // Draining: its input ended, what is queued for it still goes. Closed: both sides are done.
    enum class State { Handshaking, Reading, Transferring, Draining, Closed };

    Peer(TcpServer &owner, asio::ip::tcp::socket socket, const QString &peerAddress)
        : server(owner), connection(std::move(socket)), address(peerAddress),
          addressBytes(address.toLatin1()),
          outbox(std::make_shared<Outbox>(connection, connection.nativeHandle(), address))
    {
        connection.setTransferObserver(this);
    }

    // An upload's body as it arrives, for the transfer's figures.
    void workBegin(WorkMode, qint64 total) override
    {
        uploadTotal = total;
        uploadDone = 0;
        uploadStart = std::chrono::steady_clock::now();
    }
    void work(WorkMode, qint64 count) override { uploadDone = count; }
    void workEnd(WorkMode) override
    {
        Q_EMIT server.transferEnded(address, true, uploadDone, msecsSince(uploadStart),
                                    uploadDone == uploadTotal);
    }

    TcpServer &server;
    Connection connection;
    std::atomic<State> state{State::Reading};
    // Of a handshake: when it fails for taking too long, and what the reading thread waits for.
    std::chrono::steady_clock::time_point handshakeDeadline{};
    uint32_t watching = 0;
    const QString address;
    const QByteArray addressBytes;
    // What the server writes to this peer; the sender thread drains it.
    const std::shared_ptr<Outbox> outbox;
    // The thread of the transfer under way, if any.
    std::thread thread;
    // The connection ends when this reaches zero: its reading side and its writing side.
    std::atomic<int> sidesOpen{2};
    // Whoever reads it (the reading thread, or a transfer's) owns these.
    bool inputEnded = false;    // the peer's end was read; lines before it may still be buffered
    QByteArray transferCommand; // the command that took it to a transfer
    quint64 pass = 0;           // the reading thread's last pass over it
    qint64 uploadTotal = 0;
    qint64 uploadDone = 0;
    std::chrono::steady_clock::time_point uploadStart{};
};

struct TcpServer::Reading
{
    WakeableEpoll epoll;
    std::thread thread;

    // This mutex guards the two below.
    std::mutex mutex;
    // Peers to watch from the next pass on: new ones, and ones back from a transfer.
    std::vector<std::shared_ptr<Peer>> incoming;
    bool quit = false;

    // The reading thread's own: every peer it watches, by address of the object.
    std::unordered_map<Peer *, std::shared_ptr<Peer>> peers;
    // Lines of this pass to be passed on: handed to the sender together at the end of the pass, so it
    // writes what many peers sent in one call per target.
    std::vector<Sender::Relay> relays;
    // Peers whose pass decided something (a transfer, an end): carried out after the hand-over.
    std::vector<std::pair<std::shared_ptr<Peer>, Pass>> settled;
    // Handshakes under way, in the order of their deadlines (all have the same limit).
    std::deque<std::weak_ptr<Peer>> handshakes;
};

TcpServer::TcpServer(QObject *parent)
    : QObject(parent),
      m_sender(std::make_unique<Sender>([this](std::shared_ptr<void> keeper, const QString &, bool dropped) {
          const auto peer = std::static_pointer_cast<Peer>(std::move(keeper));
          if (dropped)
              abort(*peer); // its reading side ends too
          sideDone(peer);
      })),
      m_reading(std::make_unique<Reading>())
{
    m_sender->setQueueLimit(DefaultQueueLimit);
    m_sender->setStallLimit(DefaultWriteStallLimit);
    m_startThread = [](std::function<void()> run) { return std::thread(std::move(run)); };
    m_reading->thread = std::thread([this] {
        nameThread("tv-reader");
        readLoop();
    });
}

TcpServer::~TcpServer()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(m_reading->mutex);
        m_reading->quit = true;
    }
    m_reading->epoll.wake();
    m_reading->thread.join();
    // What the sender still has to tell goes out while this object is whole.
    m_sender.reset();
}

void TcpServer::setDownPath(const QString &folder)
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_downPath = folder;
}

void TcpServer::setWriteStallLimit(std::chrono::milliseconds limit)
{
    m_sender->setStallLimit(limit);
}

void TcpServer::setQueueLimit(qint64 bytes)
{
    m_sender->setQueueLimit(bytes);
}

// The acceptor lives on the accept thread's stack; the listening descriptor is shared only to be
// polled, and the eventfd wakes the poll when the server stops.
void TcpServer::start(quint16 port)
{
    if (m_active)
        return;
    auto listener = std::make_shared<Listener>();
    std::optional<asio::ip::address> bindAddress;
    if (!m_bindAddress.isEmpty() && !(bindAddress = parseAddress(m_bindAddress)))
        throw ProtocolError("Invalid address: " + m_bindAddress.toStdString());
    asio::error_code ec = openListener(listener->acceptor, bindAddress, port, Backlog);
    if (ec)
        throw SocketError(ec.value(), ec.message());
    // Without it a stop could never wake the accept thread.
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd < 0)
        throw SocketError(errno, std::strerror(errno));
    m_port = listener->acceptor.local_endpoint(ec).port();
    m_listenFd = listener->acceptor.native_handle();
    m_wakeFd = wakeFd;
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

QString TcpServer::peerAddressText(int fd)
{
    const QString address = peerAddressOf(fd);
    return address.isEmpty() ? QStringLiteral("0.0.0.0") : address;
}

QString TcpServer::refusalFor(const QString &address) const
{
    if (m_admit && !m_admit(address))
        return QStringLiteral("허용되지 않은 주소");
    return m_check ? m_check(address) : QString();
}

void TcpServer::serveSocket(int fd, const QString &peerAddress)
{
    // Transfer threads that have ended are joined here, so they never pile up.
    reapFinished();
    asio::error_code ec;
    asio::ip::tcp::socket socket(ioContext());
    socket.assign(socketProtocol(fd), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    const QString address = peerAddress.isEmpty() ? peerAddressText(fd) : peerAddress;
    // Who may connect is decided before a byte is read: a refused peer costs no handshake.
    if (const QString refusal = refusalFor(address); !refusal.isEmpty()) {
        socket.shutdown(asio::socket_base::shutdown_both, ec);
        Q_EMIT connectionRefused(address, refusal);
        return;
    }
    std::shared_ptr<Peer> peer;
    try {
        peer = std::make_shared<Peer>(*this, std::move(socket), address);
    } catch (const std::system_error &error) {
        // Out of memory: refuse this one and go on serving the others.
        Q_EMIT connectionRefused(address, QString::fromStdString(error.code().message()));
        return;
    }
    if (!m_tls) {
        if (list(peer))
            startReading(peer);
        return;
    }
    SSL *ssl = SSL_new(m_tls.get());
    if (!ssl || !TlsChannel::bindSocket(ssl, fd)) {
        SSL_free(ssl);
        peer->connection.Disconnect();
        Q_EMIT connectionRefused(address, QStringLiteral("TLS 연결 실패"));
        return;
    }
    SSL_set_accept_state(ssl);
    peer->connection.useTls(std::make_unique<TlsChannel>(ssl));
    peer->state = Peer::State::Handshaking;
    peer->handshakeDeadline = std::chrono::steady_clock::now() + HandshakeLimit;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_pending.push_back(peer);
    }
    Q_EMIT handshakeStarted(address);
    startReading(peer);
}

bool TcpServer::list(const std::shared_ptr<Peer> &peer)
{
    const bool pending = peer->state == Peer::State::Handshaking;
    try {
        // The sender keeps the peer, and so its socket, until it is done with its queue.
        m_sender->add(peer->outbox, peer);
    } catch (const std::system_error &error) {
        // Out of descriptors or memory: refuse this one and go on serving the others.
        peer->connection.Disconnect();
        if (pending) {
            std::lock_guard<std::mutex> lock(m_listMutex);
            std::erase(m_pending, peer);
        }
        peer->state = Peer::State::Closed;
        if (pending)
            Q_EMIT handshakeEnded(peer->address);
        Q_EMIT connectionRefused(peer->address, QString::fromStdString(error.code().message()));
        return false;
    }
    {
        // In one step from the handshakes to the list, so a stop finds it in one or the other.
        std::lock_guard<std::mutex> lock(m_listMutex);
        if (pending)
            std::erase(m_pending, peer);
        m_live.push_back(peer);
        listChanged();
    }
    peer->state = Peer::State::Reading;
    if (pending)
        Q_EMIT handshakeEnded(peer->address);
    Q_EMIT connectionOpened(peer->address);
    return true;
}

bool TcpServer::stepHandshake(const std::shared_ptr<Peer> &peer)
{
    short wait = 0;
    const int step = peer->connection.handshakeStep(wait);
    if (step < 0) {
        failHandshake(peer);
        return false;
    }
    // Watched for what it waits for now; once done, for its input as any peer.
    const uint32_t events = step == 0 && wait == POLLOUT ? EPOLLOUT | EPOLLRDHUP : EPOLLIN | EPOLLRDHUP;
    if (events != peer->watching) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = peer.get();
        ::epoll_ctl(m_reading->epoll.fd(), EPOLL_CTL_MOD, peer->connection.nativeHandle(), &event);
        peer->watching = events;
    }
    if (step == 0)
        return true;
    if (!list(peer)) {
        stopReading(*peer);
        return false;
    }
    return true;
}

void TcpServer::failHandshake(const std::shared_ptr<Peer> &peer)
{
    stopReading(*peer);
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        std::erase(m_pending, peer);
    }
    // Closed here already: dropped or stopped, not the peer's failure.
    const bool ours = !peer->connection.isOpen();
    peer->connection.Disconnect();
    peer->state = Peer::State::Closed;
    Q_EMIT handshakeEnded(peer->address);
    if (!ours)
        Q_EMIT connectionRefused(peer->address, QStringLiteral("TLS 연결 실패"));
}

void TcpServer::startReading(const std::shared_ptr<Peer> &peer)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_reading->mutex);
        first = m_reading->incoming.empty();
        m_reading->incoming.push_back(peer);
    }
    if (first)
        m_reading->epoll.wake();
}

void TcpServer::stopReading(Peer &peer)
{
    ::epoll_ctl(m_reading->epoll.fd(), EPOLL_CTL_DEL, peer.connection.nativeHandle(), nullptr);
    m_reading->peers.erase(&peer);
}

void TcpServer::readLoop()
{
    Reading &reading = *m_reading;
    epoll_event events[256];
    std::vector<std::shared_ptr<Peer>> incoming, ready, again;
    quint64 pass = 0;
    for (;;) {
        ++pass;
        // Peers with whole lines still buffered go on at once; the others wait for their socket, or for
        // the next handshake's deadline.
        int timeout = again.empty() ? -1 : 0;
        while (timeout != 0 && !reading.handshakes.empty()) {
            const std::shared_ptr<Peer> first = reading.handshakes.front().lock();
            if (!first || first->state != Peer::State::Handshaking) {
                reading.handshakes.pop_front();
                continue;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(first->handshakeDeadline -
                                                                           std::chrono::steady_clock::now());
            timeout = int(std::max<qint64>(left.count(), 0));
            break;
        }
        const int n = ::epoll_wait(reading.epoll.fd(), events, 256, timeout);
        reading.epoll.takeWakes();
        {
            std::lock_guard<std::mutex> lock(reading.mutex);
            if (reading.quit)
                return;
            incoming.swap(reading.incoming);
        }
        ready.swap(again);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr)
                continue; // the wake
            const auto found = reading.peers.find(static_cast<Peer *>(events[i].data.ptr));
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
                if (peer->state == Peer::State::Handshaking)
                    failHandshake(peer);
                else
                    readingDone(peer, true);
                continue;
            }
            peer->watching = event.events;
            reading.peers.emplace(peer.get(), peer);
            if (peer->state == Peer::State::Handshaking)
                reading.handshakes.push_back(peer);
            // One back from a transfer may have lines buffered already; a new encrypted one sends first.
            ready.push_back(std::move(peer));
        }
        incoming.clear();
        // Handshakes that took too long end here.
        const auto now = std::chrono::steady_clock::now();
        while (!reading.handshakes.empty()) {
            const std::shared_ptr<Peer> first = reading.handshakes.front().lock();
            if (first && first->state == Peer::State::Handshaking && first->handshakeDeadline > now)
                break;
            reading.handshakes.pop_front();
            if (first && first->state == Peer::State::Handshaking)
                failHandshake(first);
        }
        for (const auto &peer : ready) {
            // Settled earlier, or already served in this pass.
            if (!reading.peers.contains(peer.get()) || peer->pass == pass)
                continue;
            peer->pass = pass;
            if (peer->state == Peer::State::Handshaking &&
                (!stepHandshake(peer) || peer->state == Peer::State::Handshaking))
                continue;
            Pass outcome = TcpServerExecute(*peer);
            // Decrypted input the socket no longer shows is read in the next pass.
            if (outcome == Pass::Wait && peer->connection.hasPendingInput())
                outcome = Pass::Again;
            if (outcome == Pass::Again)
                again.push_back(peer);
            else if (outcome != Pass::Wait)
                reading.settled.emplace_back(peer, outcome);
        }
        ready.clear();
        // The one hand-over: what this pass read goes to the sender before anything that the pass
        // decided for a peer, so a delivery or an end comes after the lines that came before it.
        m_sender->relay(reading.relays);
        for (auto &[peer, outcome] : reading.settled) {
            stopReading(*peer);
            if (outcome == Pass::Transfer)
                startTransfer(peer);
            else
                readingDone(peer, outcome == Pass::Failed);
        }
        reading.settled.clear();
    }
}

void TcpServer::readingDone(const std::shared_ptr<Peer> &peer, bool failed)
{
    peer->state = Peer::State::Draining;
    if (failed || !peer->connection.isOpen())
        abort(*peer);
    else
        m_sender->finish(peer->outbox);
    sideDone(peer);
}

void TcpServer::abort(Peer &peer)
{
    peer.connection.Disconnect();
    m_sender->remove(peer.outbox, QString::fromLatin1(errors::ConnectionClosedGracefully));
}

void TcpServer::sideDone(const std::shared_ptr<Peer> &peer)
{
    if (peer->sidesOpen.fetch_sub(1) == 1)
        endConnection(peer);
}

void TcpServer::endConnection(const std::shared_ptr<Peer> &peer)
{
    peer->state = Peer::State::Closed;
    Q_EMIT connectionClosed(peer->address);
    std::lock_guard<std::mutex> lock(m_listMutex);
    std::erase(m_live, peer);
    listChanged();
}

void TcpServer::startTransfer(const std::shared_ptr<Peer> &peer)
{
    // The transfer reads the socket itself from here on, waiting as long as its body takes.
    const bool upload = peer->transferCommand == wire::CmdSendFile;
    peer->state = Peer::State::Transferring;
    try {
        std::lock_guard<std::mutex> lock(m_listMutex);
        // Made under the lock, so the thread can't hand its handle on before it is stored.
        peer->thread = m_startThread([this, peer, upload] {
            nameThread("tv-transfer");
            bool goesOn = false;
            try {
                if (upload)
                    receiveUpload(*peer);
                else
                    serveRequest(*peer);
                goesOn = peer->connection.isOpen();
            } catch (const std::exception &) {
                // Any failure ends this connection silently; what the transfer logged stays.
            }
            {
                std::lock_guard<std::mutex> lock(m_listMutex);
                m_finished.push_back(std::move(peer->thread));
            }
            if (goesOn) {
                peer->state = Peer::State::Reading;
                startReading(peer);
            } else
                readingDone(peer, true);
        });
    } catch (const std::system_error &) {
        // No thread for it (the system's limit): this connection ends, the others go on.
        readingDone(peer, true);
    }
}

std::shared_ptr<const TcpServer::PeerList> TcpServer::peers() const
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    // Made when first needed after a change: thousands of peers coming or going cost one copy, not one
    // each.
    if (!m_peers)
        m_peers = std::make_shared<const PeerList>(m_live);
    return m_peers;
}

std::shared_ptr<const Sender::Targets> TcpServer::relayTargets() const
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    if (!m_relayTargets) {
        auto targets = std::make_shared<Sender::Targets>();
        targets->reserve(m_live.size());
        for (const auto &peer : m_live)
            targets->push_back(peer->outbox);
        m_relayTargets = std::move(targets);
    }
    return m_relayTargets;
}

void TcpServer::listChanged()
{
    m_peers.reset();
    m_relayTargets.reset();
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
    ++m_stops;
    PeerList live, pending;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        live = m_live;
        pending = m_pending;
    }
    // Each closed socket wakes the reading thread, or the transfer's thread, which ends its reading
    // side; the sender ends the writing side. A handshake under way fails on its closed socket.
    for (const auto &peer : live)
        abort(*peer);
    for (const auto &peer : pending)
        peer->connection.Disconnect();
    live.clear();
    pending.clear();
    for (;;) {
        reapFinished();
        std::lock_guard<std::mutex> lock(m_listMutex);
        if (m_live.empty() && m_pending.empty() && m_finished.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // What the closed connections' queued messages had to report is reported before stop returns.
    m_sender->waitIdle();
    m_active = false;
}

int TcpServer::dropPeers(const QString &address)
{
    int dropped = 0;
    std::lock_guard<std::mutex> lock(m_listMutex);
    for (const auto &peer : m_live) {
        if (peer->address == address) {
            abort(*peer);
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
    const auto all = peers();
    if (!onlyAddress)
        return *all;
    PeerList selected;
    for (const auto &peer : *all)
        if (peer->address == *onlyAddress)
            selected.push_back(peer);
    return selected;
}

TcpServer::Pass TcpServer::TcpServerExecute(Peer &peer)
{
    Connection &connection = peer.connection;
    if (!connection.isOpen())
        return Pass::Failed; // dropped or stopped: what it still had buffered goes nowhere
    // The socket is read only when no whole line is waiting, and never past the peer's end: every line
    // that came before the end is handled before the end is.
    if (!peer.inputEnded && !connection.hasBufferedLine()) {
        for (;;) {
            qsizetype count = 0;
            const Connection::Input input = connection.receiveAvailable(&count);
            if (input == Connection::Input::Failed)
                return Pass::Failed;
            if (input == Connection::Input::End) {
                peer.inputEnded = true;
                break;
            }
            if (input == Connection::Input::Nothing || count < Connection::ChunkSize ||
                connection.bufferedBytes() >= MaxBatchBytes)
                break;
        }
    }
    // The lines that have come are handled together: one hand-over to the sender for the lot, and one
    // raise. With a line sink they are logged together too.
    QByteArray batch;
    std::vector<QByteArray> shown;
    const auto logShown = [&] {
        if (!shown.empty()) {
            m_lineSink(peer.addressBytes, std::vector<QByteArrayView>(shown.begin(), shown.end()));
            shown.clear();
        }
    };
    Pass outcome = Pass::Wait;
    bool raised = false;
    QByteArray line;
    for (;;) {
        const LineBuffer::Result taken = connection.nextBufferedLine(line);
        if (taken == LineBuffer::Result::TooLong) {
            outcome = Pass::Failed; // a peer that breaks the framing is closed
            break;
        }
        if (taken == LineBuffer::Result::NeedMore) {
            outcome = peer.inputEnded ? Pass::InputEnded : Pass::Wait;
            break;
        }
        if (!raised) {
            Q_EMIT raiseRequested();
            raised = true;
        }
        if (m_lineSink)
            shown.push_back(line);
        else
            log(wire::decode(peer.addressBytes + line));
        const LineHandler::Meaning meaning = LineHandler::meaning(peer.addressBytes, line);
        if (meaning == LineHandler::Meaning::Upload || meaning == LineHandler::Meaning::Request) {
            peer.transferCommand = line;
            outcome = Pass::Transfer;
            break;
        }
        if (meaning == LineHandler::Meaning::TooLongToRelay) {
            logShown();
            log(logtext::tooLongToRelay(peer.addressBytes.size() + line.size()));
        } else {
            batch += peer.addressBytes;
            batch += line;
            batch += "\r\n";
        }
        // A busy peer has its share, then the others have theirs.
        if (batch.size() >= MaxBatchBytes) {
            outcome = connection.hasBufferedLine() || peer.inputEnded ? Pass::Again : Pass::Wait;
            break;
        }
    }
    logShown();
    passOn(peer, batch);
    return outcome;
}

void TcpServer::receiveUpload(Peer &peer)
{
    QString downPath;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        downPath = m_downPath;
    }
    ReceivedFile::receive(peer.connection, downPath, [this](const QString &line) { log(line); });
}

void TcpServer::serveRequest(Peer &peer)
{
    const QString requested = wire::decode(peer.connection.ReadLine());
    QString downPath;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        downPath = m_downPath;
    }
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
    {
        // Checked now, and opened again only when its turn comes: a request waiting behind others
        // holds no descriptor, so a peer that asks and never reads can't take the server's.
        const std::shared_ptr<const int> fd = openRequested();
        if (::fstat(*fd, &st) != 0)
            throw SocketError(errno, std::strerror(errno));
    }
    wire::checkSendable(requested, st.st_size);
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
    m_sender->queueMessage(
        peer.outbox, framed({wire::CmdRecvFile, wire::encode(name), QByteArray::number(size)}),
        Outbox::Body{nullptr, size, openAtTurn},
        [this, address = peer.address, size, start](const QString &error, qint64 sent) {
            log(logtext::sent());
            Q_EMIT transferEnded(address, false, sent, msecsSince(start), error.isEmpty() && sent == size);
        });
}

void TcpServer::passOn(Peer &sender, const QByteArray &lines)
{
    if (lines.isEmpty())
        return;
    if (m_relayToAll)
        m_reading->relays.push_back(Sender::Relay{relayTargets(), lines});
    else
        m_reading->relays.push_back(
            Sender::Relay{std::make_shared<const Sender::Targets>(1, sender.outbox), lines});
}

namespace {

// The outcome of one operator send to many targets: told once, when the last target is done.
class SendTally
{
public:
    SendTally(qsizetype targets, std::function<void(const QString &error)> finished)
        : m_left(targets), m_finished(std::move(finished))
    {
        if (m_left == 0)
            m_finished(QString());
    }
    void done(const QString &error)
    {
        QString first;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_error.isEmpty())
                m_error = error;
            if (--m_left > 0)
                return;
            first = m_error;
        }
        m_finished(first);
    }

private:
    std::mutex m_mutex;
    qsizetype m_left;
    QString m_error;
    std::function<void(const QString &)> m_finished;
};

} // namespace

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
    const PeerList peers = targets(onlyAddress);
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
        m_sender->queueLines(peer->outbox, bytes,
                             [tally](const QString &error, qint64) { tally->done(error); });
}

void TcpServer::pushFile(std::shared_ptr<QFile> file, const QString &name, qint64 size,
                         const std::optional<QString> &onlyAddress)
{
    try {
        wire::checkOneLine(name, QStringLiteral("file name"));
    } catch (const ProtocolError &error) {
        file->close();
        Q_EMIT pushFinished(QString::fromStdString(error.what()));
        return;
    }
    const PeerList peers = targets(onlyAddress);
    const int stops = m_stops;
    // Every target reads the file through its own descriptor offset, so none waits for another.
    const int dup = ::fcntl(file->handle(), F_DUPFD_CLOEXEC, 0);
    const std::shared_ptr<const int> fd = dup >= 0 ? sharedDescriptor(dup) : nullptr;
    auto tally = std::make_shared<SendTally>(peers.size(), [this, file, stops](const QString &error) {
        file->close();
        log(logtext::sent());
        if (m_stops != stops) {
            log(logtext::sendStopped());
            Q_EMIT pushFinished(QString());
            return;
        }
        Q_EMIT pushFinished(error);
    });
    const QByteArray head = framed({wire::CmdRecvFile, wire::encode(name), QByteArray::number(size)});
    const auto start = std::chrono::steady_clock::now();
    for (const auto &peer : peers) {
        log(logtext::pushTo(peer->address));
        if (!fd) {
            tally->done(QString::fromStdString(SocketError(EBADF, std::strerror(EBADF)).what()));
            continue;
        }
        m_sender->queueMessage(
            peer->outbox, head, Outbox::Body{fd, size},
            [this, tally, address = peer->address, size, start](const QString &error, qint64 sent) {
                Q_EMIT transferEnded(address, false, sent, msecsSince(start),
                                     error.isEmpty() && sent == size);
                tally->done(error);
            });
    }
}

} // namespace tolvane
