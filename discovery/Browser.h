#pragma once

#include "discovery/FoundServer.h"
#include "discovery/Sightings.h"

#include <QObject>

#include <map>
#include <memory>
#include <optional>

struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;
struct AvahiTimeout;

namespace tolvane::discovery {

class AvahiLoop;

// Looks for Tolvane servers on the local network through the system's Avahi daemon, as they come and
// go, and resolves each to its host, address, port and TXT entries. Every lookup runs on the
// discovery's own thread; the signals are emitted from there, so they reach objects of other threads
// queued, in the order they happened.
class Browser : public QObject
{
    Q_OBJECT

public:
    explicit Browser(QObject *parent = nullptr);
    // Nothing is emitted once it has returned.
    ~Browser() override;

    // Connects to the daemon and starts looking; returns at once.
    void start();

Q_SIGNALS:
    // A server found, or one found before that now has another address, port or TXT.
    void found(const tolvane::discovery::FoundServer &server);
    void lost(const QString &name);
    // The daemon has told all it knows for now and each server it told of is resolved (or failed to
    // be). Once.
    void settled();
    // Discovery is off: no daemon (noDaemon; it goes on when one comes), or the daemon refused. Once.
    void unavailable(bool noDaemon, const QString &reason);

private:
    // How long an address of the other family waits for one of the family a service was seen on.
    static constexpr int OtherFamilyGraceMs = 1000;

    // The resolving of one sighting. A host is asked for an address of the family the service was
    // seen on and, at the same time, of the other one: a host with IPv6 addresses alone is announced
    // over IPv4 too. The own family's address is the answer when it comes; the other's once the own
    // family has failed, or has not answered within OtherFamilyGraceMs of it.
    struct Lookup
    {
        AvahiServiceResolver *own = nullptr;
        AvahiServiceResolver *other = nullptr;
        bool ownFailed = false;
        std::optional<FoundServer> otherFound;
        AvahiTimeout *grace = nullptr;
    };

    void clientChanged(AvahiClient *client, int state, int error);
    void browse(AvahiClient *client);
    void dropAll();
    void lookUp(AvahiClient *client, const Sightings::Key &key, const char *type, const char *domain);
    void answered(AvahiServiceResolver *resolver, const std::optional<FoundServer> &server);
    void graceOver(AvahiTimeout *timeout);
    // Ends the lookup of key with its answer (none: it could not be resolved).
    void settle(const Sightings::Key &key, std::optional<FoundServer> server);
    void drop(Lookup &lookup);
    void tell(const Sightings::Change &change);
    void checkSettled();
    void sayUnavailable(bool noDaemon, int error);
    // The daemon library's callbacks, with its own types.
    friend struct BrowserCallbacks;

    std::unique_ptr<AvahiLoop> m_loop;
    // On the loop thread only, from here on.
    AvahiServiceBrowser *m_browser = nullptr;
    std::map<Sightings::Key, Lookup> m_lookups;
    std::map<AvahiServiceResolver *, Sightings::Key> m_resolvers;
    Sightings m_sightings;
    bool m_allForNow = false;
    bool m_settled = false;
    bool m_saidUnavailable = false;
};

} // namespace tolvane::discovery
