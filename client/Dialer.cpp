#include "client/Dialer.h"

#include "protocol/PeerAddress.h"
#include "protocol/ProtocolError.h"
#include "protocol/WaitText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tolvane {

namespace {

using Clock = std::chrono::steady_clock;

// What a lookup thread hands back. The thread is detached: getaddrinfo can't be interrupted, and a
// cancelled caller must not wait for it. Its descriptor turns readable when the answer is in.
struct Lookup
{
    Lookup() : done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (done < 0)
            throw SocketError(errno, std::strerror(errno));
    }
    ~Lookup() { ::close(done); }
    Lookup(const Lookup &) = delete;
    Lookup &operator=(const Lookup &) = delete;

    const int done;
    // This mutex guards the answer.
    std::mutex mutex;
    // Set under mutex once error and endpoints are filled; the waiter reads those two only after
    // seeing it true.
    bool finished = false;
    int error = 0;
    std::vector<asio::ip::tcp::endpoint> endpoints;
};

// Milliseconds from now until deadline for poll, at least 0, rounded up so a wait never ends early.
int msUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max()));
}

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
    if (m_cancelled.isCancelled())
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
    // The longer family goes on alone once the other runs out: IPv6 a, b, c and IPv4 x give a, x,
    // b, c.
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
        {
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->error = error;
            lookup->endpoints = std::move(endpoints);
            lookup->finished = true;
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(lookup->done, &one, sizeof one);
    }).detach();

    // Until the answer, the cancel or the lookup's limit, whichever comes first.
    const auto deadline = Clock::now() + LookupLimit;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(lookup->mutex);
            if (lookup->finished)
                break;
        }
        throwIfCancelled();
        if (Clock::now() >= deadline)
            throw ProtocolError("Host not found: " + host.toStdString() +
                                " (no answer from the name service)");
        pollfd fds[] = {{lookup->done, POLLIN, 0}, {m_cancelled.descriptor(), POLLIN, 0}};
        if (::poll(fds, 2, msUntil(deadline)) < 0 && errno != EINTR)
            throw SocketError(errno, std::strerror(errno));
    }
    std::lock_guard<std::mutex> lock(lookup->mutex);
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
        if (m_cancelled.isCancelled()) {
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

        // Until an attempt is answered, the cancel comes, the next attempt is due or the connect's
        // limit passes.
        int wait = -1;
        if (next < endpoints.size())
            wait = msUntil(nextStart);
        if (m_connectLimit.count() > 0)
            wait = wait < 0 ? msUntil(deadline) : std::min(wait, msUntil(deadline));
        std::vector<pollfd> fds;
        for (const Attempt &attempt : running)
            fds.push_back({attempt.fd, POLLOUT, 0});
        fds.push_back({m_cancelled.descriptor(), POLLIN, 0});
        if (::poll(fds.data(), nfds_t(fds.size()), wait) <= 0)
            continue;
        fds.pop_back();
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
