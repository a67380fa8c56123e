#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace tolvane::cli {

// The IPv4 addresses and networks that serve --allow admits. Empty admits everyone.
class AllowList
{
public:
    struct Network
    {
        quint32 address = 0; // host order, host bits cleared
        int bits = 32;
    };

    // "a.b.c.d" or "a.b.c.d/bits" (bits 0 to 32); nothing when the text is neither.
    static std::optional<Network> parse(const QString &text);
    // Dotted decimal, four parts each 0 to 255 in plain digits; nothing for any other text.
    static std::optional<quint32> parseAddress(const QString &text);

    void add(const Network &network) { m_networks.push_back(network); }
    bool isEmpty() const { return m_networks.empty(); }
    // Whether the peer address (dotted decimal, as the server names peers) is in one of the networks.
    bool admits(const QString &peerAddress) const;

private:
    static quint32 mask(int bits) { return bits == 0 ? 0 : ~quint32(0) << (32 - bits); }

    std::vector<Network> m_networks;
};

} // namespace tolvane::cli
