#pragma once

#include "client/Cancellation.h"
#include "protocol/Connection.h"

#include <QString>

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace tolvane {

// Opens the client's connection: the lookup of a name and the connect, both given up as soon as the
// caller asks, so a window that closes never waits for the operating system's own time limits. Each
// wait sleeps until what it waits for happens, the cancel comes or its deadline passes.
//
// A name with several addresses is dialled the "happy eyeballs" way: IPv6 and IPv4 addresses taken in
// turn, IPv6 first; the next attempt starts AttemptDelay after the one before unless that one has
// connected (at once when it has failed); the first to connect wins and the others are closed.
class Dialer
{
public:
    static constexpr std::chrono::milliseconds AttemptDelay{250};
    // A lookup that takes longer than this is given up as failed.
    static constexpr std::chrono::milliseconds LookupLimit{4000};

    // A connect that takes longer than connectLimit (zero: the system's own limits) is given up.
    explicit Dialer(const Cancellation &cancelled,
                    std::chrono::milliseconds connectLimit = std::chrono::milliseconds(0))
        : m_cancelled(cancelled), m_connectLimit(connectLimit)
    {
    }

    // A numeric IPv4 or IPv6 address (an IPv6 one may carry a zone and come in brackets) needs no lookup.
    static bool isAddress(const QString &host);

    // The host's addresses at port, in the order they are tried. Throws ProtocolError naming the host.
    std::vector<asio::ip::tcp::endpoint> resolve(const QString &host, quint16 port);
    // Connects to the first address that answers. Throws ProtocolError (SocketError with the last
    // system refusal when every address failed; the connect limit's text when it passed).
    std::unique_ptr<Connection> connect(const std::vector<asio::ip::tcp::endpoint> &endpoints);

    // Addresses in the order of trying: the two families in turn, IPv6 first, each in the order given.
    static std::vector<asio::ip::tcp::endpoint>
    interleaved(const std::vector<asio::ip::tcp::endpoint> &endpoints);

private:
    void throwIfCancelled() const;

    const Cancellation &m_cancelled;
    const std::chrono::milliseconds m_connectLimit;
};

} // namespace tolvane
