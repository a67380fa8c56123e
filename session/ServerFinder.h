#pragma once

#include "discovery/FoundServer.h"

#include <QList>
#include <QMap>
#include <QObject>

#include <optional>

namespace tolvane {

namespace discovery {
class Browser;
}

// The Tolvane servers on the local network, as the Client tab and `browse` know them: found through the
// system's daemon (discovery/), off the calling thread, and kept here, on the finder's thread, as they
// come and go. What a server announces is a hint: connecting to one found here goes the way of any
// other, its fingerprint checked.
class ServerFinder : public QObject
{
    Q_OBJECT

public:
    explicit ServerFinder(QObject *parent = nullptr);
    ~ServerFinder() override;

    // Starts looking; returns at once.
    void start();
    // The servers found now, by name.
    QList<discovery::FoundServer> servers() const { return m_servers.values(); }
    // The one found now under name, if any.
    std::optional<discovery::FoundServer> server(const QString &name) const
    {
        const auto it = m_servers.constFind(name);
        return it == m_servers.constEnd() ? std::nullopt : std::optional(*it);
    }

Q_SIGNALS:
    // A server found, or one found before that now has another address, port or encryption.
    void found(const tolvane::discovery::FoundServer &server);
    void lost(const QString &name);
    // All the daemon knows for now is here. Once.
    void settled();
    // Finding is off; statusLine says why, as a status log says it. Once.
    void off(bool noDaemon, const QString &reason, const QString &statusLine);

private:
    discovery::Browser *m_browser;
    QMap<QString, discovery::FoundServer> m_servers;
};

} // namespace tolvane
