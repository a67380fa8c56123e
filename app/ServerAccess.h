#pragma once

#include "server/PeerLimits.h"

#include <QObject>
#include <QStringList>

class QWidget;

namespace tolvane {

class TcpServer;

// Who may connect to the Server tab's server: the addresses the operator blocked from the grid and the
// caps on peers (0: none), remembered in the window's settings. Refused peers get the server's one
// refusal line.
class ServerAccess : public QObject
{
    Q_OBJECT

public:
    explicit ServerAccess(TcpServer &server, QObject *parent = nullptr);

    QStringList blocked() const { return m_blocked; }

    // Refuses address from now on and drops its connections. Returns how many were dropped.
    int block(const QString &address);
    void unblock(const QString &address);
    void setCaps(int maxPeers, int maxPerAddress);

    // The list of blocks, to lift them, and the caps.
    void showDialog(QWidget *parent);

private:
    void apply();
    void save() const;

    TcpServer &m_server;
    PeerLimits m_limits;
    QStringList m_blocked;
    int m_maxPeers = 0;
    int m_maxPerAddress = 0;
};

} // namespace tolvane
