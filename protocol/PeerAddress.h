#pragma once

#include <QString>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>

namespace tolvane {

// An address has one text form wherever it shows or is matched: an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d, as a dual-stack listener sees an IPv4 peer) is the IPv4 address it carries, in
// dotted decimal; any other IPv6 address is in its RFC 5952 form, a scoped one followed by "%" and its
// zone.
QString addressText(const asio::ip::address &address);

// The remote end of a connected socket in that form; empty when the socket can't tell.
QString peerAddressOf(int fd);

// Both ends of a connected socket, each as its address (in that form, without a zone) and its port;
// false when the socket can't tell.
struct SocketEnds
{
    QString localIp;
    quint16 localPort = 0;
    QString peerIp;
    quint16 peerPort = 0;
};
bool socketEnds(int fd, SocketEnds &ends);

// The family of a socket's own address: what asio must be told when it takes the socket over.
asio::ip::tcp socketProtocol(int fd);

// A numeric IPv4 address, or an IPv6 address with an optional zone, optionally in brackets; nothing
// for any other text (a host name among them). An IPv4-mapped IPv6 address stays IPv6 here.
std::optional<asio::ip::address> parseAddress(const QString &text);

} // namespace tolvane
