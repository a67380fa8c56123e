#pragma once

#include <asio/ip/tcp.hpp>

#include <QtGlobal>

#include <optional>

namespace tolvane {

// Opens acceptor listening at port. With no address: one socket on every local address of both
// families ([::] with IPv4 taken on the same socket), or on every IPv4 address where the machine can
// make no IPv6 socket. With an address: on that one only ("::" or "0.0.0.0" being every address again).
asio::error_code openListener(asio::ip::tcp::acceptor &acceptor,
                              const std::optional<asio::ip::address> &address, quint16 port, int backlog);

} // namespace tolvane
