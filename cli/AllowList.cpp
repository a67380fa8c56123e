#include "cli/AllowList.h"

#include <QStringList>

namespace tolvane::cli {

std::optional<quint32> AllowList::parseAddress(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    quint32 address = 0;
    for (const QString &part : parts) {
        // Plain digits only: no sign, no blanks, no octal or hex forms that inet_aton would take.
        if (part.isEmpty() || part.size() > 3)
            return std::nullopt;
        for (QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        const uint value = part.toUInt();
        if (value > 255)
            return std::nullopt;
        address = address << 8 | value;
    }
    return address;
}

std::optional<AllowList::Network> AllowList::parse(const QString &text)
{
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const std::optional<quint32> address = parseAddress(slash < 0 ? text : text.left(slash));
    if (!address)
        return std::nullopt;
    int bits = 32;
    if (slash >= 0) {
        const QString bitsText = text.mid(slash + 1);
        bool ok = false;
        bits = bitsText.toInt(&ok);
        if (!ok || bitsText.isEmpty() || !bitsText.at(0).isDigit() || bits < 0 || bits > 32)
            return std::nullopt;
    }
    return Network{*address & mask(bits), bits};
}

bool AllowList::admits(const QString &peerAddress) const
{
    if (m_networks.empty())
        return true;
    const std::optional<quint32> peer = parseAddress(peerAddress);
    if (!peer)
        return false;
    for (const Network &network : m_networks)
        if ((*peer & mask(network.bits)) == network.address)
            return true;
    return false;
}

} // namespace tolvane::cli
