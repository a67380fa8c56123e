#include "app/MarletMain.h"

#include "app/AddressDiscovery.h"
#include "app/Coalescer.h"
#include "app/DataGrid.h"
#include "app/DownPath.h"
#include "app/GradientBackground.h"
#include "app/ImageButton.h"
#include "app/MarletApplication.h"
#include "app/MemoryData.h"
#include "app/PercentBar.h"
#include "app/Pictures.h"
#include "app/MemoLog.h"
#include "app/StatusLamp.h"
#include "client/TcpClient.h"
#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

namespace tolvane {

namespace {

// The window's client area; with the frame it takes about 850 x 500 on screen.
constexpr QSize ClientSize(834, 464);
constexpr QSize FrameSize(850, 500);
constexpr int TimerIntervalMs = 150;
// One notch of an ordinary mouse wheel.
constexpr int WheelNotch = 120;

template <typename W>
W *place(W *widget, const char *name, int left, int top, int width = -1, int height = -1)
{
    widget->setObjectName(QLatin1String(name));
    if (width < 0) {
        widget->adjustSize();
        widget->move(left, top);
    } else {
        widget->setGeometry(left, top, width, height);
    }
    return widget;
}

QComboBox *editableBox(QWidget *page)
{
    auto *box = new QComboBox(page);
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    return box;
}

QComboBox *portBox(QWidget *page)
{
    QComboBox *box = editableBox(page);
    box->addItem(QStringLiteral("2717"));
    box->setCurrentIndex(0);
    return box;
}

QPushButton *button(QWidget *page, const QString &text)
{
    auto *b = new QPushButton(text, page);
    // Enter on a focused button presses it, as Space does.
    b->setAutoDefault(true);
    return b;
}

QPlainTextEdit *memo(QWidget *page, bool readOnly)
{
    auto *m = new QPlainTextEdit(page);
    m->setReadOnly(readOnly);
    if (readOnly)
        m->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m->setFocusPolicy(Qt::StrongFocus);
    m->setTabChangesFocus(true);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return m;
}

QToolButton *pickerButton(QWidget *page)
{
    auto *b = new QToolButton(page);
    b->setAutoRaise(true);
    b->setIcon(QIcon(Pictures::folderSearch()));
    b->setIconSize(QSize(16, 16));
    b->setFocusPolicy(Qt::NoFocus);
    b->setToolTip(QStringLiteral("파일 선택"));
    return b;
}

ImageButton *rotateButton(QWidget *page, const QList<QPixmap> &images)
{
    auto *b = new ImageButton(page);
    b->setImages(images);
    b->setImageIndex(0);
    return b;
}

QTimer *timer(QObject *owner, const char *name)
{
    auto *t = new QTimer(owner);
    t->setObjectName(QLatin1String(name));
    t->setInterval(TimerIntervalMs);
    return t;
}

void chainTabOrder(std::initializer_list<QWidget *> order)
{
    QWidget *previous = nullptr;
    for (QWidget *w : order) {
        if (previous)
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

QString chooseFile(QWidget *parent)
{
    return QFileDialog::getOpenFileName(parent);
}

} // namespace

TMarletMainForm::TMarletMainForm(QWidget *parent) : QWidget(parent), OpenDialog(chooseFile)
{
    setObjectName(QStringLiteral("MarletMainForm"));
    setWindowTitle(QStringLiteral("Tolvane"));
    setWindowIcon(Pictures::appIcon());
    setFont(MarletApplication::programFont());
    resize(ClientSize);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(FrameSize.width() / 2, FrameSize.height() / 2));

    createControls();
    TcpServer = new tolvane::TcpServer(this);
    TcpClient = new tolvane::TcpClient(this);
    // Many messages may ask for the window at once; one raise for all of them is enough.
    m_raise = new Coalescer([this] { RaiseMainWindow(); }, this);
    wireServer();
    wireClient();
    FormCreate();
}

TMarletMainForm::~TMarletMainForm()
{
    qApp->removeEventFilter(this);
    // Nothing the engines still report may reach a window that is going away.
    TcpServer->disconnect(this);
    TcpClient->disconnect(this);
    TcpServer->stop();
}

void TMarletMainForm::wireServer()
{
    TcpServer->setRelayToAll(AllCheckBox->isChecked());
    connect(AllCheckBox, &QCheckBox::toggled, this, [this](bool all) { TcpServer->setRelayToAll(all); });
    // The server logs a line per chat line it relays, thousands a second under load: they reach the memo
    // in batches. Whatever else the server reports comes after the lines it logged before it.
    auto *log = new MemoFeed(ServerMsgMemo);
    // Straight from the server's threads into the feed: no queued call per line.
    connect(
        TcpServer, &TcpServer::messageLogged, TcpServer, [add = log->adder()](const QString &line) { add(line); },
        Qt::DirectConnection);
    connect(TcpServer, &TcpServer::connectionOpened, log, &MemoFeed::flush);
    connect(TcpServer, &TcpServer::connectionClosed, log, &MemoFeed::flush);
    connect(TcpServer, &TcpServer::chatFinished, log, &MemoFeed::flush);
    connect(TcpServer, &TcpServer::pushFinished, log, &MemoFeed::flush);
    connect(TcpServer, &TcpServer::connectionOpened, this, &TMarletMainForm::TcpServerConnect);
    connect(TcpServer, &TcpServer::connectionClosed, this, &TMarletMainForm::TcpServerDisconnect);
    // Straight from the server's threads too: every message asks for the window.
    connect(
        TcpServer, &TcpServer::raiseRequested, TcpServer, [request = m_raise->requester()] { request(); },
        Qt::DirectConnection);
    connect(TcpServer, &TcpServer::chatFinished, this, &TMarletMainForm::chatFinished);
    connect(TcpServer, &TcpServer::pushFinished, this, [this](const QString &error) {
        if (!error.isEmpty())
            ErrorReport::show(this, error);
    });
}

void TMarletMainForm::wireClient()
{
    connect(TcpClient, &TcpClient::raiseRequested, m_raise, &Coalescer::request);
    connect(TcpClient, &TcpClient::connected, this, &TMarletMainForm::TcpClientConnected);
    connect(TcpClient, &TcpClient::connectFailed, this, [this](const QString &) {
        appendLine(ClientStatusMemo, QStringLiteral("연결 에러입니다."));
        updateClientState();
        replayClientClicks();
    });
    connect(TcpClient, &TcpClient::disconnected, this, &TMarletMainForm::TcpClientDisconnected);
    connect(TcpClient, &TcpClient::statusChanged, this, [this](tolvane::TcpClient::Status status) {
        // TcpClientStatus: only the disconnected status matters, and only for a connection the window
        // shows. One the window has already shown closed (the user clicked meanwhile) is over; acting on
        // it would end whatever connect came after it.
        if (status == tolvane::TcpClient::Status::Disconnected && m_clientConnectedShown)
            ClientConnect(false);
    });
    connect(TcpClient, &TcpClient::lineReceived, this, [this](const QString &line) { appendLine(ClientMsgMemo, line); });
    connect(TcpClient, &TcpClient::messageLogged, this, [this](const QString &line) { appendLine(ClientMsgMemo, line); });
    connect(TcpClient, &TcpClient::deliveryStarted, ClientTimer, &QTimer::stop);
    connect(TcpClient, &TcpClient::deliveryFinished, this, [this] {
        if (isClientConnected())
            ClientTimer->start();
    });
    connect(TcpClient, &TcpClient::uploadFinished, this, [this](const QString &error) {
        if (!error.isEmpty())
            ErrorReport::show(this, error);
    });
    connect(TcpClient, &TcpClient::workBegin, this, [this](WorkMode, qint64 max) { TcpClientWorkBegin(max); });
    connect(TcpClient, &TcpClient::work, this, [this](WorkMode, qint64 count) { TcpClientWork(count); });
    connect(TcpClient, &TcpClient::workEnd, this, [this](WorkMode) { TcpClientWorkEnd(); });
}

void TMarletMainForm::createControls()
{
    BackGroundGradient = new GradientBackground(QColor(103, 190, 186), QColor(202, 255, 255), this);
    BackGroundGradient->setObjectName(QStringLiteral("BackGroundGradient"));
    BackGroundGradient->setGeometry(rect());
    BackGroundGradient->lower();

    PageControl = place(new QTabWidget(this), "PageControl", 8, 8, 817, 449);
    Server = new QWidget;
    Server->setObjectName(QStringLiteral("Server"));
    Client = new QWidget;
    Client->setObjectName(QStringLiteral("Client"));
    PageControl->addTab(Server, QStringLiteral("Server"));
    PageControl->addTab(Client, QStringLiteral("Client"));
    PageControl->setCurrentIndex(0);

    RotateImageList = Pictures::rotateImages();
    MemoryData = new tolvane::MemoryData(this);
    MemoryData->setObjectName(QStringLiteral("MemoryData"));
    MemoryData->setHeaderData(0, Qt::Horizontal, QStringLiteral("연결 IP"));
    ClientTimer = timer(this, "ClientTimer");
    ServerRotateTimer = timer(this, "ServerRotateTimer");

    createServerPage();
    createClientPage();

    connect(ServerConnectButton, &QPushButton::clicked, this, &TMarletMainForm::ServerConnectButtonClick);
    connect(CloseButton1, &QPushButton::clicked, this, &TMarletMainForm::CloseButton1Click);
    connect(AllCheckBox, &QCheckBox::clicked, this, &TMarletMainForm::AllCheckBoxClick);
    connect(DBGrid1, &DataGrid::doubleClickedAnywhere, this, &TMarletMainForm::DBGrid1DblClick);
    connect(ServerFileButton, &QToolButton::clicked, this,
            [this] { ServerFileButtonClick(ServerFileButton); });
    connect(ServerEnterButton, &QPushButton::clicked, this, &TMarletMainForm::ServerEnterButtonClick);
    connect(ServerFileDownButton, &QPushButton::clicked, this, &TMarletMainForm::ServerFileDownButtonClick);
    connect(ServerRotateTimer, &QTimer::timeout, this, &TMarletMainForm::ServerRotateTimerTimer);

    connect(ClientConnectButton, &QPushButton::clicked, this, &TMarletMainForm::ClientConnectButtonClick);
    connect(CloseButton2, &QPushButton::clicked, this, &TMarletMainForm::CloseButton1Click);
    connect(ClientFileButton, &QToolButton::clicked, this,
            [this] { ServerFileButtonClick(ClientFileButton); });
    connect(ClientEnterButton, &QPushButton::clicked, this, &TMarletMainForm::ClientEnterButtonClick);
    connect(ClientFileUpButton, &QPushButton::clicked, this, &TMarletMainForm::ClientFileUpButtonClick);
    connect(ClientFileDownButton, &QPushButton::clicked, this, &TMarletMainForm::ClientFileDownButtonClick);
    connect(ClientTimer, &QTimer::timeout, this, &TMarletMainForm::ClientTimerTimer);
}

void TMarletMainForm::createServerPage()
{
    QWidget *page = Server;
    JvLabel1 = place(new QLabel(QStringLiteral("IP"), page), "JvLabel1", 16, 16);
    ServerIpEdit = place(editableBox(page), "ServerIpEdit", 32, 16, 125, 22);
    JvLabel2 = place(new QLabel(QStringLiteral("Port"), page), "JvLabel2", 176, 16);
    ServerPortEdit = place(portBox(page), "ServerPortEdit", 200, 16, 125, 22);
    ServerConnectButton =
        place(button(page, QStringLiteral("연결 F1")), "ServerConnectButton", 336, 16, 75, 25);
    ServerConnectLED =
        place(new StatusLamp(page), "ServerConnectLED", 416, 16, StatusLamp::Size, StatusLamp::Size);
    CloseButton1 = place(button(page, QStringLiteral("종료")), "CloseButton1", 440, 16, 75, 25);
    ServerRotate = place(rotateButton(page, RotateImageList), "ServerRotate", 782, 5, 24, 24);
    AllCheckBox = place(new QCheckBox(QStringLiteral("전체에게 전달"), page), "AllCheckBox", 640, 30, 96, 17);
    AllCheckBox->setChecked(true);
    ServerMsgMemo = place(memo(page, false), "ServerMsgMemo", 16, 48, 617, 321);
    DBGrid1 = place(new DataGrid(page), "DBGrid1", 640, 48, 153, 161);
    DBGrid1->setData(MemoryData);
    DBGrid1->setColumnWidth(0, 115);
    DBGrid1->setToolTip(QStringLiteral("더블클릭: 연결 끊기"));
    ServerStatusMemo = place(memo(page, true), "ServerStatusMemo", 640, 216, 153, 153);
    ServerIdEdit = place(new QLineEdit(QStringLiteral("서버"), page), "ServerIdEdit", 16, 376, 125, 22);
    ServerMsgEdit = place(new QLineEdit(page), "ServerMsgEdit", 145, 376, 465, 22);
    ServerFileButton = place(pickerButton(page), "ServerFileButton", 610, 376, 23, 22);
    ServerEnterButton = place(button(page, QStringLiteral("엔터")), "ServerEnterButton", 640, 376, 50, 25);
    ServerFileDownButton =
        place(button(page, QStringLiteral("보내기")), "ServerFileDownButton", 703, 376, 45, 25);
    ServerFileDownButton->setToolTip(QStringLiteral("파일 보내기"));

    chainTabOrder({ServerIpEdit, ServerPortEdit, ServerConnectButton, ServerMsgMemo, DBGrid1,
                   ServerStatusMemo, ServerIdEdit, ServerMsgEdit, ServerEnterButton, ServerFileDownButton,
                   AllCheckBox, CloseButton1});
}

void TMarletMainForm::createClientPage()
{
    QWidget *page = Client;
    JvLabel5 = place(new QLabel(QStringLiteral("IP"), page), "JvLabel5", 16, 16);
    ClientIpEdit = place(editableBox(page), "ClientIpEdit", 32, 16, 125, 22);
    JvLabel4 = place(new QLabel(QStringLiteral("Port"), page), "JvLabel4", 176, 16);
    ClientPortEdit = place(portBox(page), "ClientPortEdit", 200, 16, 125, 22);
    ClientConnectButton =
        place(button(page, QStringLiteral("연결 F1")), "ClientConnectButton", 336, 16, 75, 25);
    ClientConnectLED =
        place(new StatusLamp(page), "ClientConnectLED", 416, 16, StatusLamp::Size, StatusLamp::Size);
    CloseButton2 = place(button(page, QStringLiteral("종료")), "CloseButton2", 440, 16, 75, 25);
    ClientRotate = place(rotateButton(page, RotateImageList), "ClientRotate", 782, 5, 24, 24);
    ClientMsgMemo = place(memo(page, false), "ClientMsgMemo", 16, 48, 617, 321);
    ClientStatusMemo = place(memo(page, true), "ClientStatusMemo", 640, 48, 153, 321);
    ClientIdEdit = place(new QLineEdit(QStringLiteral("사용자"), page), "ClientIdEdit", 16, 376, 125, 22);
    ClientMsgEdit = place(new QLineEdit(page), "ClientMsgEdit", 145, 376, 465, 22);
    ClientFileButton = place(pickerButton(page), "ClientFileButton", 610, 376, 23, 22);
    ClientEnterButton = place(button(page, QStringLiteral("엔터")), "ClientEnterButton", 640, 376, 50, 25);
    ClientFileUpButton =
        place(button(page, QStringLiteral("보내기")), "ClientFileUpButton", 703, 376, 45, 25);
    ClientFileUpButton->setToolTip(QStringLiteral("파일 보내기"));
    ClientFileDownButton =
        place(button(page, QStringLiteral("받기")), "ClientFileDownButton", 748, 376, 45, 25);
    ClientFileDownButton->setToolTip(QStringLiteral("파일 받기"));
    ClientlProgress = place(new PercentBar(page), "ClientlProgress", 642, 403, 150, 15);

    chainTabOrder({ClientIpEdit, ClientPortEdit, ClientConnectButton, ClientMsgMemo, ClientStatusMemo,
                   ClientIdEdit, ClientMsgEdit, ClientEnterButton, ClientFileUpButton, ClientFileDownButton,
                   CloseButton2});
}

// --- The window as a whole ------------------------------------------------------------------------------

void TMarletMainForm::FormCreate()
{
    handle("FormCreate", [this] {
        QGuiApplication::setApplicationDisplayName(windowTitle());
        // Keys and the wheel are seen before the control that has the focus gets them.
        qApp->installEventFilter(this);
        m_downPath = defaultDownPath();
        LoadIPAddresses();
    });
}

void TMarletMainForm::LoadIPAddresses()
{
    handle("LoadIPAddresses", [this] {
        AddressDiscovery::fill(ServerIpEdit);
        AddressDiscovery::fill(ClientIpEdit);
    });
}

void TMarletMainForm::FormActivate()
{
    handle("FormActivate", [this] {
        if (PageControl->currentIndex() == 0)
            ServerIpEdit->setFocus(Qt::ActiveWindowFocusReason);
    });
}

void TMarletMainForm::FormClose()
{
    handle("FormClose", [this] {
        if (isServerActive())
            ServerConnect(false);
        if (isClientConnected())
            ClientConnect(false);
    });
}

bool TMarletMainForm::FormKeyUp(QKeyEvent *event)
{
    if (event->key() != Qt::Key_F1)
        return false;
    // Holding the key down repeats presses and releases; only the real release counts.
    if (event->isAutoRepeat())
        return true;
    handle("FormKeyUp", [this] {
        if (PageControl->currentIndex() != 0)
            ClientConnectButtonClick();
        else
            ServerConnectButtonClick();
    });
    return true;
}

bool TMarletMainForm::ServerIpEditKeyPress(QWidget *sender, QKeyEvent *event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        return false;
    handle("ServerIpEditKeyPress", [this, sender] {
        if (sender == ServerMsgEdit) {
            ServerEnterButtonClick();
        } else if (sender == ClientMsgEdit) {
            ClientEnterButtonClick();
        } else if (QWidget *next = nextTabStop(sender)) {
            next->setFocus(Qt::TabFocusReason);
        }
    });
    return true;
}

void TMarletMainForm::ServerIpEditExit()
{
    handle("ServerIpEditExit", [this] {
        if (m_serverIpImeMode == ImeMode::Hangul)
            m_serverIpImeMode = ImeMode::DontCare;
    });
}

void TMarletMainForm::ServerFileButtonClick(QObject *sender)
{
    handle("ServerFileButtonClick", [this, sender] {
        const QString path = OpenDialog(this);
        if (path.isEmpty())
            return;
        QLineEdit *box = sender == ServerFileButton ? ServerMsgEdit : ClientMsgEdit;
        box->setText(path);
        box->setFocus(Qt::OtherFocusReason);
    });
}

void TMarletMainForm::AllCheckBoxClick()
{
    handle("AllCheckBoxClick", [this] { ServerMsgEdit->setFocus(Qt::OtherFocusReason); });
}

void TMarletMainForm::CloseButton1Click()
{
    handle("CloseButton1Click", [this] { close(); });
}

void TMarletMainForm::ServerRotateTimerTimer()
{
    handle("ServerRotateTimerTimer", [this] { ServerRotate->stepImage(); });
}

void TMarletMainForm::RaiseMainWindow()
{
    handle("RaiseMainWindow", [this] {
        if (!windowHandle())
            return;
        if (windowState() & Qt::WindowMinimized)
            setWindowState(windowState() & ~Qt::WindowMinimized);
        if (!isVisible())
            show();
        // In front of other windows, but never kept on top of them.
        raise();
        activateWindow();
    });
}

bool TMarletMainForm::AppMessage(QObject *receiver, QEvent *event)
{
    if (event->type() != QEvent::Wheel)
        return false;
    auto *target = qobject_cast<QWidget *>(receiver);
    if (!target || !DBGrid1->hasFocus() || (target != DBGrid1 && !DBGrid1->isAncestorOf(target)))
        return false;
    const auto *wheel = static_cast<QWheelEvent *>(event);
    const Qt::KeyboardModifiers modifiers = wheel->modifiers();
    int turn = wheel->angleDelta().y();
    // Some systems turn a Shift (or Alt) wheel into a sideways one.
    if (turn == 0 && (modifiers & (Qt::ShiftModifier | Qt::AltModifier)))
        turn = wheel->angleDelta().x();
    if ((turn > 0) != (m_wheelRest > 0))
        m_wheelRest = 0;
    m_wheelRest += turn;
    const int notches = m_wheelRest / WheelNotch;
    m_wheelRest -= notches * WheelNotch;
    if (notches != 0) {
        const int rowsPerNotch = (modifiers & Qt::ControlModifier) ? DBGrid1->visibleRowCount()
                                 : (modifiers & Qt::ShiftModifier) ? 2
                                                                   : 1;
        // Away from the user moves up.
        handle("AppMessage", [&] { DBGrid1->moveCurrent(-notches * rowsPerNotch); });
    }
    return true;
}

// --- Server side ----------------------------------------------------------------------------------------

void TMarletMainForm::ServerConnectButtonClick()
{
    handle("ServerConnectButtonClick", [this] {
        ServerConnect(!TcpServer->isActive());
        ServerMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

void TMarletMainForm::ServerConnect(bool start)
{
    handle("ServerConnect", [this, start] {
        if (start) {
            m_ownRowId.reset();
            try {
                MemoryData->open();
                m_ownRowId = MemoryData->rowId(MemoryData->append(ServerIpEdit->currentText()));
                const std::optional<quint16> port = tolvane::TcpClient::parsePort(ServerPortEdit->currentText());
                if (!port)
                    throw ProtocolError("Invalid port: " + ServerPortEdit->currentText().toStdString());
                TcpServer->setDownPath(DownPath());
                TcpServer->start(*port);
                ServerConnectButton->setText(QStringLiteral("끊기 F1"));
                appendLine(ServerStatusMemo, QStringLiteral("연결 되었습니다."));
            } catch (const std::exception &) {
                // A failed start leaves no row of its own behind, so the next start shows exactly one.
                if (const int own = ownRow(); own > 0) {
                    MemoryData->setCurrentRow(own);
                    MemoryData->deleteCurrent();
                }
                m_ownRowId.reset();
                appendLine(ServerStatusMemo, QStringLiteral("연결 에러입니다."));
            }
        } else {
            try {
                MemoryData->close();
                m_ownRowId.reset();
                // Shuts every connection down and returns when each thread has ended; none waits for us.
                TcpServer->stop();
                ServerConnectButton->setText(QStringLiteral("연결 F1"));
                appendLine(ServerStatusMemo, QStringLiteral("연결을 끊었습니다."));
            } catch (const std::exception &) {
                appendLine(ServerStatusMemo, QStringLiteral("연결끊기 에러입니다."));
            }
        }
        updateServerState();
    });
}

void TMarletMainForm::updateServerState()
{
    ServerConnectLED->setActive(TcpServer->isActive());
    if (TcpServer->isActive())
        ServerRotateTimer->start();
    else
        ServerRotateTimer->stop();
}

void TMarletMainForm::TcpServerConnect(const QString &peerAddress)
{
    handle("TcpServerConnect", [this, &peerAddress] {
        try {
            MemoryData->append(peerAddress);
        } catch (const std::exception &) {
            // The table is closed: the server is stopping.
        }
        appendLine(ServerStatusMemo, peerAddress + QStringLiteral(" 연결됨"));
    });
}

void TMarletMainForm::TcpServerDisconnect(const QString &peerAddress)
{
    handle("TcpServerDisconnect", [this, &peerAddress] {
        try {
            // The peer's own row, by exact address: the current row if it is that, else the first from
            // the top. The server's own row never goes here, wherever it is now.
            const QString stored = tolvane::MemoryData::fitted(peerAddress);
            const int own = ownRow();
            const auto isPeerRow = [&](int r) { return r != own && MemoryData->ipAddr(r) == stored; };
            int row = 0;
            const int current = MemoryData->currentRow();
            if (current > 0 && isPeerRow(current))
                row = current;
            for (int r = 1; row == 0 && r <= MemoryData->recordCount(); ++r)
                if (isPeerRow(r))
                    row = r;
            if (row > 0) {
                MemoryData->setCurrentRow(row);
                MemoryData->deleteCurrent();
            }
        } catch (const std::exception &) {
            // The table is closed: nothing to remove.
        }
        appendLine(ServerStatusMemo, peerAddress + QStringLiteral(" 끊김"));
    });
}

void TMarletMainForm::DBGrid1DblClick()
{
    handle("DBGrid1DblClick", [this] {
        // The server's own row can't be dropped.
        if (!MemoryData->isOpen() || MemoryData->currentRow() < 1 || MemoryData->currentRow() == ownRow())
            return;
        TcpServer->dropPeers(MemoryData->currentIpAddr());
    });
}

int TMarletMainForm::ownRow() const
{
    return m_ownRowId && MemoryData->isOpen() ? MemoryData->rowOfId(*m_ownRowId) : 0;
}

std::optional<QString> TMarletMainForm::operatorTargets() const
{
    if (AllCheckBox->isChecked())
        return std::nullopt;
    // No current row: an address no peer has.
    if (!MemoryData->isOpen() || MemoryData->currentRow() < 1)
        return QString();
    return MemoryData->currentIpAddr();
}

void TMarletMainForm::ServerEnterButtonClick()
{
    handle("ServerEnterButtonClick", [this] {
        const QString line = ServerIpEdit->currentText() + ServerIdEdit->text() + QStringLiteral(" ＞ ") +
                             ServerMsgEdit->text();
        // Not a line a peer could take: nothing is sent or logged, and the box keeps the text.
        checkLineFits(line);
        appendLine(ServerMsgMemo, line);
        m_pendingChats << ServerMsgEdit->text();
        TcpServer->sendChat(line, operatorTargets());
    });
}

void TMarletMainForm::checkLineFits(const QString &line)
{
    const qsizetype bytes = wire::encode(line).size();
    if (bytes > wire::MaxLineBytes)
        throw ProtocolError(logtext::lineTooLong(bytes).toStdString());
}

void TMarletMainForm::chatFinished(const QString &error)
{
    const QString sent = m_pendingChats.isEmpty() ? QString() : m_pendingChats.takeFirst();
    handle("ServerEnterButtonClick", [&] {
        if (!error.isEmpty())
            throw ProtocolError(error.toStdString());
        // Cleared once sent, unless the operator has typed something else meanwhile.
        if (ServerMsgEdit->text() == sent)
            ServerMsgEdit->clear();
        ServerMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

void TMarletMainForm::ServerFileDownButtonClick()
{
    handle("ServerFileDownButtonClick", [this] {
        const QString path = ServerMsgEdit->text();
        if (QFileInfo(path).isFile() && TcpServer->isActive()) {
            auto file = std::make_shared<QFile>(path);
            if (!file->open(QIODevice::ReadOnly))
                throw ProtocolError(logtext::cannotOpen(path, file->errorString()).toStdString());
            const qint64 size = file->size();
            tolvane::TcpServer::checkSendable(path, size);
            const QString name = namePart(path);
            appendLine(ServerMsgMemo, logtext::fileName(name));
            appendLine(ServerMsgMemo, logtext::fileSize(size));
            // Written by the server's own thread; the end and any error come back through pushFinished.
            TcpServer->pushFile(file, name, size, operatorTargets());
        }
        ServerMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

bool TMarletMainForm::isServerActive() const
{
    return TcpServer->isActive();
}

// --- Client side ----------------------------------------------------------------------------------------

void TMarletMainForm::ClientConnectButtonClick()
{
    handle("ClientConnectButtonClick", [this] {
        // While a connect is under way the click waits for its outcome, as it would have waited behind a
        // connect that held the window.
        if (clientConnectUnderWay())
            ++m_clientClicksPending;
        else
            ClientConnect(!m_clientConnectedShown);
        ClientMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

void TMarletMainForm::replayClientClicks()
{
    // One at a time: a click that starts a new connect makes the rest wait for that one.
    while (m_clientClicksPending > 0 && !clientConnectUnderWay()) {
        --m_clientClicksPending;
        ClientConnectButtonClick();
    }
}

void TMarletMainForm::ClientConnect(bool connect)
{
    handle("ClientConnect", [this, connect] {
        if (connect) {
            try {
                const std::optional<quint16> port = tolvane::TcpClient::parsePort(ClientPortEdit->currentText());
                if (!port)
                    throw ProtocolError("Invalid port");
                TcpClient->setDownPath(DownPath());
                m_clientConnectedShown = false;
                // The outcome comes back as connected() or connectFailed().
                TcpClient->connectToHost(ClientIpEdit->currentText(), *port);
            } catch (const std::exception &) {
                appendLine(ClientStatusMemo, QStringLiteral("연결 에러입니다."));
            }
        } else {
            // Also when the engine has already seen the connection end and the window not yet: the
            // window then just shows it closed.
            m_clientConnectedShown = false;
            try {
                TcpClient->disconnectFromHost();
                ClientConnectButton->setText(QStringLiteral("연결 F1"));
            } catch (const std::exception &) {
                appendLine(ClientStatusMemo, QStringLiteral("연결끊기 에러입니다."));
            }
        }
        updateClientState();
    });
}

void TMarletMainForm::updateClientState()
{
    ClientConnectLED->setActive(isClientConnected());
    if (isClientConnected())
        ClientTimer->start();
    else
        ClientTimer->stop();
}

void TMarletMainForm::TcpClientConnected()
{
    handle("TcpClientConnected", [this] {
        m_clientConnectedShown = true;
        appendLine(ClientStatusMemo, QStringLiteral("연결 되었습니다."));
        ClientConnectButton->setText(QStringLiteral("끊기 F1"));
        updateClientState();
    });
    replayClientClicks();
}

void TMarletMainForm::TcpClientDisconnected()
{
    handle("TcpClientDisconnected", [this] { appendLine(ClientStatusMemo, QStringLiteral("연결을 끊었습니다.")); });
}

void TMarletMainForm::ClientTimerTimer()
{
    handle("ClientTimerTimer", [this] {
        TcpClient->tick();
        ClientRotate->stepImage();
    });
}

void TMarletMainForm::ClientEnterButtonClick()
{
    handle("ClientEnterButtonClick", [this] {
        const QString line = ClientIdEdit->text() + QStringLiteral(" ＞ ") + ClientMsgEdit->text();
        if (TcpClient->isConnected()) {
            // The server would refuse it and drop the client; the box keeps the text.
            checkLineFits(line);
            TcpClient->sendChat(line);
        }
        ClientMsgEdit->clear();
        ClientMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

void TMarletMainForm::ClientFileUpButtonClick()
{
    handle("ClientFileUpButtonClick", [this] {
        // Throws, before anything is sent, when the file can't be opened or is too large.
        TcpClient->upload(ClientMsgEdit->text());
        ClientMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

void TMarletMainForm::ClientFileDownButtonClick()
{
    handle("ClientFileDownButtonClick", [this] {
        if (TcpClient->isConnected())
            TcpClient->requestFile(ClientMsgEdit->text());
        ClientMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

void TMarletMainForm::TcpClientWorkBegin(qint64 max)
{
    handle("TcpClientWorkBegin", [this, max] { WorkMax = max; });
}

void TMarletMainForm::TcpClientWork(qint64 count)
{
    handle("TcpClientWork", [this, count] {
        if (WorkMax != 0)
            ClientlProgress->setPosition(tolvane::TcpClient::progressPosition(count, WorkMax, ClientlProgress->position()));
    });
}

void TMarletMainForm::TcpClientWorkEnd()
{
    handle("TcpClientWorkEnd", [this] { ClientlProgress->setPosition(100); });
}

bool TMarletMainForm::isClientConnected() const
{
    return m_clientConnectedShown;
}

bool TMarletMainForm::clientConnectUnderWay() const
{
    return TcpClient->isConnecting() || (TcpClient->isConnected() && !m_clientConnectedShown);
}

// --- Events ---------------------------------------------------------------------------------------------

bool TMarletMainForm::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate) {
        // The window's own activation: at start, and when coming back from another window of the
        // program; not when the user merely comes back from another program.
        if (m_activationFromInside)
            FormActivate();
        m_activationFromInside = false;
    } else if (event->type() == QEvent::WindowDeactivate) {
        // Dialogs and message boxes are no windows of their own in this sense: coming back from one
        // leaves the focus where it was.
        QWidget *now = QApplication::activeWindow();
        m_activationFromInside = now && now != this && !qobject_cast<QDialog *>(now);
    }
    return QWidget::event(event);
}

bool TMarletMainForm::eventFilter(QObject *watched, QEvent *event)
{
    // Only events for this window's own controls; dialogs and popups have windows of their own.
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || widget->window() != this)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::KeyPress:
        if (QWidget *box = enterBoxOf(widget))
            return ServerIpEditKeyPress(box, static_cast<QKeyEvent *>(event));
        break;
    case QEvent::KeyRelease:
        return FormKeyUp(static_cast<QKeyEvent *>(event));
    case QEvent::FocusOut:
        if (widget == ServerIpEdit) {
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            // The box's own list opening, or the whole window losing the focus, is no leaving.
            if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason)
                ServerIpEditExit();
        }
        break;
    case QEvent::Wheel:
        return AppMessage(widget, event);
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void TMarletMainForm::closeEvent(QCloseEvent *event)
{
    FormClose();
    event->accept();
}

void TMarletMainForm::resizeEvent(QResizeEvent *event)
{
    BackGroundGradient->setGeometry(rect());
    QWidget::resizeEvent(event);
}

QWidget *TMarletMainForm::enterBoxOf(QObject *receiver) const
{
    const QWidget *boxes[] = {ServerIpEdit, ServerPortEdit, ServerIdEdit, ServerMsgEdit,
                              ClientIpEdit, ClientPortEdit, ClientIdEdit, ClientMsgEdit};
    for (const QWidget *box : boxes) {
        // An editable combo box may hand its keys to its own line edit.
        if (receiver == box || (receiver && receiver->parent() == box && qobject_cast<QLineEdit *>(receiver)))
            return const_cast<QWidget *>(box);
    }
    return nullptr;
}

QWidget *TMarletMainForm::nextTabStop(QWidget *from) const
{
    for (QWidget *w = from->nextInFocusChain(); w && w != from; w = w->nextInFocusChain()) {
        if (w->window() != this || w->focusProxy())
            continue;
        if ((w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() && w->isVisibleTo(this))
            return w;
    }
    return nullptr;
}

} // namespace tolvane
