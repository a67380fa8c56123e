#include "server/Listener.h"

#include "protocol/Connection.h"
#include "protocol/PeerAddress.h"
#include "protocol/ProtocolError.h"
#include "server/ListenSocket.h"

#include <asio/ip/tcp.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane {

namespace {

// Listen backlog of the server socket. A short one makes a burst of clients wait a whole SYN
// retransmission (a second) each time the queue overflows, so take what the system allows.
constexpr int Backlog = SOMAXCONN;

struct Acceptor
{
    asio::ip::tcp::acceptor acceptor{ioContext()};
};

} // namespace

Listener::Listener(Admitted admitted, Refused refused)
    : m_admitted(std::move(admitted)), m_refused(std::move(refused))
{
}

Listener::~Listener()
{
    stop();
}

// The acceptor lives with the accept thread; the listening descriptor is shared only to be polled, and
// the eventfd wakes the poll when the listener stops.
void Listener::start(quint16 port)
{
    if (isListening())
        return;
    auto listening = std::make_shared<Acceptor>();
    std::optional<asio::ip::address> bindAddress;
    if (!m_bindAddress.isEmpty() && !(bindAddress = parseAddress(m_bindAddress)))
        throw ProtocolError("Invalid address: " + m_bindAddress.toStdString());
    asio::error_code ec = openListener(listening->acceptor, bindAddress, port, Backlog);
    if (ec)
        throw SocketError(ec.value(), ec.message());
    // Without it a stop could never wake the accept thread.
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd < 0)
        throw SocketError(errno, std::strerror(errno));
    m_port = listening->acceptor.local_endpoint(ec).port();
    m_listenFd = listening->acceptor.native_handle();
    m_wakeFd = wakeFd;
    // The thread keeps the acceptor; the socket closes when the thread ends.
    m_thread = std::thread([this, listening] {
        ::pthread_setname_np(::pthread_self(), "tv-accept");
        acceptLoop();
    });
}

void Listener::stop()
{
    if (!isListening())
        return;
    const uint64_t one = 1;
    (void)::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    ::close(m_wakeFd);
    m_wakeFd = -1;
    m_listenFd = -1;
}

void Listener::acceptLoop()
{
    // Held for the moment the process runs out of descriptors: given back, it lets the peer waiting
    // be accepted and closed at once, so the listening socket doesn't stay readable with nobody to take
    // what it holds.
    int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            if (code != EMFILE && code != ENFILE)
                continue;
            if (spare >= 0) {
                ::close(spare);
                const int refused = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0) {
                    const QString peer = peerAddressText(refused);
                    ::close(refused);
                    m_refused(peer, QString::fromLocal8Bit(std::strerror(code)));
                }
                spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            // Not even the spare could be had again: the system is out of descriptors. Wait for the
            // stop alone for a moment, then try again.
            pollfd wake{m_wakeFd, POLLIN, 0};
            if (::poll(&wake, 1, 10) > 0)
                break;
            spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            continue;
        }
        admit(fd);
    }
    if (spare >= 0)
        ::close(spare);
}

void Listener::admit(int fd, const QString &address)
{
    const QString peer = address.isEmpty() ? peerAddressText(fd) : address;
    if (const QString refusal = refusalFor(peer); !refusal.isEmpty()) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        m_refused(peer, refusal);
        return;
    }
    m_admitted(fd, peer);
}

QString Listener::peerAddressText(int fd)
{
    const QString address = peerAddressOf(fd);
    return address.isEmpty() ? QStringLiteral("0.0.0.0") : address;
}

QString Listener::refusalFor(const QString &address) const
{
    if (m_admit && !m_admit(address))
        return QStringLiteral("허용되지 않은 주소");
    return m_check ? m_check(address) : QString();
}

} // namespace tolvane
