#include "app/MarletMain.h"

#include "app/AddressDiscovery.h"
#include "app/ClientPage.h"
#include "app/Coalescer.h"
#include "app/DataGrid.h"
#include "app/FoundServers.h"
#include "app/GradientBackground.h"
#include "app/LogView.h"
#include "app/MarletApplication.h"
#include "app/MemoryData.h"
#include "app/Pictures.h"
#include "app/ServerPage.h"
#include "app/Settings.h"
#include "app/WindowRestore.h"
#include "client/TcpClient.h"
#include "protocol/DownPath.h"
#include "server/TcpServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QToolButton>
#include <QWheelEvent>

namespace tolvane {

namespace {

// The window's client area; with the frame it takes about 850 x 500 on screen.
constexpr QSize ClientSize(834, 464);
constexpr QSize FrameSize(850, 500);
// One notch of an ordinary mouse wheel.
constexpr int WheelNotch = 120;

QStringList chooseFiles(QWidget *parent)
{
    return QFileDialog::getOpenFileNames(parent);
}

QString chooseFolder(QWidget *parent)
{
    return QFileDialog::getExistingDirectory(parent);
}

} // namespace

TMarletMainForm::TMarletMainForm(QWidget *parent)
    : QWidget(parent), OpenDialog(chooseFiles), OpenFolderDialog(chooseFolder)
{
    setObjectName(QStringLiteral("MarletMainForm"));
    setWindowTitle(QStringLiteral("Tolvane"));
    setWindowIcon(Pictures::appIcon());
    setFont(MarletApplication::programFont());
    resize(ClientSize);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(FrameSize.width() / 2, FrameSize.height() / 2));

    createControls();
    // Many messages may ask for the window at once; one raise for all of them is enough.
    m_raise = new Coalescer([this] { RaiseMainWindow(); }, this);
    // Straight from the server's threads: every message asks for the window.
    connect(
        TcpServer, &TcpServer::raiseRequested, TcpServer, [request = m_raise->requester()] { request(); },
        Qt::DirectConnection);
    connect(TcpClient, &TcpClient::raiseRequested, m_raise, &Coalescer::request);
    // Each address a connection was made with is remembered at once.
    connect(Server, &ServerPage::started, this,
            [this] { Settings().remember(QStringLiteral("server/addresses"), ServerIpEdit->currentText()); });
    // The four logs share one "show times" and one save folder: whichever was set last.
    for (LogView *log : {ServerMsgMemo, ServerStatusMemo, ClientMsgMemo, ClientStatusMemo}) {
        connect(log, &LogView::showTimesChanged, this,
                [](bool show) { Settings().setFlag(QStringLiteral("log/showTimes"), show); });
        connect(log, &LogView::saveFolderChanged, this,
                [](const QString &folder) { Settings().setText(QStringLiteral("log/saveFolder"), folder); });
    }
    // The address the connection was made with, not what the box may say by now.
    connect(TcpClient, &TcpClient::connected, this, [this] {
        Settings settings;
        settings.remember(QStringLiteral("client/addresses"), Client->dialledHost());
        settings.setText(QStringLiteral("client/address"), Client->dialledHost());
    });
    FormCreate();
}

TMarletMainForm::~TMarletMainForm()
{
    qApp->removeEventFilter(this);
    // The pages go with the window: the server stops and the client closes as they go.
    delete PageControl;
}

void TMarletMainForm::createControls()
{
    BackGroundGradient = new GradientBackground(QColor(103, 190, 186), QColor(202, 255, 255), this);
    BackGroundGradient->setObjectName(QStringLiteral("BackGroundGradient"));
    BackGroundGradient->setGeometry(rect());
    BackGroundGradient->lower();

    PageControl = new QTabWidget(this);
    PageControl->setObjectName(QStringLiteral("PageControl"));
    PageControl->setGeometry(8, 8, 817, 449);
    RotateImageList = Pictures::rotateImages();
    Server = new ServerPage(RotateImageList);
    Client = new ClientPage(RotateImageList);
    PageControl->addTab(Server, QStringLiteral("Server"));
    PageControl->addTab(Client, QStringLiteral("Client"));
    PageControl->setCurrentIndex(0);
    connect(Server, &ServerPage::handlerStarted, this, &TMarletMainForm::handlerStarted);
    connect(Client, &ClientPage::handlerStarted, this, &TMarletMainForm::handlerStarted);

    JvLabel1 = Server->JvLabel1;
    ServerIpEdit = Server->ServerIpEdit;
    JvLabel2 = Server->JvLabel2;
    ServerPortEdit = Server->ServerPortEdit;
    ServerConnectButton = Server->ServerConnectButton;
    ServerConnectLED = Server->ServerConnectLED;
    CloseButton1 = Server->CloseButton1;
    ServerRotate = Server->ServerRotate;
    AllCheckBox = Server->AllCheckBox;
    ServerMsgMemo = Server->ServerMsgMemo;
    DBGrid1 = Server->DBGrid1;
    ServerStatusMemo = Server->ServerStatusMemo;
    ServerIdEdit = Server->ServerIdEdit;
    ServerMsgEdit = Server->ServerMsgEdit;
    ServerFileButton = Server->ServerFileButton;
    ServerEnterButton = Server->ServerEnterButton;
    ServerFileDownButton = Server->ServerFileDownButton;
    ServerRotateTimer = Server->ServerRotateTimer;
    MemoryData = Server->MemoryData;
    TcpServer = Server->TcpServer;

    JvLabel5 = Client->JvLabel5;
    ClientIpEdit = Client->ClientIpEdit;
    JvLabel4 = Client->JvLabel4;
    ClientPortEdit = Client->ClientPortEdit;
    ClientConnectButton = Client->ClientConnectButton;
    ClientConnectLED = Client->ClientConnectLED;
    CloseButton2 = Client->CloseButton2;
    ClientRotate = Client->ClientRotate;
    ClientMsgMemo = Client->ClientMsgMemo;
    ClientStatusMemo = Client->ClientStatusMemo;
    ClientIdEdit = Client->ClientIdEdit;
    ClientMsgEdit = Client->ClientMsgEdit;
    ClientFileButton = Client->ClientFileButton;
    ClientEnterButton = Client->ClientEnterButton;
    ClientFileUpButton = Client->ClientFileUpButton;
    ClientFileDownButton = Client->ClientFileDownButton;
    ClientlProgress = Client->ClientlProgress;
    ClientTimer = Client->ClientTimer;
    TcpClient = Client->TcpClient;

    connect(CloseButton1, &QPushButton::clicked, this, &TMarletMainForm::CloseButton1Click);
    connect(CloseButton2, &QPushButton::clicked, this, &TMarletMainForm::CloseButton1Click);
    connect(ServerFileButton, &QToolButton::clicked, this,
            [this] { ServerFileButtonClick(ServerFileButton); });
    connect(ClientFileButton, &QToolButton::clicked, this,
            [this] { ServerFileButtonClick(ClientFileButton); });
    connect(Server->ServerFolderButton, &QToolButton::clicked, this,
            [this] { ServerFolderButtonClick(Server->ServerFolderButton); });
    connect(Client->ClientFolderButton, &QToolButton::clicked, this,
            [this] { ServerFolderButtonClick(Client->ClientFolderButton); });
}

// --- The window as a whole ------------------------------------------------------------------------------

void TMarletMainForm::FormCreate()
{
    handle("FormCreate", [this] {
        QGuiApplication::setApplicationDisplayName(windowTitle());
        // Keys and the wheel are seen before the control that has the focus gets them.
        qApp->installEventFilter(this);
        m_downPath = defaultDownPath();
        Server->setDownPath(m_downPath);
        Client->setDownPath(m_downPath);
        LoadIPAddresses();
        restoreSettings();
    });
}

void TMarletMainForm::restoreSettings()
{
    Settings settings;
    if (!settings.exists())
        return;
    // A value out of range (a hand-edited file, an older copy's) leaves the default.
    if (const auto port = settings.port(QStringLiteral("server/port")))
        ServerPortEdit->setEditText(*port);
    if (const auto port = settings.port(QStringLiteral("client/port")))
        ClientPortEdit->setEditText(*port);
    if (const auto name = settings.text(QStringLiteral("server/name")))
        ServerIdEdit->setText(*name);
    if (const auto name = settings.text(QStringLiteral("client/name")))
        ClientIdEdit->setText(*name);
    if (const auto all = settings.flag(QStringLiteral("server/relayToAll")))
        AllCheckBox->setChecked(*all);
    if (const auto tls = settings.flag(QStringLiteral("server/tls")))
        Server->ServerTlsCheckBox->setChecked(*tls);
    if (const auto announce = settings.flag(QStringLiteral("server/announce")))
        Server->ServerAnnounceCheckBox->setChecked(*announce);
    if (const auto tls = settings.flag(QStringLiteral("client/tls")))
        Client->ClientTlsCheckBox->setChecked(*tls);
    // The server's event loops; no control shows it, the file alone sets it.
    if (const auto threads = settings.text(QStringLiteral("server/threads"))) {
        bool ok = false;
        const int loops = threads->toInt(&ok);
        if (ok && loops >= 1 && loops <= tolvane::TcpServer::MaxLoops)
            Server->TcpServer->setLoops(loops);
    }
    const std::optional<bool> showTimes = settings.flag(QStringLiteral("log/showTimes"));
    const std::optional<QString> saveFolder = settings.text(QStringLiteral("log/saveFolder"));
    for (LogView *log : {ServerMsgMemo, ServerStatusMemo, ClientMsgMemo, ClientStatusMemo}) {
        if (showTimes)
            log->setShowTimes(*showTimes);
        if (saveFolder)
            log->setLastSaveFolder(*saveFolder);
    }
    offerRemembered(ServerIpEdit, settings.history(QStringLiteral("server/addresses")));
    offerRemembered(ClientIpEdit, settings.history(QStringLiteral("client/addresses")));
    // Kept as typed text, which the discovered entries leave in place.
    if (const auto address = settings.address(QStringLiteral("client/address")))
        ClientIpEdit->setEditText(*address);
    if (const auto at = settings.point(QStringLiteral("window/position"))) {
        // Only where some screen still shows part of the window.
        for (const QScreen *screen : QGuiApplication::screens())
            if (screen->availableGeometry().intersects(QRect(*at, frameGeometry().size()))) {
                move(*at);
                break;
            }
    }
}

void TMarletMainForm::saveSettings()
{
    Settings settings;
    settings.setText(QStringLiteral("server/port"), ServerPortEdit->currentText());
    settings.setText(QStringLiteral("client/port"), ClientPortEdit->currentText());
    settings.setText(QStringLiteral("server/name"), ServerIdEdit->text());
    settings.setText(QStringLiteral("client/name"), ClientIdEdit->text());
    settings.setFlag(QStringLiteral("server/relayToAll"), AllCheckBox->isChecked());
    settings.setFlag(QStringLiteral("server/tls"), Server->ServerTlsCheckBox->isChecked());
    settings.setFlag(QStringLiteral("server/announce"), Server->ServerAnnounceCheckBox->isChecked());
    settings.setFlag(QStringLiteral("client/tls"), Client->ClientTlsCheckBox->isChecked());
    settings.setText(QStringLiteral("client/address"), ClientIpEdit->currentText());
    settings.setPoint(QStringLiteral("window/position"), pos());
    settings.sync();
}

void TMarletMainForm::offerRemembered(QComboBox *box, const QStringList &remembered)
{
    if (remembered.isEmpty())
        return;
    // The discovery inserts its entries at the top as they come; a remembered one they repeat goes.
    connect(box->model(), &QAbstractItemModel::rowsInserted, box,
            [box](const QModelIndex &, int first, int last) {
                for (int row = first; row <= last; ++row) {
                    const QString text = box->itemText(row);
                    for (int other = box->count() - 1; other > last; --other)
                        if (box->itemText(other) == text)
                            box->removeItem(other);
                }
            });
    const QString typed = box->currentText();
    for (const QString &address : remembered)
        if (box->findText(address, Qt::MatchExactly) < 0) {
            box->addItem(address);
            box->setItemData(box->count() - 1, true, FoundServers::RememberedRole);
        }
    // Nothing chosen from the list: the discovered local address is, when it comes.
    box->setCurrentIndex(-1);
    box->setEditText(typed);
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
        saveSettings();
        if (Server->isServerActive())
            Server->ServerConnect(false);
        if (Client->isClientConnected())
            Client->ClientConnect(false);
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
            Client->ClientConnectButtonClick();
        else
            Server->ServerConnectButtonClick();
    });
    return true;
}

bool TMarletMainForm::ServerIpEditKeyPress(QWidget *sender, QKeyEvent *event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        return false;
    handle("ServerIpEditKeyPress", [this, sender] {
        if (sender == ServerMsgEdit) {
            Server->ServerEnterButtonClick();
        } else if (sender == ClientMsgEdit) {
            Client->ClientEnterButtonClick();
        } else if (QWidget *next = nextTabStop(sender)) {
            next->setFocus(Qt::TabFocusReason);
        }
    });
    return true;
}

void TMarletMainForm::ServerIpEditExit()
{
    // Leaving the box gives up its wish for a Hangul input mode. Qt offers no way to ask an input method
    // for one, so there is nothing to give up; the handler still announces itself.
    handle("ServerIpEditExit", [] {});
}

void TMarletMainForm::ServerFileButtonClick(QObject *sender)
{
    handle("ServerFileButtonClick", [this, sender] {
        const QStringList paths = OpenDialog(this);
        if (paths.isEmpty() || paths.first().isEmpty())
            return;
        const bool server = sender == ServerFileButton;
        QLineEdit *box = server ? ServerMsgEdit : ClientMsgEdit;
        if (paths.size() == 1) {
            box->setText(paths.first());
        } else if (server) {
            Server->ServerQueuePaths(paths);
        } else {
            Client->ClientQueuePaths(paths);
        }
        box->setFocus(Qt::OtherFocusReason);
    });
}

void TMarletMainForm::ServerFolderButtonClick(QObject *sender)
{
    handle("ServerFolderButtonClick", [this, sender] {
        const QString path = OpenFolderDialog(this);
        if (path.isEmpty())
            return;
        if (sender == Server->ServerFolderButton)
            Server->ServerQueuePaths({path});
        else
            Client->ClientQueuePaths({path});
    });
}

void TMarletMainForm::CloseButton1Click()
{
    handle("CloseButton1Click", [this] { close(); });
}

void TMarletMainForm::RaiseMainWindow()
{
    handle("RaiseMainWindow", [this] {
        if (!windowHandle())
            return;
        // The keyboard stays where the user is typing: a line typed into another program must never land
        // here, nor an F1 or Enter meant for it. So the window is shown and raised, never activated.
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        if ((windowState() & Qt::WindowMinimized) && !WindowRestore::restoreWithoutActivating(this))
            setWindowState(windowState() & ~Qt::WindowMinimized);
        if (!isVisible())
            show();
        // In front of other windows, but never kept on top of them.
        raise();
        setAttribute(Qt::WA_ShowWithoutActivating, false);
        // A window manager may keep a window that isn't active behind the others: it is marked as
        // wanting attention instead, until the user comes to it.
        if (!isActiveWindow())
            QApplication::alert(this);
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
