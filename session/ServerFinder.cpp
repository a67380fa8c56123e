#include "session/ServerFinder.h"

#include "discovery/Browser.h"
#include "session/StatusText.h"

namespace tolvane {

ServerFinder::ServerFinder(QObject *parent) : QObject(parent), m_browser(new discovery::Browser(this))
{
    // The browser emits on its own thread; received here they come queued, in their order.
    connect(m_browser, &discovery::Browser::found, this, [this](const discovery::FoundServer &server) {
        m_servers.insert(server.name, server);
        Q_EMIT found(server);
    });
    connect(m_browser, &discovery::Browser::lost, this, [this](const QString &name) {
        if (m_servers.remove(name) > 0)
            Q_EMIT lost(name);
    });
    connect(m_browser, &discovery::Browser::settled, this, &ServerFinder::settled);
    connect(m_browser, &discovery::Browser::unavailable, this, [this](bool noDaemon, const QString &reason) {
        Q_EMIT off(noDaemon, reason, statustext::findOff(noDaemon ? statustext::noDaemon() : reason));
    });
}

ServerFinder::~ServerFinder()
{
    // Its thread ends before anything here goes.
    delete m_browser;
}

void ServerFinder::start()
{
    m_browser->start();
}

} // namespace tolvane
