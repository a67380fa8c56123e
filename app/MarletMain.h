#pragma once

#include "app/ErrorReport.h"

#include <QList>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QToolButton;

namespace tolvane {

class ClientPage;
class Coalescer;
class DataGrid;
class GradientBackground;
class ImageButton;
class LogView;
class MemoryData;
class PercentBar;
class ServerPage;
class StatusLamp;
class TcpClient;
class TcpServer;

// The program's one window: the frame that holds the Server page and the Client page, the keys and the
// wheel that act across the window, bringing the window to the front, and the file picker of both pages.
//
// The pages own their controls and handlers; the window's members below point at the controls, so the
// handlers of the frame and the tests reach them by name. Every handler runs in the UI thread and
// reports what escapes it in the standard error box.
class TMarletMainForm : public QWidget
{
    Q_OBJECT

public:
    explicit TMarletMainForm(QWidget *parent = nullptr);
    ~TMarletMainForm() override;

    // The download folder, ending in "/"; fixed at start-up.
    QString DownPath() const { return m_downPath; }

    GradientBackground *BackGroundGradient;
    QTabWidget *PageControl;
    ServerPage *Server; // tab page "Server"
    ClientPage *Client; // tab page "Client"
    QList<QPixmap> RotateImageList;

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
    LogView *ServerMsgMemo;
    DataGrid *DBGrid1;
    LogView *ServerStatusMemo;
    QLineEdit *ServerIdEdit;
    QLineEdit *ServerMsgEdit;
    QToolButton *ServerFileButton;
    QPushButton *ServerEnterButton;
    QPushButton *ServerFileDownButton;
    QTimer *ServerRotateTimer;
    tolvane::MemoryData *MemoryData;
    tolvane::TcpServer *TcpServer;

    // Client tab.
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
    QPushButton *ClientEnterButton;
    QPushButton *ClientFileUpButton;
    QPushButton *ClientFileDownButton;
    PercentBar *ClientlProgress;
    QTimer *ClientTimer;
    tolvane::TcpClient *TcpClient;

    // The file-open dialog: the chosen files' full paths (one or several), or none when the user
    // cancels. No filter. One file goes into the tab's message box; several go into its queue.
    std::function<QStringList(QWidget *parent)> OpenDialog;
    // The folder dialog of the folder buttons: the chosen folder, or empty when the user cancels. The
    // folder goes into the tab's queue.
    std::function<QString(QWidget *parent)> OpenFolderDialog;

public Q_SLOTS:
    void ServerFileButtonClick(QObject *sender);
    void ServerFolderButtonClick(QObject *sender);
    void CloseButton1Click();
    void ServerIpEditExit();
    // Brings the window to the front (restoring it when minimised) without keeping it on top. Does
    // nothing before the window has a native window.
    void RaiseMainWindow();
    void LoadIPAddresses();

Q_SIGNALS:
    // Each handler, of the window and of its pages, announces itself by name as it starts.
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
    void FormCreate();
    void FormActivate();
    void FormClose();
    // What the last run saved, put back; nothing at all when nothing was ever saved.
    void restoreSettings();
    void saveSettings();
    // Offers the remembered addresses in box's list after the ones the discovery puts first.
    static void offerRemembered(QComboBox *box, const QStringList &remembered);

    // Runs a handler's body under the standard error report.
    template <typename Body> void handle(const char *name, Body &&body)
    {
        Q_EMIT handlerStarted(QString::fromLatin1(name));
        ErrorReport::guarded(this, std::forward<Body>(body));
    }

    QWidget *enterBoxOf(QObject *receiver) const;
    QWidget *nextTabStop(QWidget *from) const;

    QString m_downPath;
    Coalescer *m_raise = nullptr;
    // Wheel turn not yet worth a whole notch (fine-grained wheels and touchpads).
    int m_wheelRest = 0;
    // Whether the next activation of the window counts as the window becoming active inside the
    // program (the first one, or coming back from one of the program's own windows).
    bool m_activationFromInside = true;
};

} // namespace tolvane
