#pragma once

#include "app/ErrorReport.h"

#include <QList>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QToolButton;

namespace tolvane {

class Coalescer;
class DataGrid;
class GradientBackground;
class ImageButton;
class MemoryData;
class PercentBar;
class StatusLamp;
class TcpClient;
class TcpServer;

// The program's one window: a Server tab and a Client tab.
//
// The controls are public and carry their names, so the handlers of both sides and the tests reach them
// directly. Every handler runs in the UI thread and reports what escapes it in the standard error box.
class TMarletMainForm : public QWidget
{
    Q_OBJECT

public:
    explicit TMarletMainForm(QWidget *parent = nullptr);
    ~TMarletMainForm() override;

    // The download folder, ending in "/"; fixed at start-up.
    QString DownPath() const { return m_downPath; }

    // ServerIpEdit asks the input method for Hangul until the focus first leaves it. Qt has no way to
    // pass such a wish on, so it is kept here for input-method aware code to read.
    enum class ImeMode { Hangul, DontCare };
    ImeMode serverIpImeMode() const { return m_serverIpImeMode; }

    GradientBackground *BackGroundGradient;
    QTabWidget *PageControl;
    QWidget *Server; // tab page "Server"
    QWidget *Client; // tab page "Client"

    // Server tab.
    QLabel *JvLabel1;
    QComboBox *ServerIpEdit;
    QLabel *JvLabel2;
    QComboBox *ServerPortEdit;
    QPushButton *ServerConnectButton;
    StatusLamp *ServerConnectLED;
    QPushButton *CloseButton1;
    ImageButton *ServerRotate;
    QCheckBox *AllCheckBox;
    QPlainTextEdit *ServerMsgMemo;
    DataGrid *DBGrid1;
    QPlainTextEdit *ServerStatusMemo;
    QLineEdit *ServerIdEdit;
    QLineEdit *ServerMsgEdit;
    QToolButton *ServerFileButton;
    QPushButton *ServerEnterButton;
    QPushButton *ServerFileDownButton;

    // Client tab.
    QLabel *JvLabel5;
    QComboBox *ClientIpEdit;
    QLabel *JvLabel4;
    QComboBox *ClientPortEdit;
    QPushButton *ClientConnectButton;
    StatusLamp *ClientConnectLED;
    QPushButton *CloseButton2;
    ImageButton *ClientRotate;
    QPlainTextEdit *ClientMsgMemo;
    QPlainTextEdit *ClientStatusMemo;
    QLineEdit *ClientIdEdit;
    QLineEdit *ClientMsgEdit;
    QToolButton *ClientFileButton;
    QPushButton *ClientEnterButton;
    QPushButton *ClientFileUpButton;
    QPushButton *ClientFileDownButton;
    PercentBar *ClientlProgress;

    // Parts without a face.
    QTimer *ClientTimer;       // 150 ms, off at start
    QTimer *ServerRotateTimer; // 150 ms, off at start
    QList<QPixmap> RotateImageList;
    tolvane::MemoryData *MemoryData; // the connection list shown by DBGrid1
    tolvane::TcpServer *TcpServer;   // the Server tab's listener and its connections
    tolvane::TcpClient *TcpClient;   // the Client tab's connection
    // The file-open dialog: the chosen file's full path, or empty when the user cancels. No filter.
    std::function<QString(QWidget *parent)> OpenDialog;
    // Total of the body transfer in progress on the client.
    qint64 WorkMax = 0;

public Q_SLOTS:
    // Server side.
    void ServerConnectButtonClick();
    void ServerConnect(bool start);
    void TcpServerConnect(const QString &peerAddress);
    void TcpServerDisconnect(const QString &peerAddress);
    void DBGrid1DblClick();
    void ServerEnterButtonClick();
    void ServerFileDownButtonClick();
    void ServerRotateTimerTimer();

    // Client side.
    void ClientConnectButtonClick();
    void ClientConnect(bool connect);
    void ClientTimerTimer();
    void ClientEnterButtonClick();
    void ClientFileUpButtonClick();
    void ClientFileDownButtonClick();
    void TcpClientWorkBegin(qint64 max);
    void TcpClientWork(qint64 count);
    void TcpClientWorkEnd();
    void TcpClientConnected();
    void TcpClientDisconnected();

    // The window as a whole.
    void ServerFileButtonClick(QObject *sender);
    void AllCheckBoxClick();
    void CloseButton1Click();
    void ServerIpEditExit();
    // Brings the window to the front (restoring it when minimised) without keeping it on top. Does
    // nothing before the window has a native window.
    void RaiseMainWindow();
    void LoadIPAddresses();

Q_SIGNALS:
    // Each handler announces itself by name as it starts.
    void handlerStarted(const QString &name);

public:
    // Window-wide keys and the wheel over the grid; they return true when they swallowed the event.
    bool FormKeyUp(QKeyEvent *event);
    bool ServerIpEditKeyPress(QWidget *sender, QKeyEvent *event);
    bool AppMessage(QObject *receiver, QEvent *event);

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void createControls();
    void createServerPage();
    void createClientPage();
    void FormCreate();
    void FormActivate();
    void FormClose();

    // Runs a handler's body under the standard error report.
    template <typename Body> void handle(const char *name, Body &&body)
    {
        Q_EMIT handlerStarted(QString::fromLatin1(name));
        ErrorReport::guarded(this, std::forward<Body>(body));
    }

    void wireServer();
    void wireClient();
    // The peers the operator's chat and push go to: all of them, or those of the grid's current row.
    std::optional<QString> operatorTargets() const;
    void chatFinished(const QString &error);
    // Throws the standard error when line, in the wire's encoding, is longer than a line may be.
    static void checkLineFits(const QString &line);
    // The row of the server's own address, wherever it is now; 0 when there is none (stopped, or the
    // operator deleted it).
    int ownRow() const;
    void updateServerState();
    void updateClientState();
    // Runs the clicks of the client's connect button that came while a connect was under way.
    void replayClientClicks();

    bool isServerActive() const;
    // Connected as the window shows it. The engine counts as connected a little before its connected()
    // reaches the window, and as closed a little before its close does; the window's state follows its
    // events, in order, and the connect button acts on what the window shows.
    bool isClientConnected() const;
    // A connect has started and the window has not yet heard how it ended.
    bool clientConnectUnderWay() const;
    QWidget *enterBoxOf(QObject *receiver) const;
    QWidget *nextTabStop(QWidget *from) const;

    QString m_downPath;
    Coalescer *m_raise = nullptr;
    ImeMode m_serverIpImeMode = ImeMode::Hangul;
    // Chat lines the operator sent and whose sending has not finished yet, oldest first.
    QStringList m_pendingChats;
    // Clicks of ClientConnectButton (or F1 on the Client tab) made while a connect was under way.
    int m_clientClicksPending = 0;
    // The window has shown the client's connect and not yet its end.
    bool m_clientConnectedShown = false;
    // The id of the server's own row in MemoryData while the server runs.
    std::optional<quint64> m_ownRowId;
    // Wheel turn not yet worth a whole notch (fine-grained wheels and touchpads).
    int m_wheelRest = 0;
    // Whether the next activation of the window counts as the window becoming active inside the
    // program (the first one, or coming back from one of the program's own windows).
    bool m_activationFromInside = true;
};

} // namespace tolvane
