/*
 * Turns socket descriptors into address text and ports, and typed text back into addresses. The
 * socket queries copy the kernel's sockaddr into an asio endpoint, and both routes to text end in
 * addressText, so one peer reads the same from either. The descriptor is only queried, never
 * closed.
 */
#include "protocol/PeerAddress.h"

#include <asio/ip/tcp.hpp>

#include <cstring>
#include <sys/socket.h>

namespace tolvane {

QString addressText(const asio::ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return QString::fromStdString(
            asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string());
    return QString::fromStdString(address.to_string());
}

QString peerAddressOf(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return QString();
    asio::ip::tcp::endpoint endpoint;
    // The endpoint's buffer is smaller than sockaddr_storage, so this bounds the memcpy below.
    if (length > endpoint.capacity())
        return QString();
    std::memcpy(endpoint.data(), &storage, length);
    return addressText(endpoint.address());
}

namespace {

// Picks the remote or the local end by peer; ip and port are written only on success.
bool endOf(int fd, bool peer, QString &ip, quint16 &port)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&storage), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    asio::ip::tcp::endpoint endpoint;
    if (got != 0 || length > endpoint.capacity())
        return false;
    std::memcpy(endpoint.data(), &storage, length);
    asio::ip::address address = endpoint.address();
    if (address.is_v6()) {
        asio::ip::address_v6 v6 = address.to_v6();
        // addressText would append a non-zero scope as a zone: fe80::1 with a scope gives plain
        // fe80::1 here, while peerAddressOf keeps the zone.
        v6.scope_id(0);
        address = v6;
    }
    ip = addressText(address);
    port = endpoint.port();
    return true;
}

} // namespace

bool socketEnds(int fd, SocketEnds &ends)
{
    // The local end is read first, so when the peer can't be read, ends already holds the local
    // half despite the false.
    return endOf(fd, false, ends.localIp, ends.localPort) && endOf(fd, true, ends.peerIp, ends.peerPort);
}

asio::ip::tcp socketProtocol(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) == 0 &&
        storage.ss_family == AF_INET6)
        return asio::ip::tcp::v6();
    // A failed query and any family but AF_INET6 both end up here.
    return asio::ip::tcp::v4();
}

std::optional<asio::ip::address> parseAddress(const QString &text)
{
    QString literal = text;
    if (literal.startsWith(QLatin1Char('[')) && literal.endsWith(QLatin1Char(']')))
        literal = literal.mid(1, literal.size() - 2);
    // Plain characters only: the system's parser would take some forms (octal, short) that aren't
    // addresses as anyone writes them.
    for (const QChar c : literal)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('.') && c != QLatin1Char(':') &&
            c != QLatin1Char('%') && c != QLatin1Char('-') && c != QLatin1Char('_'))
            return std::nullopt;
    // With an error code, make_address reports bad text, such as the empty remainder of "[]",
    // without throwing.
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(literal.toStdString(), ec);
    if (ec)
        return std::nullopt;
    return address;
}

} // namespace tolvane
