#include "client/Dialer.h"

#include "protocol/ProtocolError.h"

#include <asio/io_context.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tolvane {

namespace {

// How often a wait looks at the cancel request.
constexpr int SliceMs = 50;

asio::io_context &socketContext()
{
    // Only synchronous operations are used; the context is never run.
    static asio::io_context context;
    return context;
}

// What a lookup thread hands back. The thread is detached: getaddrinfo can't be interrupted, and a
// cancelled caller must not wait for it.
struct Lookup
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int error = 0;
    std::vector<quint32> addresses;
};

} // namespace

bool Dialer::isAddress(const QString &host)
{
    in_addr address{};
    return ::inet_pton(AF_INET, host.toLatin1().constData(), &address) == 1;
}

void Dialer::throwIfCancelled() const
{
    if (m_cancelled.load())
        throw ProtocolError(errors::NotConnected);
}

std::vector<quint32> Dialer::resolve(const QString &host)
{
    if (isAddress(host)) {
        in_addr address{};
        ::inet_pton(AF_INET, host.toLatin1().constData(), &address);
        return {address.s_addr};
    }
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, name = host.toStdString()] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
        std::vector<quint32> addresses;
        for (addrinfo *a = error == 0 ? found : nullptr; a; a = a->ai_next)
            addresses.push_back(reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr);
        if (found)
            ::freeaddrinfo(found);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->error = error;
        lookup->addresses = std::move(addresses);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->done.wait_for(lock, std::chrono::milliseconds(SliceMs), [&] { return lookup->finished; }))
        throwIfCancelled();
    if (lookup->error != 0 || lookup->addresses.empty()) {
        const std::string reason = lookup->error != 0 ? ::gai_strerror(lookup->error) : "no IPv4 address";
        throw ProtocolError("Host not found: " + host.toStdString() + " (" + reason + ")");
    }
    return lookup->addresses;
}

std::unique_ptr<Connection> Dialer::connect(const std::vector<quint32> &addresses, quint16 port)
{
    int lastError = ECONNREFUSED;
    for (const quint32 address : addresses) {
        throwIfCancelled();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw SocketError(errno, std::strerror(errno));
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = address;
        int error = 0;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
            error = errno;
            // The connect goes on in the background; wait for it in slices so a cancel is seen.
            while (error == EINPROGRESS || error == EINTR) {
                if (m_cancelled.load()) {
                    ::close(fd);
                    throwIfCancelled();
                }
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, SliceMs) > 0) {
                    socklen_t length = sizeof error;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                        error = errno;
                }
            }
        }
        if (error != 0) {
            ::close(fd);
            lastError = error;
            continue;
        }
        asio::ip::tcp::socket socket(socketContext());
        asio::error_code ec;
        socket.assign(asio::ip::tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            throw SocketError(ec.value(), ec.message());
        }
        return std::make_unique<Connection>(std::move(socket));
    }
    throw SocketError(lastError, std::strerror(lastError));
}

} // namespace tolvane
