#pragma once

#include "app/ErrorReport.h"
#include "app/TransferQueue.h"

#include <QList>
#include <QPixmap>
#include <QStringList>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;

namespace tolvane {

class DataGrid;
class RawTools;
class ServerAccess;
class ImageButton;
class LogView;
class MemoryData;
class StatusLamp;
class QueuePanel;
class SenderPrompt;
class ServerSession;
class TcpServer;

// The Server tab: its controls, the listening server and the connection list, and the handlers that
// start and stop the server, keep the list and send the operator's chat and files.
//
// The controls are public and carry their names. Every handler runs in the UI thread and reports what
// escapes it in the standard error box.
class ServerPage : public QWidget
{
    Q_OBJECT

public:
    ServerPage(const QList<QPixmap> &rotateImages, QWidget *parent = nullptr);
    ~ServerPage() override;

    QLabel *JvLabel1;
    QComboBox *ServerIpEdit;
    QLabel *JvLabel2;
    QComboBox *ServerPortEdit;
    QPushButton *ServerConnectButton;
    StatusLamp *ServerConnectLED;
    QPushButton *CloseButton1;
    ImageButton *ServerRotate;
    QCheckBox *AllCheckBox;
    QCheckBox *ServerTlsCheckBox;      // encrypt every connection from the next start on
    QCheckBox *ServerAnnounceCheckBox; // announce the server on the local network from the next start on
    LogView *ServerMsgMemo;
    DataGrid *DBGrid1;
    LogView *ServerStatusMemo;
    QLineEdit *ServerIdEdit;
    QLineEdit *ServerMsgEdit;
    QToolButton *ServerFileButton;
    QToolButton *ServerFolderButton; // picks a folder to push
    QComboBox *SenderPolicyBox;      // who may send: anyone, known keys only, or ask
    QPushButton *ServerEnterButton;
    QPushButton *ServerFileDownButton;

    QTimer *ServerRotateTimer;       // 150 ms, off at start
    tolvane::MemoryData *MemoryData; // the connection list shown by DBGrid1
    tolvane::TcpServer *TcpServer;   // the listener and its connections
    tolvane::ServerAccess *Access;   // blocked addresses and caps on peers
    tolvane::RawTools *Raw;          // raw mode: its box, traffic view, choices and panels
    QTimer *TrafficTimer;            // once a second: the peers' counters in the grid
    tolvane::TransferQueue *Queue;   // the operator's pushes and the items of trees, one row each
    tolvane::QueuePanel *QueueView;  // the queue under the message log while it holds any
    tolvane::SenderPrompt *Prompt;   // the questions about unknown senders, one at a time

    // The grid's column that tells whether a peer's key is known, after the address.
    static constexpr int KeyColumn = 1;
    static QString keyKnownText() { return QStringLiteral("아는 키"); }
    static QString keyUnknownText() { return QStringLiteral("모르는 키"); }

    // The grid's columns after the address, each peer's traffic.
    static QStringList trafficColumns();

    // Where received files go, ending in "/".
    void setDownPath(const QString &path) { m_downPath = path; }
    bool isServerActive() const;

public Q_SLOTS:
    void ServerConnectButtonClick();
    void ServerConnect(bool start);
    void TcpServerConnect(const QString &peerAddress);
    void TcpServerDisconnect(const QString &peerAddress);
    void DBGrid1DblClick();
    void ServerEnterButtonClick();
    void ServerFileDownButtonClick();
    void ServerRotateTimerTimer();
    void AllCheckBoxClick();
    // The grid's context menu: block the address of the row under the mouse, or see and lift the blocks.
    void DBGrid1ContextMenu(const QPoint &at);
    void ServerBlockAddress(const QString &address);
    // The peers' counters and rates, read from the server into the grid.
    void TrafficTimerTimer();
    // Files and folders to push, each an item of the queue; they go one after the other while the
    // server runs, to the operator's targets at the time each starts. A folder goes as its tree.
    void ServerQueuePaths(const QStringList &paths);
    // A waiting item leaves the queue; one under way ends with its peers' connections, the only way
    // the server has to stop a push.
    void ServerQueueCancel(quint64 id);
    void ServerQueueCancelAll();
    void SenderPolicyBoxChange(int index);

Q_SIGNALS:
    // Each handler announces itself by name as it starts.
    void handlerStarted(const QString &name);
    // The server has started listening.
    void started();

private:
    void createControls(const QList<QPixmap> &rotateImages);
    void wireServer();
    template <typename Body> void handle(const char *name, Body &&body)
    {
        Q_EMIT handlerStarted(QString::fromLatin1(name));
        ErrorReport::guarded(this, std::forward<Body>(body));
    }
    // The peers the operator's chat and push go to: all of them, or those of the grid's current row.
    std::optional<QString> operatorTargets() const;
    // Whether the server runs in raw mode, or will at its next start.
    bool rawNow() const;
    // Bytes of a saved message or a repeat to the operator's targets, each connection on its own.
    void sendRaw(const QByteArray &bytes);
    void chatFinished(const QString &error);
    void updateServerState();
    // The row of the server's own address, wherever it is now; 0 when there is none (stopped, or the
    // operator deleted it).
    int ownRow() const;
    void startNextPush();
    void placeQueue();
    void showBar(const TransferQueue::Totals &totals);
    void senderIdentified(const QString &peer, const QString &fingerprint, bool known);

    QString m_downPath;
    // The server's start and stop, with its encrypted front when the box is checked.
    std::unique_ptr<ServerSession> m_session;
    // Chat lines the operator sent and whose sending has not finished yet, oldest first.
    QStringList m_pendingChats;
    // The id of the server's own row in MemoryData while the server runs.
    std::optional<quint64> m_ownRowId;
    std::unique_ptr<RawTools> m_raw;
    // Each listed connection's counters and rate meter, by stream; and what each row of the grid shows.
    struct PeerCounts;
    std::map<quint64, std::unique_ptr<PeerCounts>> m_peerCounts;
    std::map<quint64, QStringList> m_rowTraffic;
    // Each row's key as its peer showed it (fingerprint, known), by row id.
    struct RowKey
    {
        QString fingerprint;
        bool known = false;
    };
    std::map<quint64, RowKey> m_rowKeys;
    // The entries of trees under way, by peer and path; the targets of the push under way.
    std::map<std::pair<QString, QString>, quint64> m_entries;
    std::optional<QString> m_pushTargets;
    // The push under way was cancelled by the operator: its end is no error to show.
    bool m_pushCancelled = false;
};

} // namespace tolvane
