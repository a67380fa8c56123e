#pragma once

#include "app/ErrorReport.h"
#include "session/TransferTally.h"

#include <QList>
#include <QPixmap>
#include <QWidget>

#include <atomic>
#include <memory>

#include "protocol/Connection.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;

namespace tolvane {
namespace raw {
class RateMeter;
}
namespace tls {
class TlsConnector;
}

class ClientSession;
class FoundServers;
class ImageButton;
class ServerFinder;
class LogView;
class PercentBar;
class RawTools;
class QueuePanel;
class StatusLamp;
class TcpClient;
class TransferQueue;

// The Client tab: its controls, the client connection, and the handlers that connect, receive, send
// and show the progress of transfers.
//
// The controls are public and carry their names. Every handler runs in the UI thread and reports what
// escapes it in the standard error box.
class ClientPage : public QWidget
{
    Q_OBJECT

public:
    ClientPage(const QList<QPixmap> &rotateImages, QWidget *parent = nullptr);
    ~ClientPage() override;

    QLabel *JvLabel5;
    QComboBox *ClientIpEdit;
    QLabel *JvLabel4;
    QComboBox *ClientPortEdit;
    QPushButton *ClientConnectButton;
    StatusLamp *ClientConnectLED;
    QPushButton *CloseButton2;
    ImageButton *ClientRotate;
    LogView *ClientMsgMemo;
    LogView *ClientStatusMemo;
    QLineEdit *ClientIdEdit;
    QLineEdit *ClientMsgEdit;
    QToolButton *ClientFileButton;
    QToolButton *ClientFolderButton; // picks a folder to send
    QPushButton *ClientEnterButton;
    QPushButton *ClientFileUpButton;
    QPushButton *ClientFileDownButton;
    PercentBar *ClientlProgress;

    QTimer *ClientTimer;           // 150 ms, off at start
    tolvane::TcpClient *TcpClient; // the connection
    QCheckBox *ClientTlsCheckBox;  // encrypt the next connection, pinning the server's certificate
    tolvane::RawTools *Raw;        // raw mode: its box, traffic view, choices and panels
    QLabel *ClientCountsLabel;     // what went each way on the connection, and the rate
    QTimer *TrafficTimer;          // once a second: the counts line
    // Total of the body transfer in progress.
    qint64 WorkMax = 0;
    // What goes and comes, one item after the other, shown under the message log while it holds any.
    tolvane::TransferQueue *Queue;
    tolvane::QueuePanel *QueueView;

    // Where received files go, ending in "/".
    void setDownPath(const QString &path) { m_downPath = path; }
    // Connected as the window shows it. The engine counts as connected a little before its connected()
    // reaches the window, and as closed a little before its close does; the window's state follows its
    // events, in order, and the connect button acts on what the window shows.
    bool isClientConnected() const { return m_clientConnectedShown; }
    // The host the latest connect was asked to reach.
    const QString &dialledHost() const { return m_dialledHost; }

public Q_SLOTS:
    void ClientConnectButtonClick();
    void ClientConnect(bool connect);
    void ClientTimerTimer();
    void ClientEnterButtonClick();
    void ClientFileUpButtonClick();
    void ClientFileDownButtonClick();
    // The direction matters only to the line that tells the transfer's figures at its end.
    void TcpClientWorkBegin(tolvane::WorkMode mode, qint64 max);
    void TcpClientWork(qint64 count);
    void TcpClientWorkEnd();
    void TcpClientConnected();
    void TcpClientDisconnected();
    // After a refused encrypted connect: the first-contact question, or the changed identity.
    void ClientTrustAsk();
    // The counts line, from the client's counters.
    void TrafficTimerTimer();
    // Files and folders to send, each an item of the queue; they go one after the other, from the next
    // one once connected. A folder goes as its tree.
    void ClientQueuePaths(const QStringList &paths);
    // A waiting item leaves the queue; one under way ends with the connection, the only way the client
    // has to stop a transfer.
    void ClientQueueCancel(quint64 id);
    void ClientQueueCancelAll();

Q_SIGNALS:
    // Each handler announces itself by name as it starts.
    void handlerStarted(const QString &name);

private:
    void createControls(const QList<QPixmap> &rotateImages);
    void wireClient();
    void findServers();
    template <typename Body> void handle(const char *name, Body &&body)
    {
        Q_EMIT handlerStarted(QString::fromLatin1(name));
        ErrorReport::guarded(this, std::forward<Body>(body));
    }
    void updateClientState();
    // Runs the clicks of the connect button that came while a connect was under way.
    void replayClientClicks();
    // A connect has started and the window has not yet heard how it ended.
    bool clientConnectUnderWay() const;
    // Starts the next waiting item when none is under way and the connection is open.
    void startNextItem();
    // The queued item under way has ended, with error empty when it arrived.
    void itemOver(const QString &error);
    void placeQueue();
    // The hash under way or the body's progress, on the item the bar follows.
    void itemProgress(int percent, bool checking);

    QString m_downPath;
    std::unique_ptr<ClientSession> m_session;
    // The servers announced on the local network, and their entries in ClientIpEdit.
    ServerFinder *m_finder = nullptr;
    FoundServers *m_found = nullptr;
    // The session's trust decisions and its last refusal.
    tls::TlsConnector *m_tls = nullptr;
    // The transfer in progress, measured for the progress bar and the line at its end.
    TransferTally m_tally;
    // The connection was ended by the user, not found closed.
    bool m_closedByUser = false;
    // Clicks of ClientConnectButton (or F1 on the Client tab) made while a connect was under way.
    int m_clientClicksPending = 0;
    // The window has shown the client's connect and not yet its end.
    bool m_clientConnectedShown = false;
    // A connect has started and the window has not heard how it ended: clicks wait for it.
    bool m_connectOutstanding = false;
    QString m_dialledHost;
    std::unique_ptr<RawTools> m_raw;
    std::unique_ptr<raw::RateMeter> m_rate;
    // The entry of a tree under way and the delivery under way, 0 for none.
    quint64 m_entry = 0;
    quint64 m_received = 0;
    // Names asked for with 받기 whose delivery has not begun, oldest first.
    QStringList m_requested;
    // Written by the window's thread, read by the scheduler's: whether a connection is shown open.
    std::shared_ptr<std::atomic<bool>> m_open = std::make_shared<std::atomic<bool>>(false);
};

} // namespace tolvane
