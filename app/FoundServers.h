#pragma once

#include "discovery/FoundServer.h"

#include <QObject>

class QCheckBox;
class QComboBox;

namespace tolvane {

class ServerFinder;

// The servers found on the local network, in the Client tab's address box as they come and go: after
// this machine's own entries and before the remembered addresses, each as discovery::entryText shows
// it, its name as what it is. Choosing one puts its address in
// the box, its port in the port box and its encryption in the TLS box; the connect is then the usual
// one, with the usual checks of an encrypted server's fingerprint.
class FoundServers : public QObject
{
    Q_OBJECT

public:
    // A found server's entry holds its name under this role.
    static constexpr int NameRole = Qt::UserRole + 1;
    // The window marks the remembered addresses with this role, so found servers go in before them.
    static constexpr int RememberedRole = Qt::UserRole + 2;

    FoundServers(ServerFinder &finder, QComboBox *address, QComboBox *port, QCheckBox *tls, QObject *parent);

private:
    void place(const discovery::FoundServer &server);
    void insert(const discovery::FoundServer &server);
    void remove(const QString &name);
    void choose(int row);
    int rowOf(const QString &name) const;
    // Where a new one goes: after the found ones, before the remembered ones.
    int newRow() const;
    // The box is narrow; its open list is as wide as its widest entry, so a found server shows whole.
    void fitList();

    // What is found is the finder's; the box shows it.
    ServerFinder &m_finder;
    QComboBox *m_address;
    QComboBox *m_port;
    QCheckBox *m_tls;
};

} // namespace tolvane
