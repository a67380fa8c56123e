/*
 * Splits a connect target into host and port and joins the two back into text; brackets keep an
 * IPv6 address's colons apart from the port's.
 */
#include "cli/HostPort.h"

#include "session/PortText.h"

namespace tolvane::cli {

std::optional<HostPort> parseHostPort(const QString &text, quint16 defaultPort)
{
    HostPort target{text, defaultPort};
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        // For "[::1]:80", close is 4: the host is "::1" and rest is ":80".
        target.host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return std::nullopt;
            portText = rest.mid(1);
            if (portText.isEmpty())
                return std::nullopt;
        }
        // Brackets are for IPv6 only, so "[name]:80" is refused.
        if (!target.host.contains(QLatin1Char(':')))
            return std::nullopt;
    } else if (text.count(QLatin1Char(':')) == 1) {
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        target.host = text.left(colon);
        portText = text.mid(colon + 1);
        // A trailing colon, as in "name:", is refused instead of taking the default port.
        if (portText.isEmpty())
            return std::nullopt;
    }
    if (!portText.isEmpty()) {
        const std::optional<quint16> port = parsePort(portText);
        if (!port || *port == 0)
            return std::nullopt;
        target.port = *port;
        target.portGiven = true;
    }
    // Empty text gets here, and so does ":80", whose host part is empty.
    if (target.host.isEmpty())
        return std::nullopt;
    return target;
}

QString hostPortText(const QString &host, quint16 port)
{
    // Host "::1" with port 2717 gives "[::1]:2717".
    return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) +
           QLatin1Char(':') + QString::number(port);
}

} // namespace tolvane::cli
