#pragma once

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace tolvane::cli {

// The addresses and networks, IPv4 and IPv6, that serve --allow admits. Empty admits everyone.
class AllowList
{
public:
    // An IPv4 network is kept as the IPv4-mapped IPv6 network it stands for, so it matches a peer
    // named by its dotted address and one named by its mapped form alike.
    struct Network
    {
        std::array<quint8, 16> address{}; // host bits cleared
        int bits = 128;
    };

    // "a.b.c.d" or "a.b.c.d/bits" (bits 0 to 32), an IPv6 address or "address/bits" (bits 0 to 128);
    // nothing when the text is none of these.
    static std::optional<Network> parse(const QString &text);
    // Dotted decimal, four parts each 0 to 255 in plain digits; nothing for any other text.
    static std::optional<quint32> parseAddress(const QString &text);

    void add(const Network &network) { m_networks.push_back(network); }
    bool isEmpty() const { return m_networks.empty(); }
    // Whether the peer address (as the server names peers: dotted IPv4 or IPv6 text) is in one of the
    // networks.
    bool admits(const QString &peerAddress) const;

private:
    // The address as 16 bytes, an IPv4 one mapped; nothing when the text is not an address.
    static std::optional<std::array<quint8, 16>> addressBytes(const QString &text);
    static bool inside(const std::array<quint8, 16> &address, const Network &network);

    std::vector<Network> m_networks;
};

} // namespace tolvane::cli
