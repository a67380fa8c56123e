/*
 * Turns address text into 16-byte networks and tests peers against them. An IPv4 address is placed
 * in the mapped IPv6 range first, so one prefix comparison serves both families. parse() clears
 * the host bits of a network before it is added, and inside() relies on that: it masks the peer
 * alone. admits() converts the peer's text the same way and stops at the first network that holds
 * it.
 */
#include "cli/AllowList.h"

#include "protocol/PeerAddress.h"

#include <QStringList>

namespace tolvane::cli {

namespace {

// Plain digits only, no sign or blanks, at most max.
std::optional<int> bitsValue(const QString &text, int max)
{
    if (text.isEmpty())
        return std::nullopt;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    // A run of digits too long for an int leaves ok false, so it is rejected too.
    const int bits = text.toInt(&ok);
    if (!ok || bits > max)
        return std::nullopt;
    return bits;
}

} // namespace

std::optional<quint32> AllowList::parseAddress(const QString &text)
{
    // Empty parts are kept by split, so "1..2.3" also gives four parts and is turned away in the
    // loop.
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

std::optional<std::array<quint8, 16>> AllowList::addressBytes(const QString &text)
{
    std::array<quint8, 16> bytes{};
    if (!text.contains(QLatin1Char(':'))) {
        const std::optional<quint32> v4 = parseAddress(text);
        if (!v4)
            return std::nullopt;
        bytes[10] = bytes[11] = 0xff;
        for (int i = 0; i < 4; ++i)
            bytes[12 + i] = quint8(*v4 >> (24 - 8 * i));
        return bytes;
    }
    const std::optional<asio::ip::address> v6 = tolvane::parseAddress(text);
    if (!v6 || !v6->is_v6())
        return std::nullopt;
    const auto raw = v6->to_v6().to_bytes();
    std::copy(raw.begin(), raw.end(), bytes.begin());
    return bytes;
}

std::optional<AllowList::Network> AllowList::parse(const QString &text)
{
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const std::optional<std::array<quint8, 16>> address = addressBytes(slash < 0 ? text : text.left(slash));
    if (!address)
        return std::nullopt;
    // With no slash, left(-1) returns the whole text.
    const bool v4 = !text.left(slash).contains(QLatin1Char(':'));
    int bits = 128;
    if (slash >= 0) {
        const std::optional<int> given = bitsValue(text.mid(slash + 1), v4 ? 32 : 128);
        if (!given)
            return std::nullopt;
        bits = v4 ? 96 + *given : *given;
    }
    Network network{*address, bits};
    for (int i = 0; i < 16; ++i) {
        // Bits of this byte that belong to the prefix. An IPv4 /20 has 116 bits here: byte 14
        // keeps 4, and 0xff00 >> 4 cut to a byte is 0xf0.
        const int kept = qBound(0, bits - 8 * i, 8);
        network.address[i] &= quint8(0xff00 >> kept);
    }
    return network;
}

bool AllowList::inside(const std::array<quint8, 16> &address, const Network &network)
{
    for (int i = 0; i < 16; ++i) {
        const int kept = qBound(0, network.bits - 8 * i, 8);
        if ((address[i] & quint8(0xff00 >> kept)) != network.address[i])
            return false;
    }
    return true;
}

bool AllowList::admits(const QString &peerAddress) const
{
    if (m_networks.empty())
        return true;
    const auto peer = addressBytes(peerAddress);
    // Text that can't be read as an address matches no network.
    if (!peer)
        return false;
    for (const Network &network : m_networks)
        if (inside(*peer, network))
            return true;
    return false;
}

} // namespace tolvane::cli
