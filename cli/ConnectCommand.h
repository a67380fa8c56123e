#pragma once

#include "cli/RawSettings.h"
#include "protocol/Traffic.h"
#include "session/TransferTally.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <vector>

class QTimer;

namespace tolvane {
class ClientSession;
class TcpClient;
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

// Marlet connect: the Client tab's engine. It either does a list of uploads and file requests one after
// the other, or sends the lines of standard input as chat.
class ConnectCommand : public QObject
{
    Q_OBJECT

public:
    struct Job
    {
        // A file or a folder to send (a Send whose argument is a folder becomes a SendFolder), a file or a
        // folder of the server's download folder to ask for.
        enum Kind { Send, Get, SendFolder, GetFolder } kind;
        QString argument; // the local file or folder to send, or the name to ask for
    };

    struct Settings
    {
        QString host;
        quint16 port = 2717;
        QString name = QStringLiteral("사용자");
        QString downPath; // ends in "/"
        std::vector<Job> jobs;
        bool timestamps = false;
        // How long any wait on the server may last: the connect, the handshake, each write's progress
        // and each read, an upload's offer, a request's answer to begin and then more of its file.
        int timeoutSeconds = 30;
        bool tls = false;
        QString fingerprint; // with tls: the server's expected, as "AB:CD:..."
        bool trustNew = false;
        bool plainProtocol = false; // with tls: never the protocol of two Tolvanes
        // At the end, what went each way on standard error.
        bool stats = false;
        RawSettings raw;
    };

    // How long the chat mode waits, after the end of input, for the server to send its lines back.
    static constexpr int AnswerWaitMs = 2000;

    explicit ConnectCommand(Settings settings, QObject *parent = nullptr);
    ~ConnectCommand() override;

    // Connects and runs until the work is done or has failed; returns the exit status.
    int exec();

private:
    void onConnected();
    void onClosedByServer();
    void nextJob();
    void jobDone();
    void chatLine(const QString &message);
    void inputEnded();
    void lineReceived(const QString &text);
    void deliveryFinished(const QString &name, bool stored);
    // The end of a folder sent or asked for: every item Done or Skipped, else the job fails.
    void folderJobEnded(const QString &error);
    void timedOut(const QString &line);
    void checkStall();
    void finishJobs();
    void interrupted(int signal);
    // Raw mode: a line of standard input as bytes, the end of input, the end of what is sent.
    void rawLine(const QByteArray &line, bool whole);
    void rawInputEnded();
    void startRawInput();
    enum class RawStep { Connected = 1, Opened = 2 };
    void rawStart(RawStep step);
    void rawSent();
    void sendRawBytes(const QByteArray &bytes, traffic::Origin origin);
    void checkQuiet();
    void leave(int status);
    void fail(const QString &reason);

    Settings m_settings;
    LinePrinter *m_printer;
    TcpClient *m_client;
    std::unique_ptr<ClientSession> m_session;
    InputLines *m_input;
    // A request's answer has not begun in time (single shot), and a check whether its file still comes.
    QTimer *m_answerTimer;
    QTimer *m_stallTimer;
    qint64 m_lastReceived = 0;
    qint64 m_stallSince = 0; // msecs since the epoch of the last byte that came
    // The body transfer under way, for the status log's line at its end.
    TransferTally m_tally;
    std::size_t m_nextJob = 0;
    const Job *m_job = nullptr; // under way
    bool m_delivering = false;
    // Items of the folder job under way that ended Failed.
    int m_itemsFailed = 0;
    bool m_inputEnded = false;
    bool m_leaving = false;
    // Every job is done; waiting for the server to close after the end of input.
    bool m_finishing = false;
    // The chat lines sent and not yet back from the server, as the server will send them (after CP949).
    std::deque<QString> m_unanswered;
    // Raw mode: what other threads hand to this one, the traffic, the repeats and the messages sent.
    Handoff *m_handoff = nullptr;
    std::unique_ptr<RawTraffic> m_traffic;
    std::unique_ptr<RawLines> m_lines;
    std::unique_ptr<RawRepeats> m_repeats;
    std::unique_ptr<raw::Sending> m_sequence;
    // Raw mode after the end of what is sent: how long the server has been quiet.
    QTimer *m_quietTimer = nullptr;
    // Bytes handed to the writer so far; standard input waits while too many are not yet written.
    qint64 m_handedOut = 0;
    bool m_inputPaused = false;
    // The steps before raw sending begins (RawStep bits; -1 once begun).
    int m_rawSteps = 0;
    QTimer *m_drainTimer = nullptr;
    qint64 m_quietBytes = -1;
    qint64 m_quietSince = 0;
};

} // namespace tolvane::cli
