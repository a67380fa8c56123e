/*
 * Tries one or two endpoints in turn until the acceptor is listening and non-blocking, and reports
 * failure as an error code rather than by throwing. A failed attempt leaves the acceptor closed,
 * which is what lets the IPv4 fallback open it again.
 */
#include "server/ListenSocket.h"

#include <asio/ip/v6_only.hpp>

#include <cerrno>

namespace tolvane {

namespace {

asio::error_code listenAt(asio::ip::tcp::acceptor &acceptor, const asio::ip::tcp::endpoint &endpoint,
                          int backlog, bool bothFamilies)
{
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Has to come before bind, after which the option can't be changed; setting it both ways
    // overrides the system's default.
    if (!ec && endpoint.address().is_v6())
        acceptor.set_option(asio::ip::v6_only(!bothFamilies), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(backlog, ec);
    if (!ec)
        acceptor.non_blocking(true, ec);
    if (ec && acceptor.is_open()) {
        asio::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// The machine has no IPv6 to offer: no such socket, or no such address to bind to.
bool noIpv6(const asio::error_code &ec)
{
    // The errno values below mean something only in the system category.
    if (ec.category() != asio::error::get_system_category())
        return false;
    return ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL || ec.value() == EPROTONOSUPPORT ||
           ec.value() == EOPNOTSUPP || ec.value() == EINVAL;
}

} // namespace

asio::error_code openListener(asio::ip::tcp::acceptor &acceptor,
                              const std::optional<asio::ip::address> &address, quint16 port, int backlog)
{
    if (address && !address->is_unspecified())
        return listenAt(acceptor, asio::ip::tcp::endpoint(*address, port), backlog, false);
    if (address && address->is_v4())
        return listenAt(acceptor, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port), backlog, false);
    const asio::error_code ec =
        listenAt(acceptor, asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port), backlog, true);
    // Other failures, such as EADDRINUSE for a taken port, are returned without trying IPv4.
    if (!ec || !noIpv6(ec))
        return ec;
    return listenAt(acceptor, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port), backlog, false);
}

} // namespace tolvane
