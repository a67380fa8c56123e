#pragma once

#include "cli/AllowList.h"

#include <QObject>
#include <QString>

#include <memory>

namespace tolvane {
class PeerLimits;
class ServerSession;
class TcpServer;
} // namespace tolvane

namespace tolvane::cli {

class InputLines;
class LinePrinter;

// Marlet serve: the Server tab's engine, its log on standard output and the operator on standard input.
class ServeCommand : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        quint16 port = 2717;
        QString downPath; // ends in "/"
        bool relayToAll = true;
        AllowList allow;
        QString bindAddress; // empty: every local address
        AllowList deny;
        int maxPeers = 0;      // 0: no limit
        int maxPerAddress = 0; // 0: no limit
        int threads = 0;       // event loops; 0: one per core
        bool tls = false;
        QString tlsCertificate; // with tlsKey: the operator's own; else the one made in the data folder
        QString tlsKey;
        QString name = QStringLiteral("서버");
        bool timestamps = false;
        // On the local network, through the system's daemon (DNS-SD).
        bool announce = true;
    };

    explicit ServeCommand(Settings settings, QObject *parent = nullptr);
    ~ServeCommand() override;

    // Starts the server and runs until it is stopped; returns the exit status.
    int exec();

private:
    void operatorLine(const QString &line);
    void chat(const QString &message);
    void push(const QString &path);
    void listPeers();
    void stop();
    void error(const QString &text);

    Settings m_settings;
    // The operator's chat lines begin with this machine's address, as the window's do.
    QString m_ownAddress;
    LinePrinter *m_printer;
    TcpServer *m_server;
    std::unique_ptr<ServerSession> m_session;
    std::unique_ptr<PeerLimits> m_limits;
    InputLines *m_input;
    bool m_stopped = false;
};

} // namespace tolvane::cli
