#pragma once

#include "cli/AllowList.h"
#include "cli/RawSettings.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace tolvane {
class PeerLimits;
class ServerSession;
class TcpServer;
} // namespace tolvane

namespace tolvane::raw {
class Sending;
} // namespace tolvane::raw

namespace tolvane::cli {

class Handoff;
class InputLines;
class LinePrinter;
class RawRepeats;
class RawTraffic;

// Marlet serve: the Server tab's engine, its log on standard output and the operator on standard input.
class ServeCommand : public QObject
{
    Q_OBJECT

public:
    // Who may send between two Tolvanes: anyone, known keys only, or known keys only with a line that
    // names each unknown key and how to add it (there is no one to ask on the command line).
    enum class Senders { Any, Known, Ask };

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
        RawSettings raw;
        Senders senders = Senders::Any;
    };

    explicit ServeCommand(Settings settings, QObject *parent = nullptr);
    ~ServeCommand() override;

    // Starts the server and runs until it is stopped; returns the exit status.
    int exec();

private:
    void operatorLine(const QString &line);
    void operatorBytes(const QByteArray &line, bool whole);
    void chat(const QString &message);
    void sendRaw(const QByteArray &line, bool whole);
    void sendToPeers(const QByteArray &bytes);
    // The bytes typed in the read under way, sent together at its end.
    void flushTyped();
    void sentToPeers();
    // With --messages: the sequence of a peer that has connected, and its end.
    void peerOpened(quint64 stream);
    void peerClosed(quint64 stream);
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
    // What the server's threads hand to this one.
    Handoff *m_handoff;
    bool m_stopped = false;
    // Raw mode's traffic, its repeats of the operator's lines, and the sequences sent to each peer.
    std::unique_ptr<RawTraffic> m_traffic;
    std::unique_ptr<RawLines> m_lines;
    std::unique_ptr<RawRepeats> m_repeats;
    // A piece of a long line has gone: what comes next is no line's start.
    bool m_inLine = false;
    // The sizes of the operator's raw sends whose end has not been told yet, in order, and their sum;
    // past MaxUnsent standard input waits.
    static constexpr qint64 MaxUnsent = 4 << 20;
    std::deque<qint64> m_unsent;
    qint64 m_unsentBytes = 0;
    QByteArray m_typed;
    static constexpr qsizetype MaxTypedBatch = 256 * 1024;
    bool m_inputPaused = false;
    // This mutex guards m_sequences (the engine's threads open and close peers).
    std::mutex m_sequencesMutex;
    std::map<quint64, std::unique_ptr<raw::Sending>> m_sequences;
    bool m_sequencesEnded = false;
};

} // namespace tolvane::cli
