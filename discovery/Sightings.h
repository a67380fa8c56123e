#pragma once

#include "discovery/FoundServer.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <tuple>

namespace tolvane::discovery {

// The daemon reports a service once for each interface and family it is seen on; a user wants one
// server per name. This merges the sightings: a server is found when one of its sightings is resolved,
// shows the best address of those resolved, and is lost when its last sighting goes.
class Sightings
{
public:
    struct Key
    {
        QString name;
        int interface = -1;
        int protocol = -1;
        bool operator<(const Key &other) const
        {
            return std::tie(name, interface, protocol) <
                   std::tie(other.name, other.interface, other.protocol);
        }
    };
    // What a report changed for the user: a server found (or now with another address, port or TXT),
    // or one lost; nothing otherwise.
    struct Change
    {
        enum Kind { None, Found, Lost } kind = None;
        FoundServer server; // Found: all of it; Lost: its name
    };

    // A sighting reported, not yet resolved.
    void seen(const Key &key);
    // Its resolution; ignored when the sighting has gone meanwhile.
    Change resolved(const Key &key, const FoundServer &server);
    // Gone, or never resolved.
    Change removed(const Key &key);
    // The daemon went away: every server with it. Returns the names that were found.
    QStringList clear();

    // Some sighting waits for its resolution.
    bool pending() const;
    // The servers found, by name.
    QList<FoundServer> servers() const;

    // How well an address suits connecting to, lower first: IPv4, then IPv6 of wider scope than the
    // link, then a link-local one.
    static int rank(const QString &address);

private:
    Change update(const QString &name);
    std::optional<FoundServer> best(const QString &name) const;

    std::map<Key, std::optional<FoundServer>> m_sightings;
    // What the user was last told of each found server.
    std::map<QString, FoundServer> m_shown;
};

} // namespace tolvane::discovery
