#pragma once

#include "protocol/Connection.h"

#include <QString>

#include <atomic>
#include <memory>
#include <vector>

namespace tolvane {

// Opens the client's connection: IPv4 lookup and connect, both given up as soon as the caller asks,
// so a window that closes never waits for the operating system's own time limits.
class Dialer
{
public:
    explicit Dialer(const std::atomic<bool> &cancelled) : m_cancelled(cancelled) {}

    // A dotted IPv4 address needs no lookup.
    static bool isAddress(const QString &host);

    // The host's IPv4 addresses, in network byte order. Throws ProtocolError.
    std::vector<quint32> resolve(const QString &host);
    // Connects to the first address that answers. Throws ProtocolError (SocketError for the system's
    // refusals).
    std::unique_ptr<Connection> connect(const std::vector<quint32> &addresses, quint16 port);

private:
    void throwIfCancelled() const;

    const std::atomic<bool> &m_cancelled;
};

} // namespace tolvane
