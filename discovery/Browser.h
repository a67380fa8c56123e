#pragma once

#include "discovery/FoundServer.h"
#include "discovery/Sightings.h"

#include <QObject>

#include <map>
#include <memory>

struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;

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
    void clientChanged(AvahiClient *client, int state, int error);
    void browse(AvahiClient *client);
    void dropAll();
    void tell(const Sightings::Change &change);
    void checkSettled();
    void sayUnavailable(bool noDaemon, int error);
    // The daemon library's callbacks, with its own types.
    friend struct BrowserCallbacks;

    std::unique_ptr<AvahiLoop> m_loop;
    // On the loop thread only, from here on.
    AvahiServiceBrowser *m_browser = nullptr;
    std::map<AvahiServiceResolver *, Sightings::Key> m_resolvers;
    Sightings m_sightings;
    bool m_allForNow = false;
    bool m_settled = false;
    bool m_saidUnavailable = false;
};

} // namespace tolvane::discovery
