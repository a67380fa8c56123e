#pragma once

#include "protocol/Connection.h"
#include "protocol/ProtocolError.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>

// A connection made to host (a name or an address) at port, the first of its addresses that answers;
// throws SocketError when none does.
inline std::unique_ptr<tolvane::Connection> dial(const std::string &host, quint16 port)
{
    asio::error_code ec;
    asio::ip::tcp::resolver resolver(tolvane::ioContext());
    const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec)
        throw tolvane::SocketError(ec.value(), ec.message());
    asio::ip::tcp::socket socket(tolvane::ioContext());
    asio::connect(socket, endpoints, ec);
    if (ec)
        throw tolvane::SocketError(ec.value(), ec.message());
    return std::make_unique<tolvane::Connection>(std::move(socket));
}
