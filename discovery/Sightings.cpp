/*
 * Merges the sightings of a service, one for each interface and family, into the one server shown
 * under its name. Each change to m_sightings goes through update(), which compares the best
 * resolved sighting with the entry in m_shown and returns what the user should be told, if
 * anything.
 */
#include "discovery/Sightings.h"

#include "protocol/PeerAddress.h"

#include <limits>

namespace tolvane::discovery {

void Sightings::seen(const Key &key)
{
    // A key already there keeps its resolved server, which so stays shown while it is looked up
    // again.
    m_sightings.try_emplace(key);
}

Sightings::Change Sightings::resolved(const Key &key, const FoundServer &server)
{
    const auto it = m_sightings.find(key);
    // An answer for a sighting removed meanwhile must not bring it back.
    if (it == m_sightings.end())
        return {};
    it->second = server;
    return update(key.name);
}

Sightings::Change Sightings::removed(const Key &key)
{
    if (m_sightings.erase(key) == 0)
        return {};
    return update(key.name);
}

QStringList Sightings::clear()
{
    QStringList names;
    for (const auto &[name, server] : m_shown)
        names << name;
    m_sightings.clear();
    m_shown.clear();
    return names;
}

bool Sightings::pending() const
{
    for (const auto &[key, server] : m_sightings)
        if (!server)
            return true;
    return false;
}

QList<FoundServer> Sightings::servers() const
{
    QList<FoundServer> out;
    for (const auto &[name, server] : m_shown)
        out << server;
    return out;
}

// Lower is better: IPv4, then other IPv6, then link-local IPv6, then text that is no address.
int Sightings::rank(const QString &address)
{
    const std::optional<asio::ip::address> parsed = parseAddress(address);
    if (!parsed)
        return 3;
    if (parsed->is_v4())
        return 0;
    return parsed->to_v6().is_link_local() ? 2 : 1;
}

std::optional<FoundServer> Sightings::best(const QString &name) const
{
    std::optional<FoundServer> chosen;
    constexpr int Least = std::numeric_limits<int>::min();
    // Starts at the smallest key the name can have; this needs keys ordered by name first, so that
    // all of a name's sightings are adjacent.
    for (auto it = m_sightings.lower_bound(Key{name, Least, Least});
         it != m_sightings.end() && it->first.name == name; ++it) {
        // The first of the best rank stays chosen, so a server does not flit between equal addresses.
        if (it->second && (!chosen || rank(it->second->address) < rank(chosen->address)))
            chosen = it->second;
    }
    return chosen;
}

Sightings::Change Sightings::update(const QString &name)
{
    const std::optional<FoundServer> now = best(name);
    const auto shown = m_shown.find(name);
    if (!now) {
        if (shown == m_shown.end())
            return {};
        m_shown.erase(shown);
        // Only the name is filled in for a lost server.
        FoundServer gone;
        gone.name = name;
        return {Change::Lost, gone};
    }
    if (shown != m_shown.end() && shown->second == *now)
        return {};
    m_shown[name] = *now;
    return {Change::Found, *now};
}

} // namespace tolvane::discovery
