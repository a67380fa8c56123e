#include "app/ServerPage.h"

#include "app/DataGrid.h"
#include "app/FileDrop.h"
#include "app/ImageButton.h"
#include "app/LogView.h"
#include "app/MemoryData.h"
#include "app/PageParts.h"
#include "app/ServerAccess.h"
#include "app/StatusLamp.h"
#include "protocol/LogText.h"
#include "session/PortText.h"
#include "session/StatusText.h"
#include "protocol/ProtocolError.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"
#include "session/ChatLine.h"
#include "session/ServerSession.h"
#include "tls/TlsIdentity.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <memory>

namespace tolvane {

using namespace PageParts;

ServerPage::ServerPage(const QList<QPixmap> &rotateImages, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Server"));
    MemoryData = new tolvane::MemoryData(this);
    MemoryData->setObjectName(QStringLiteral("MemoryData"));
    MemoryData->setHeaderData(0, Qt::Horizontal, QStringLiteral("연결 IP"));
    ServerRotateTimer = timer(this, "ServerRotateTimer");
    createControls(rotateImages);
    TcpServer = new tolvane::TcpServer(this);
    m_session = std::make_unique<ServerSession>(*TcpServer);
    m_session->setAnnounceReport([this](const QString &line) { ServerStatusMemo->appendLine(line); });
    Access = new ServerAccess(*TcpServer, this);
    wireServer();
}

ServerPage::~ServerPage()
{
    // Nothing the server still reports may reach a page that is going away.
    TcpServer->disconnect(this);
    m_session->stop();
}

void ServerPage::createControls(const QList<QPixmap> &rotateImages)
{
    QWidget *page = this;
    JvLabel1 = place(new QLabel(QStringLiteral("IP"), page), "JvLabel1", 16, 16);
    ServerIpEdit = place(editableBox(page), "ServerIpEdit", 32, 16, 125, 22);
    JvLabel2 = place(new QLabel(QStringLiteral("Port"), page), "JvLabel2", 176, 16);
    ServerPortEdit = place(portBox(page), "ServerPortEdit", 200, 16, 125, 22);
    ServerConnectButton = place(button(page, connectCaption(false)), "ServerConnectButton", 336, 16, 75, 25);
    ServerConnectLED = place(new StatusLamp(page), "ServerConnectLED", 416, 16, StatusLamp::Size, StatusLamp::Size);
    CloseButton1 = place(button(page, QStringLiteral("종료")), "CloseButton1", 440, 16, 75, 25);
    ServerRotate = place(rotateButton(page, rotateImages), "ServerRotate", 782, 5, 24, 24);
    AllCheckBox = place(new QCheckBox(QStringLiteral("전체에게 전달"), page), "AllCheckBox", 640, 30, 96, 17);
    AllCheckBox->setChecked(true);
    ServerTlsCheckBox =
        place(new QCheckBox(QStringLiteral("암호화 (TLS)"), page), "ServerTlsCheckBox", 524, 20, 100, 17);
    ServerAnnounceCheckBox = place(new QCheckBox(QStringLiteral("네트워크에 알리기"), page),
                                   "ServerAnnounceCheckBox", 640, 12, 130, 17);
    ServerAnnounceCheckBox->setChecked(true);
    ServerAnnounceCheckBox->setToolTip(QStringLiteral("이 서버를 로컬 네트워크에 알립니다 (DNS-SD)"));
    ServerMsgMemo = place(memo(page), "ServerMsgMemo", 16, 48, 617, 321);
    DBGrid1 = place(new DataGrid(page), "DBGrid1", 640, 48, 153, 161);
    DBGrid1->setData(MemoryData);
    DBGrid1->setColumnWidth(0, 115);
    DBGrid1->setToolTip(QStringLiteral("더블클릭: 연결 끊기"));
    ServerStatusMemo = place(memo(page), "ServerStatusMemo", 640, 216, 153, 153);
    ServerStatusMemo->setFitToWidth(true);
    nameByLabel(JvLabel1, ServerIpEdit);
    nameByLabel(JvLabel2, ServerPortEdit);
    ServerConnectLED->setAccessibleDescription(QStringLiteral("서버 상태"));
    ServerRotate->setAccessibleName(QStringLiteral("동작 표시"));
    ServerRotate->setAccessibleDescription(QStringLiteral("서버가 동작하는 동안 도는 그림"));
    ServerMsgMemo->setAccessibleName(QStringLiteral("메시지 기록"));
    ServerStatusMemo->setAccessibleName(QStringLiteral("상태 기록"));
    DBGrid1->setAccessibleName(QStringLiteral("연결 IP"));
    ServerIdEdit = place(lineBox(page, QStringLiteral("서버")), "ServerIdEdit", 16, 376, 125, 22);
    ServerMsgEdit = place(lineBox(page), "ServerMsgEdit", 145, 376, 465, 22);
    ServerIdEdit->setAccessibleName(QStringLiteral("이름"));
    ServerMsgEdit->setAccessibleName(QStringLiteral("메시지"));
    ServerFileButton = place(pickerButton(page), "ServerFileButton", 610, 376, 23, 22);
    ServerEnterButton = place(button(page, QStringLiteral("엔터")), "ServerEnterButton", 640, 376, 50, 25);
    ServerFileDownButton = place(button(page, QStringLiteral("보내기")), "ServerFileDownButton", 703, 376, 45, 25);
    ServerFileDownButton->setToolTip(QStringLiteral("파일 보내기"));
    new FileDrop(ServerMsgEdit, [this] { ServerStatusMemo->appendLine(FileDrop::oneFileOnly()); });

    chainTabOrder({ServerIpEdit, ServerPortEdit, ServerConnectButton, ServerMsgMemo, DBGrid1, ServerStatusMemo,
                   ServerIdEdit, ServerMsgEdit, ServerEnterButton, ServerFileDownButton, AllCheckBox, CloseButton1});

    connect(ServerConnectButton, &QPushButton::clicked, this, &ServerPage::ServerConnectButtonClick);
    connect(AllCheckBox, &QCheckBox::clicked, this, &ServerPage::AllCheckBoxClick);
    connect(DBGrid1, &DataGrid::doubleClickedAnywhere, this, &ServerPage::DBGrid1DblClick);
    DBGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(DBGrid1, &QWidget::customContextMenuRequested, this, &ServerPage::DBGrid1ContextMenu);
    connect(ServerEnterButton, &QPushButton::clicked, this, &ServerPage::ServerEnterButtonClick);
    connect(ServerFileDownButton, &QPushButton::clicked, this, &ServerPage::ServerFileDownButtonClick);
    connect(ServerRotateTimer, &QTimer::timeout, this, &ServerPage::ServerRotateTimerTimer);
}

void ServerPage::wireServer()
{
    TcpServer->setRelayToAll(AllCheckBox->isChecked());
    connect(AllCheckBox, &QCheckBox::toggled, this, [this](bool all) { TcpServer->setRelayToAll(all); });
    // A running server is announced or withdrawn at once; a stopped one takes the box at its next start.
    connect(ServerAnnounceCheckBox, &QCheckBox::toggled, this, [this](bool on) {
        if (TcpServer->isActive())
            m_session->setAnnouncing(on, ServerIdEdit->text());
    });
    // The server logs a line per chat line it relays, thousands a second under load: straight from its
    // threads into the memo's store, no queued call per line. So whatever else the server reports comes
    // after the lines it logged before it.
    connect(
        TcpServer, &TcpServer::messageLogged, TcpServer,
        [add = ServerMsgMemo->adder()](const QString &line) { add(line); }, Qt::DirectConnection);
    TcpServer->setLineSink(ServerMsgMemo->wireAdder());
    connect(TcpServer, &TcpServer::connectionOpened, this, &ServerPage::TcpServerConnect);
    connect(TcpServer, &TcpServer::connectionClosed, this, &ServerPage::TcpServerDisconnect);
    connect(TcpServer, &TcpServer::connectionRefused, this, [this](const QString &peer, const QString &reason) {
        ServerStatusMemo->appendLine(statustext::peerRefused(peer, reason));
    });
    connect(TcpServer, &TcpServer::peerProtocol, this, [this](const QString &peer, bool extension) {
        ServerStatusMemo->appendLine(statustext::peerProtocol(peer, extension));
    });
    connect(TcpServer, &TcpServer::transferEnded, this,
            [this](const QString &peer, bool incoming, qint64 bytes, qint64 elapsedMs, bool complete) {
                ServerStatusMemo->appendLine(
                    statustext::peerTransferEnded(peer, incoming, bytes, elapsedMs, complete));
            });
    connect(TcpServer, &TcpServer::chatFinished, this, &ServerPage::chatFinished);
    connect(TcpServer, &TcpServer::pushFinished, this, [this](const QString &error) {
        // An empty error also when a stop ended the push: the server has logged that itself.
        if (!error.isEmpty())
            ErrorReport::show(this, error);
    });
}

void ServerPage::ServerConnectButtonClick()
{
    handle("ServerConnectButtonClick", [this] {
        ServerConnect(!TcpServer->isActive());
        ServerMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

void ServerPage::ServerConnect(bool start)
{
    handle("ServerConnect", [this, start] {
        if (start) {
            m_ownRowId.reset();
            try {
                MemoryData->open();
                m_ownRowId = MemoryData->rowId(MemoryData->append(ServerIpEdit->currentText()));
                const std::optional<quint16> port = tolvane::parsePort(ServerPortEdit->currentText());
                if (!port)
                    throw ProtocolError("Invalid port: " + ServerPortEdit->currentText().toStdString());
                TcpServer->setDownPath(m_downPath);
                std::optional<tls::TlsIdentity> identity;
                if (ServerTlsCheckBox->isChecked())
                    identity = tls::TlsIdentity::loadOrCreate(tls::dataFolder());
                m_session->setAnnouncing(ServerAnnounceCheckBox->isChecked(), ServerIdEdit->text());
                m_session->start(*port, identity);
                ServerConnectButton->setText(connectCaption(true));
                ServerStatusMemo->appendLine(statustext::connected());
                if (m_session->isEncrypted())
                    ServerStatusMemo->appendLine(tls::fingerprintLine(m_session->fingerprint()));
                Q_EMIT started();
            } catch (const std::exception &) {
                // A failed start leaves no row of its own behind, so the next start shows exactly one.
                if (const int own = ownRow(); own > 0) {
                    MemoryData->setCurrentRow(own);
                    MemoryData->deleteCurrent();
                }
                m_ownRowId.reset();
                ServerStatusMemo->appendLine(statustext::connectError());
            }
        } else {
            try {
                MemoryData->close();
                m_ownRowId.reset();
                // Shuts every connection down and returns when each thread has ended; none waits for us.
                m_session->stop();
                ServerConnectButton->setText(connectCaption(false));
                ServerStatusMemo->appendLine(statustext::disconnected());
            } catch (const std::exception &) {
                ServerStatusMemo->appendLine(statustext::disconnectError());
            }
        }
        updateServerState();
    });
}

void ServerPage::DBGrid1ContextMenu(const QPoint &at)
{
    handle("DBGrid1ContextMenu", [this, at] {
        const QModelIndex index = DBGrid1->indexAt(at);
        const int row = index.isValid() ? index.row() + 1 : 0;
        const bool peerRow = MemoryData->isOpen() && row > 0 && row != ownRow();
        const QString address = peerRow ? MemoryData->ipAddr(row) : QString();
        QMenu menu(this);
        QAction *block = menu.addAction(QStringLiteral("이 주소 차단"));
        block->setEnabled(peerRow);
        QAction *limits = menu.addAction(QStringLiteral("접속 제한..."));
        QAction *chosen = menu.exec(DBGrid1->viewport()->mapToGlobal(at));
        if (chosen == block)
            ServerBlockAddress(address);
        else if (chosen == limits)
            Access->showDialog(this);
    });
}

void ServerPage::ServerBlockAddress(const QString &address)
{
    handle("ServerBlockAddress", [this, &address] {
        Access->block(address);
        ServerStatusMemo->appendLine(statustext::peerBlocked(address));
    });
}

void ServerPage::updateServerState()
{
    ServerConnectLED->setActive(TcpServer->isActive());
    if (TcpServer->isActive())
        ServerRotateTimer->start();
    else
        ServerRotateTimer->stop();
}

bool ServerPage::isServerActive() const
{
    return TcpServer->isActive();
}

int ServerPage::ownRow() const
{
    return m_ownRowId && MemoryData->isOpen() ? MemoryData->rowOfId(*m_ownRowId) : 0;
}

void ServerPage::TcpServerConnect(const QString &peerAddress)
{
    handle("TcpServerConnect", [this, &peerAddress] {
        try {
            MemoryData->append(peerAddress);
        } catch (const std::exception &) {
            // The table is closed: the server is stopping.
        }
        ServerStatusMemo->appendLine(statustext::peerJoined(peerAddress));
    });
}

void ServerPage::TcpServerDisconnect(const QString &peerAddress)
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
        ServerStatusMemo->appendLine(statustext::peerLeft(peerAddress));
    });
}

void ServerPage::DBGrid1DblClick()
{
    handle("DBGrid1DblClick", [this] {
        // The server's own row can't be dropped.
        if (!MemoryData->isOpen() || MemoryData->currentRow() < 1 || MemoryData->currentRow() == ownRow())
            return;
        TcpServer->dropPeers(MemoryData->currentIpAddr());
    });
}

std::optional<QString> ServerPage::operatorTargets() const
{
    if (AllCheckBox->isChecked())
        return std::nullopt;
    // No current row: an address no peer has.
    if (!MemoryData->isOpen() || MemoryData->currentRow() < 1)
        return QString();
    return MemoryData->currentIpAddr();
}

void ServerPage::ServerEnterButtonClick()
{
    handle("ServerEnterButtonClick", [this] {
        const QString line =
            wire::chatLine(ServerIpEdit->currentText() + ServerIdEdit->text(), ServerMsgEdit->text());
        // Not a line a peer could take: nothing is sent or logged, and the box keeps the text.
        checkChatLine(line);
        ServerMsgMemo->appendLine(line);
        m_pendingChats << ServerMsgEdit->text();
        TcpServer->sendChat(line, operatorTargets());
    });
}

void ServerPage::chatFinished(const QString &error)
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

void ServerPage::ServerFileDownButtonClick()
{
    handle("ServerFileDownButtonClick", [this] {
        const QString path = ServerMsgEdit->text();
        if (QFileInfo(path).isFile() && TcpServer->isActive()) {
            ServerSession::Push push = m_session->preparePush(path);
            ServerMsgMemo->appendLine(logtext::fileName(push.name));
            ServerMsgMemo->appendLine(logtext::fileSize(push.size));
            // Written by the server's own thread; the end and any error come back through pushFinished.
            m_session->push(std::move(push), operatorTargets());
        }
        ServerMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

void ServerPage::ServerRotateTimerTimer()
{
    handle("ServerRotateTimerTimer", [this] { ServerRotate->stepImage(); });
}

void ServerPage::AllCheckBoxClick()
{
    handle("AllCheckBoxClick", [this] { ServerMsgEdit->setFocus(Qt::OtherFocusReason); });
}

} // namespace tolvane
