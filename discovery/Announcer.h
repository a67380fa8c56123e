#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

struct AvahiClient;
struct AvahiEntryGroup;

namespace tolvane::discovery {

class AvahiLoop;

// What a server announces of itself (FoundServer.h has the form).
struct Announcement
{
    QString name; // at most MaxNameBytes of UTF-8 (serviceName())
    quint16 port = 0;
    bool encrypted = false;
    // The one local address the server listens on: announced as the only address of a host name of its
    // own, on that address's interface and family alone. Empty: every interface, both families, under
    // the machine's own host name.
    QString bindAddress;
};

// Announces one server through the system's Avahi daemon. Every call to the daemon runs on the
// discovery's own thread; the signals are emitted from there. A name another service on the network
// already has is changed the daemon's way ("NAME #2"), and so is a host name, until one is free.
class Announcer : public QObject
{
    Q_OBJECT

public:
    explicit Announcer(QObject *parent = nullptr);
    // Withdraws what is announced, with a goodbye, so browsers drop it at once.
    ~Announcer() override;

    // Announces a (instead of what was announced before); returns at once. Without a daemon it waits
    // for one.
    void publish(const Announcement &a);
    // Ends the announcement with a goodbye; returns at once.
    void withdraw();

Q_SIGNALS:
    // The daemon has announced the server under name.
    void announced(const QString &name);
    // Not announced: no daemon (noDaemon; it is announced when one comes), or the daemon refused it.
    // Once for the daemon's absence.
    void unavailable(bool noDaemon, const QString &reason);

private:
    void clientChanged(AvahiClient *client, int state, int error);
    // Puts what is wanted into the entry group and commits it.
    void enter();
    void forgetGroup();
    void renameAfterCollision();
    friend struct AnnouncerCallbacks;

    std::unique_ptr<AvahiLoop> m_loop;
    // On the loop thread only.
    AvahiClient *m_client = nullptr;
    bool m_running = false;
    bool m_connected = false;
    AvahiEntryGroup *m_group = nullptr;
    std::optional<Announcement> m_wanted;
    QString m_name;     // as announced: the wanted one, or its alternative after a collision
    QString m_hostName; // of a bound server's own address record
    bool m_saidNoDaemon = false;
};

} // namespace tolvane::discovery
