#include "client/Dialer.h"

#include "protocol/PeerAddress.h"
#include "protocol/ProtocolError.h"
#include "protocol/WaitText.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tolvane {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the cancel request.
constexpr std::chrono::milliseconds Slice{50};

// What a lookup thread hands back. The thread is detached: getaddrinfo can't be interrupted, and a
// cancelled caller must not wait for it.
struct Lookup
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int error = 0;
    std::vector<asio::ip::tcp::endpoint> endpoints;
};

// The host as the system's lookup takes it: an IPv6 address without the brackets of a URL.
std::string lookupName(const QString &host)
{
    if (host.size() > 2 && host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        return host.mid(1, host.size() - 2).toStdString();
    return host.toStdString();
}

// One connect under way.
struct Attempt
{
    int fd = -1;
    asio::ip::tcp::endpoint endpoint;
};

} // namespace

bool Dialer::isAddress(const QString &host)
{
    return parseAddress(host).has_value();
}

void Dialer::throwIfCancelled() const
{
    if (m_cancelled.load())
        throw ProtocolError(errors::NotConnected);
}

std::vector<asio::ip::tcp::endpoint>
Dialer::interleaved(const std::vector<asio::ip::tcp::endpoint> &endpoints)
{
    std::vector<asio::ip::tcp::endpoint> v6;
    std::vector<asio::ip::tcp::endpoint> v4;
    for (const auto &endpoint : endpoints) {
        auto &family = endpoint.address().is_v6() ? v6 : v4;
        if (std::find(family.begin(), family.end(), endpoint) == family.end())
            family.push_back(endpoint);
    }
    std::vector<asio::ip::tcp::endpoint> order;
    for (size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
        if (i < v6.size())
            order.push_back(v6[i]);
        if (i < v4.size())
            order.push_back(v4[i]);
    }
    return order;
}

std::vector<asio::ip::tcp::endpoint> Dialer::resolve(const QString &host, quint16 port)
{
    if (const auto address = parseAddress(host))
        return {asio::ip::tcp::endpoint(*address, port)};
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, name = lookupName(host), port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
        addrinfo *found = nullptr;
        const int error = name.empty() ? EAI_NONAME : ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
        std::vector<asio::ip::tcp::endpoint> endpoints;
        for (addrinfo *a = error == 0 ? found : nullptr; a; a = a->ai_next) {
            asio::ip::tcp::endpoint endpoint;
            if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > endpoint.capacity())
                continue;
            std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
            endpoint.port(port);
            endpoints.push_back(endpoint);
        }
        if (found)
            ::freeaddrinfo(found);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->error = error;
        lookup->endpoints = std::move(endpoints);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();

    const auto deadline = Clock::now() + LookupLimit;
    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->done.wait_for(lock, Slice, [&] { return lookup->finished; })) {
        throwIfCancelled();
        if (Clock::now() >= deadline)
            throw ProtocolError("Host not found: " + host.toStdString() +
                                " (no answer from the name service)");
    }
    if (lookup->error != 0 || lookup->endpoints.empty()) {
        const std::string reason = lookup->error != 0 ? ::gai_strerror(lookup->error) : "no address";
        throw ProtocolError("Host not found: " + host.toStdString() + " (" + reason + ")");
    }
    return interleaved(lookup->endpoints);
}

std::unique_ptr<Connection> Dialer::connect(const std::vector<asio::ip::tcp::endpoint> &endpoints)
{
    std::vector<Attempt> running;
    const auto closeAll = [&running] {
        for (const Attempt &attempt : running)
            ::close(attempt.fd);
        running.clear();
    };
    // The winner is taken over by the connection; every other attempt is closed.
    const auto win = [&](size_t index) {
        const Attempt winner = running[index];
        running.erase(running.begin() + qsizetype(index));
        closeAll();
        asio::ip::tcp::socket socket(ioContext());
        asio::error_code ec;
        socket.assign(winner.endpoint.protocol(), winner.fd, ec);
        if (ec) {
            ::close(winner.fd);
            throw SocketError(ec.value(), ec.message());
        }
        return std::make_unique<Connection>(std::move(socket));
    };

    int lastError = ECONNREFUSED;
    size_t next = 0;
    auto nextStart = Clock::now();
    const auto deadline = nextStart + m_connectLimit;
    for (;;) {
        if (m_cancelled.load()) {
            closeAll();
            throwIfCancelled();
        }
        if (m_connectLimit.count() > 0 && Clock::now() >= deadline) {
            closeAll();
            throw ProtocolError(waittext::connectTimedOut(m_connectLimit).toStdString());
        }
        // The next attempt when it is due, or at once when nothing else is under way.
        while (next < endpoints.size() && (running.empty() || Clock::now() >= nextStart)) {
            const asio::ip::tcp::endpoint &endpoint = endpoints[next++];
            const int fd =
                ::socket(endpoint.data()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                // No socket of this family on this machine: the address can't be reached.
                lastError = errno;
                continue;
            }
            if (::connect(fd, endpoint.data(), socklen_t(endpoint.size())) == 0) {
                running.push_back({fd, endpoint});
                return win(running.size() - 1);
            }
            if (errno != EINPROGRESS) {
                lastError = errno;
                ::close(fd);
                continue;
            }
            running.push_back({fd, endpoint});
            nextStart = Clock::now() + AttemptDelay;
        }
        if (running.empty())
            throw SocketError(lastError, std::strerror(lastError));

        auto wait = Slice;
        if (next < endpoints.size())
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(nextStart - Clock::now()),
                              std::chrono::milliseconds(0), Slice);
        std::vector<pollfd> fds;
        for (const Attempt &attempt : running)
            fds.push_back({attempt.fd, POLLOUT, 0});
        if (::poll(fds.data(), nfds_t(fds.size()), int(wait.count())) <= 0)
            continue;
        for (size_t i = fds.size(); i-- > 0;) {
            if (!fds[i].revents)
                continue;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            if (error == 0)
                return win(i);
            lastError = error;
            ::close(running[i].fd);
            running.erase(running.begin() + qsizetype(i));
            // A failed attempt makes way for the next one at once.
            nextStart = Clock::now();
        }
    }
}

} // namespace tolvane
