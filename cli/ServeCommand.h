#pragma once

#include "cli/AllowList.h"

#include <QObject>
#include <QString>

namespace tolvane {
class TcpServer;
}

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
        QString name = QStringLiteral("서버");
        bool timestamps = false;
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
    InputLines *m_input;
    bool m_stopped = false;
};

} // namespace tolvane::cli
