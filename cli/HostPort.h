#pragma once

#include <QString>

#include <optional>

namespace tolvane::cli {

struct HostPort
{
    QString host;
    quint16 port = 0;
    bool portGiven = false; // false: port is the default
};

// The target of connect: HOST, HOST:PORT, [IPV6]:PORT, [IPV6] or a bare IPv6 address (which has more
// than one colon, so none of them is taken for the port's). The port is defaultPort where none is
// given (0 for none). Nothing when the text is none of these or a port given is not a number from 1 to
// 65535.
std::optional<HostPort> parseHostPort(const QString &text, quint16 defaultPort);

// host:port as a user writes it back: an IPv6 address in brackets.
QString hostPortText(const QString &host, quint16 port);

} // namespace tolvane::cli
