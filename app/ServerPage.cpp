#include "app/ServerPage.h"

#include "app/BoxAccessible.h"
#include "app/DataGrid.h"
#include "app/FileDrop.h"
#include "app/ImageButton.h"
#include "app/LogView.h"
#include "app/MemoryData.h"
#include "app/PageParts.h"
#include "app/PercentBar.h"
#include "app/QueuePanel.h"
#include "app/RawTools.h"
#include "app/SenderPrompt.h"
#include "app/ServerAccess.h"
#include "app/Settings.h"
#include "app/StatusLamp.h"
#include "app/TransferQueue.h"
#include "client/TcpClient.h"
#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/TextFormat.h"
#include "protocol/WireText.h"
#include "raw/RateMeter.h"
#include "server/TcpServer.h"
#include "session/ChatLine.h"
#include "session/PortText.h"
#include "session/ServerSession.h"
#include "session/StatusText.h"
#include "tls/TlsIdentity.h"
#include <QTableView>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <memory>
#include <utility>

namespace tolvane {

using namespace PageParts;

namespace {

// The message log's place on the page; the queue takes its lower part while it holds any.
constexpr QRect LogArea(16, 48, 617, 321);

// The sender policies in the order of the box, with the words the settings keep them by.
constexpr TcpServer::SenderPolicy Policies[] = {TcpServer::SenderPolicy::Any, TcpServer::SenderPolicy::Known,
                                                TcpServer::SenderPolicy::Ask};
const char *const PolicyWords[] = {"any", "known", "ask"};

} // namespace

struct ServerPage::PeerCounts
{
    traffic::Counts counts;
    raw::RateMeter rate;
};

QStringList ServerPage::trafficColumns()
{
    return {QStringLiteral("받은 바이트"), QStringLiteral("보낸 바이트"), QStringLiteral("받은 메시지"),
            QStringLiteral("보낸 메시지"), QStringLiteral("속도")};
}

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
    RawTools::Hooks hooks;
    hooks.send = [this](const QByteArray &bytes) { sendRaw(bytes); };
    hooks.answer = [server = TcpServer](quint64 stream, const QByteArray &bytes) {
        return server->sendBytesTo(stream, bytes, traffic::Origin::Rule);
    };
    hooks.status = [this](const QString &line) { ServerStatusMemo->appendLine(line); };
    m_raw = std::make_unique<RawTools>(this, QStringLiteral("server"), ServerMsgMemo, std::move(hooks));
    Raw = m_raw.get();
    place(Raw->RawCheckBox, "ServerRawCheckBox", 524, 30, 100, 17);
    connect(Raw, &RawTools::rawChanged, this, [this] { placeQueue(); });
    TcpServer->setTrafficSink(Raw->sink());
    TrafficTimer = new QTimer(this);
    TrafficTimer->setObjectName(QStringLiteral("TrafficTimer"));
    TrafficTimer->setInterval(1000);
    connect(TrafficTimer, &QTimer::timeout, this, &ServerPage::TrafficTimerTimer);
    MemoryData->setExtraColumns(
        QStringList{QStringLiteral("키")} + trafficColumns(), [this](quint64 rowId, int column) {
            if (column == KeyColumn) {
                const auto key = m_rowKeys.find(rowId);
                return key == m_rowKeys.end() || key->second.fingerprint.isEmpty() ? QString()
                       : key->second.known                                         ? keyKnownText()
                                                                                   : keyUnknownText();
            }
            const auto it = m_rowTraffic.find(rowId);
            return it == m_rowTraffic.end() ? QString() : it->second.value(column - KeyColumn - 1);
        });
    DBGrid1->setColumnWidth(KeyColumn, 60);
    for (int column = KeyColumn + 1; column <= KeyColumn + int(trafficColumns().size()); ++column)
        DBGrid1->setColumnWidth(column, column == KeyColumn + int(trafficColumns().size()) ? 120 : 80);
    Prompt = new SenderPrompt(
        [this](quint64 question, const QString &fingerprint, SenderPrompt::Answer answer) {
            using A = TcpServer::SenderAnswer;
            TcpServer->answerSender(question, answer == SenderPrompt::Answer::Take     ? A::Take
                                              : answer == SenderPrompt::Answer::Refuse ? A::Refuse
                                                                                       : A::AlwaysTake);
            // The server remembers the key; the rows of its peers know it from now on.
            if (answer == SenderPrompt::Answer::AlwaysTake) {
                for (auto &[row, key] : m_rowKeys)
                    if (key.fingerprint == fingerprint)
                        key.known = true;
                MemoryData->extraChanged();
            }
        },
        this);
    wireServer();
    placeQueue();
}

ServerPage::~ServerPage()
{
    // Nothing the server still reports may reach a page that is going away.
    TcpServer->disconnect(this);
    m_raw->releaseWaits();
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
    ServerConnectLED =
        place(new StatusLamp(page), "ServerConnectLED", 416, 16, StatusLamp::Size, StatusLamp::Size);
    CloseButton1 = place(button(page, QStringLiteral("종료")), "CloseButton1", 440, 16, 75, 25);
    ServerRotate = place(rotateButton(page, rotateImages), "ServerRotate", 782, 5, 24, 24);
    AllCheckBox = place(new QCheckBox(QStringLiteral("전체에게 전달"), page), "AllCheckBox", 640, 30, 96, 17);
    AllCheckBox->setChecked(true);
    ServerTlsCheckBox =
        place(new QCheckBox(QStringLiteral("암호화 (TLS)"), page), "ServerTlsCheckBox", 524, 12, 100, 17);
    ServerAnnounceCheckBox = place(new QCheckBox(QStringLiteral("네트워크에 알리기"), page),
                                   "ServerAnnounceCheckBox", 640, 12, 130, 17);
    ServerAnnounceCheckBox->setChecked(true);
    ServerAnnounceCheckBox->setToolTip(QStringLiteral("이 서버를 로컬 네트워크에 알립니다 (DNS-SD)"));
    ServerMsgMemo = place(memo(page), "ServerMsgMemo", 16, 48, 617, 321);
    DBGrid1 = place(new DataGrid(page), "DBGrid1", 640, 48, 153, 161);
    DBGrid1->setData(MemoryData);
    DBGrid1->setColumnWidth(0, 115);
    DBGrid1->setToolTip(QStringLiteral("더블클릭: 연결 끊기"));
    SenderPolicyBox = place(new ChoiceBox(page), "SenderPolicyBox", 640, 215, 153, 22);
    SenderPolicyBox->addItems({QStringLiteral("누구에게서나 받기"), QStringLiteral("아는 키만 받기"),
                               QStringLiteral("물어보고 받기")});
    SenderPolicyBox->setAccessibleName(QStringLiteral("보내는 사람"));
    SenderPolicyBox->setToolTip(QStringLiteral(
        "두 Tolvane 사이에서 키를 모르는 보내는 사람의 업로드와 요청을 받을지, 거절할지, 물어볼지"));
    ServerStatusMemo = place(memo(page), "ServerStatusMemo", 640, 241, 153, 128);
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
    ServerMsgEdit = place(lineBox(page), "ServerMsgEdit", 145, 376, 442, 22);
    ServerIdEdit->setAccessibleName(QStringLiteral("이름"));
    ServerMsgEdit->setAccessibleName(QStringLiteral("메시지"));
    ServerFolderButton = place(folderPickerButton(page), "ServerFolderButton", 587, 376, 23, 22);
    ServerFileButton = place(pickerButton(page), "ServerFileButton", 610, 376, 23, 22);
    ServerEnterButton = place(button(page, QStringLiteral("엔터")), "ServerEnterButton", 640, 376, 50, 25);
    ServerFileDownButton =
        place(button(page, QStringLiteral("보내기")), "ServerFileDownButton", 703, 376, 45, 25);
    ServerFileDownButton->setToolTip(QStringLiteral("파일 보내기"));
    Queue = new TransferQueue(this);
    Queue->setObjectName(QStringLiteral("ServerQueue"));
    QueueView = new QueuePanel(Queue, true, page);
    QueueView->setObjectName(QStringLiteral("ServerQueuePanel"));
    for (QWidget *target : {static_cast<QWidget *>(ServerMsgEdit), static_cast<QWidget *>(QueueView->Table)})
        new FileDrop(target, ServerMsgEdit, [this](const QStringList &paths) { ServerQueuePaths(paths); });

    // The controls that came later follow those of old, which keep their order.
    chainTabOrder({ServerIpEdit, ServerPortEdit, ServerConnectButton, ServerMsgMemo, DBGrid1,
                   ServerStatusMemo, ServerIdEdit, ServerMsgEdit, ServerEnterButton, ServerFileDownButton,
                   AllCheckBox, QueueView->Table, QueueView->CancelButton, QueueView->CancelAllButton,
                   QueueView->ClearButton, SenderPolicyBox, CloseButton1});
    connect(QueueView, &QueuePanel::emptyChanged, this, [this] { placeQueue(); });
    connect(QueueView, &QueuePanel::cancelRequested, this, &ServerPage::ServerQueueCancel);
    connect(QueueView, &QueuePanel::cancelAllRequested, this, &ServerPage::ServerQueueCancelAll);
    connect(QueueView, &QueuePanel::totalsChanged, this, &ServerPage::showBar);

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
    connect(TcpServer, &TcpServer::connectionRefused, this,
            [this](const QString &peer, const QString &reason) {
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
        if (const auto running = Queue->running())
            Queue->setState(
                *running, error.isEmpty() ? TransferQueue::State::Done : TransferQueue::State::Failed, error);
        m_pushTargets.reset();
        // An empty error also when a stop ended the push: the server has logged that itself. A push the
        // operator cancelled is no error either.
        if (!error.isEmpty() && !std::exchange(m_pushCancelled, false))
            ErrorReport::show(this, error);
        m_pushCancelled = false;
        startNextPush();
    });
    connect(TcpServer, &TcpServer::senderIdentified, this, &ServerPage::senderIdentified);
    connect(TcpServer, &TcpServer::senderAsked, this,
            [this](quint64 question, const QString &peer, const QString &fingerprint) {
                Prompt->ask(question, peer, fingerprint);
            });
    connect(TcpServer, &TcpServer::senderQuestionEnded, Prompt, &SenderPrompt::end);
    connect(TcpServer, &TcpServer::itemStarted, this,
            [this](const QString &peer, const QString &path, qint64 size) {
                handle("TcpServerItemStarted", [&] {
                    const auto running = Queue->running();
                    const TransferQueue::Item *push = running ? Queue->find(*running) : nullptr;
                    TransferQueue::Item entry;
                    entry.kind = TransferQueue::Kind::Entry;
                    entry.incoming = !(push && push->job == TransferQueue::Job::PushFolder);
                    entry.name = QStringLiteral("%1 (%2)").arg(
                        entry.incoming ? path : push->name + QLatin1Char('/') + path, peer);
                    entry.path = path;
                    entry.size = size;
                    entry.parent = entry.incoming ? 0 : *running;
                    entry.state =
                        entry.incoming ? TransferQueue::State::Receiving : TransferQueue::State::Sending;
                    m_entries[{peer, path}] = Queue->add(entry);
                });
            });
    connect(TcpServer, &TcpServer::itemEnded, this,
            [this](const QString &peer, const QString &path, qint64, extension::ItemOutcome outcome,
                   const QString &reason) {
                handle("TcpServerItemEnded", [&] {
                    const auto it = m_entries.find({peer, path});
                    if (it == m_entries.end())
                        return;
                    using O = extension::ItemOutcome;
                    Queue->setState(it->second,
                                    outcome == O::Done      ? TransferQueue::State::Done
                                    : outcome == O::Skipped ? TransferQueue::State::Skipped
                                                            : TransferQueue::State::Failed,
                                    reason);
                    m_entries.erase(it);
                });
            });
    connect(TcpServer, &TcpServer::hashProgress, this,
            [this](const QString &peer, qint64 done, qint64 total) {
                handle("TcpServerHashProgress", [&] {
                    if (total <= 0)
                        return;
                    // The peer's entry under way, else the push under way.
                    std::optional<quint64> id;
                    for (const auto &[key, entry] : m_entries)
                        if (key.first == peer)
                            id = entry;
                    if (!id)
                        id = Queue->running();
                    if (!id)
                        return;
                    const TransferQueue::Item *item = Queue->find(*id);
                    Queue->setPercent(*id, tolvane::TcpClient::progressPosition(done, total, 0));
                    if (done < total)
                        Queue->setState(*id, TransferQueue::State::Checking);
                    else if (item->state == TransferQueue::State::Checking)
                        Queue->setState(*id, item->incoming ? TransferQueue::State::Receiving
                                                            : TransferQueue::State::Sending);
                });
            });
    connect(SenderPolicyBox, &QComboBox::activated, this, &ServerPage::SenderPolicyBoxChange);
    if (const std::optional<QString> word = Settings().text(QStringLiteral("server/senders")))
        for (int i = 0; i < 3; ++i)
            if (*word == QLatin1String(PolicyWords[i]))
                SenderPolicyBox->setCurrentIndex(i);
    TcpServer->setSenderPolicy(Policies[SenderPolicyBox->currentIndex()]);
}

void ServerPage::SenderPolicyBoxChange(int index)
{
    handle("SenderPolicyBoxChange", [this, index] {
        if (index < 0 || index > 2)
            return;
        TcpServer->setSenderPolicy(Policies[index]);
        Settings().setText(QStringLiteral("server/senders"), QLatin1String(PolicyWords[index]));
    });
}

void ServerPage::senderIdentified(const QString &peer, const QString &fingerprint, bool known)
{
    handle("TcpServerSenderIdentified", [&] {
        if (!MemoryData->isOpen())
            return;
        // The first row of that address that has not been told its key: rows come in the order their
        // peers came.
        const QString stored = tolvane::MemoryData::fitted(peer);
        const int own = ownRow();
        for (int row = 1; row <= MemoryData->recordCount(); ++row) {
            if (row == own || MemoryData->ipAddr(row) != stored || m_rowKeys.count(MemoryData->rowId(row)))
                continue;
            m_rowKeys[MemoryData->rowId(row)] = {fingerprint.isEmpty() ? QStringLiteral("-") : fingerprint,
                                                 known};
            break;
        }
        MemoryData->extraChanged();
    });
}

void ServerPage::ServerConnectButtonClick()
{
    handle("ServerConnectButtonClick", [this] {
        // The server's real state decides, not the caption, so a click after a failed start tries
        // to start again.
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
                TcpServer->setRaw(Raw->isRaw());
                Raw->begin();
                m_session->start(*port, identity);
                ServerConnectButton->setText(connectCaption(true));
                ServerStatusMemo->appendLine(statustext::connected());
                if (m_session->isEncrypted())
                    ServerStatusMemo->appendLine(tls::fingerprintLine(m_session->fingerprint()));
                Q_EMIT started();
                startNextPush();
            } catch (const std::exception &) {
                // A failed start leaves no row of its own behind, so the next start shows exactly one.
                if (const int own = ownRow(); own > 0) {
                    MemoryData->setCurrentRow(own);
                    MemoryData->deleteCurrent();
                }
                m_ownRowId.reset();
                Raw->end();
                ServerStatusMemo->appendLine(statustext::connectError());
            }
        } else {
            try {
                MemoryData->close();
                m_ownRowId.reset();
                // Shuts every connection down and returns when each thread has ended; none waits for us.
                Raw->releaseWaits();
                m_session->stop();
                Raw->end();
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
        // The view counts rows from 0 and the table from 1, so the top row gives 1. Empty space
        // below the rows gives 0, which leaves the block action disabled.
        const int row = index.isValid() ? index.row() + 1 : 0;
        const bool peerRow = MemoryData->isOpen() && row > 0 && row != ownRow();
        // Read before the menu opens: exec runs an event loop, and a peer may leave meanwhile and
        // shift the rows. The address chosen stays the one that was clicked.
        const QString address = peerRow ? MemoryData->ipAddr(row) : QString();
        QMenu menu(this);
        QAction *block = menu.addAction(QStringLiteral("이 주소 차단"));
        block->setEnabled(peerRow);
        QAction *limits = menu.addAction(QStringLiteral("접속 제한..."));
        // Null when the menu is dismissed, which matches neither action.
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
    Raw->RawCheckBox->setEnabled(!TcpServer->isActive());
    if (TcpServer->isActive()) {
        ServerRotateTimer->start();
        TrafficTimer->start();
    } else {
        ServerRotateTimer->stop();
        TrafficTimer->stop();
        m_peerCounts.clear();
        m_rowTraffic.clear();
        m_rowKeys.clear();
        // Nothing under way goes on without the server; what waits goes at its next start.
        Queue->failUnderWay(QStringLiteral("서버를 멈췄습니다"));
        m_entries.clear();
        m_pushTargets.reset();
    }
}

bool ServerPage::isServerActive() const
{
    return TcpServer->isActive();
}

// Gives 0 when there is no id, the table is closed or the row has gone. Real rows start at 1, so
// callers can compare a row with the result without testing for 0.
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
                m_rowKeys.erase(MemoryData->rowId(row));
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
        // Works by address, so other connections from the same address are dropped too. The rows
        // go later, through TcpServerDisconnect.
        TcpServer->dropPeers(MemoryData->currentIpAddr());
    });
}

// Tells sendChat and pushFile whom to reach: nullopt for everyone, otherwise the one address. It
// is read at the click, so selecting another row later does not redirect what was already handed
// over.
std::optional<QString> ServerPage::operatorTargets() const
{
    if (AllCheckBox->isChecked())
        return std::nullopt;
    // No current row: an address no peer has.
    if (!MemoryData->isOpen() || MemoryData->currentRow() < 1)
        return QString();
    return MemoryData->currentIpAddr();
}

bool ServerPage::rawNow() const
{
    return TcpServer->isActive() ? TcpServer->isRaw() : Raw->isRaw();
}

void ServerPage::sendRaw(const QByteArray &bytes)
{
    if (!TcpServer->isActive() || !TcpServer->isRaw())
        return;
    const std::optional<QString> targets = operatorTargets();
    for (const tolvane::TcpServer::PeerTraffic &peer : TcpServer->peerTraffic())
        if (!targets || peer.address == *targets)
            TcpServer->sendBytesTo(peer.stream, bytes, traffic::Origin::Typed);
}

void ServerPage::TrafficTimerTimer()
{
    handle("TrafficTimerTimer", [this] {
        if (!MemoryData->isOpen())
            return;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The peers of one address fill that address's rows in the order they came.
        std::map<QString, std::vector<quint64>> streamsOf;
        std::map<quint64, std::unique_ptr<PeerCounts>> counts;
        for (const tolvane::TcpServer::PeerTraffic &peer : TcpServer->peerTraffic()) {
            auto it = m_peerCounts.find(peer.stream);
            std::unique_ptr<PeerCounts> c =
                it != m_peerCounts.end() ? std::move(it->second) : std::make_unique<PeerCounts>();
            c->counts = peer.counts;
            c->rate.sample(now, peer.counts);
            counts[peer.stream] = std::move(c);
            streamsOf[tolvane::MemoryData::fitted(peer.address)].push_back(peer.stream);
        }
        m_peerCounts = std::move(counts);
        for (auto &[address, streams] : streamsOf)
            std::sort(streams.begin(), streams.end());
        m_rowTraffic.clear();
        const int own = ownRow();
        std::map<QString, size_t> taken;
        for (int row = 1; row <= MemoryData->recordCount(); ++row) {
            if (row == own)
                continue;
            const QString address = MemoryData->ipAddr(row);
            const auto streams = streamsOf.find(address);
            size_t &next = taken[address];
            if (streams == streamsOf.end() || next >= streams->second.size())
                continue;
            const PeerCounts &c = *m_peerCounts.at(streams->second[next++]);
            const QLocale locale;
            m_rowTraffic[MemoryData->rowId(row)] = {
                locale.toString(c.counts.bytesIn), locale.toString(c.counts.bytesOut),
                locale.toString(c.counts.messagesIn), locale.toString(c.counts.messagesOut),
                QStringLiteral("↓%1 ↑%2").arg(raw::rateText(c.rate.bytesInPerSecond()),
                                              raw::rateText(c.rate.bytesOutPerSecond()))};
        }
        MemoryData->extraChanged();
    });
}

void ServerPage::ServerEnterButtonClick()
{
    handle("ServerEnterButtonClick", [this] {
        if (rawNow()) {
            // Malformed escapes or hex: refused before anything goes, and the box keeps the text.
            const std::optional<QByteArray> bytes = Raw->typedBytes(ServerMsgEdit->text());
            if (!bytes || bytes->isEmpty() || !TcpServer->isActive())
                return;
            m_pendingChats << ServerMsgEdit->text();
            const std::optional<QString> targets = operatorTargets();
            TcpServer->sendBytes(*bytes,
                                 targets ? std::optional<QStringList>(QStringList{*targets}) : std::nullopt,
                                 traffic::Origin::Typed);
            return;
        }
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
    // Taken off before the error is looked at: a failed chat must use up its entry as well, or
    // each later result would be compared with the wrong text.
    const QString sent = m_pendingChats.isEmpty() ? QString() : m_pendingChats.takeFirst();
    // Uses the button handler's name, so an error is reported under the action that caused it. The
    // throw comes before the clearing, so after a failure the text stays for another try.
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
        if (TcpServer->isActive() && TcpServer->isRaw() && QFileInfo(path).isFile()) {
            ServerSession::Push push = m_session->preparePush(path);
            // The file's bytes alone, at once: raw mode has no queue; the traffic view shows them going.
            ServerStatusMemo->appendLine(
                QStringLiteral("파일 보내기: %1 (%2 바이트)").arg(push.name).arg(push.size));
            m_session->push(std::move(push), operatorTargets());
        } else if (TcpServer->isActive() && !TcpServer->isRaw()) {
            ServerQueuePaths({path});
        }
        ServerMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

void ServerPage::ServerQueuePaths(const QStringList &paths)
{
    handle("ServerQueuePaths", [this, &paths] {
        for (const QString &path : paths) {
            const QFileInfo info(path);
            TransferQueue::Item item;
            item.path = info.absoluteFilePath();
            item.name = info.fileName();
            if (info.isDir()) {
                item.kind = TransferQueue::Kind::Folder;
                item.job = TransferQueue::Job::PushFolder;
            } else if (info.isFile()) {
                item.job = TransferQueue::Job::Push;
                item.size = info.size();
            } else {
                continue; // no such file: nothing to push, as ever
            }
            Queue->add(item);
        }
        startNextPush();
    });
}

void ServerPage::startNextPush()
{
    if (!TcpServer->isActive() || TcpServer->isRaw() || Queue->running())
        return;
    while (const std::optional<quint64> next = Queue->nextWaiting()) {
        const TransferQueue::Item item = *Queue->find(*next);
        Queue->setState(*next, TransferQueue::State::Sending);
        const std::optional<QString> targets = operatorTargets();
        try {
            if (item.job == TransferQueue::Job::PushFolder) {
                m_session->pushFolder(item.path, targets);
            } else {
                ServerSession::Push push = m_session->preparePush(item.path);
                ServerMsgMemo->appendLine(logtext::fileName(push.name));
                ServerMsgMemo->appendLine(logtext::fileSize(push.size));
                // Written by the server's own thread; the end and any error come back through pushFinished.
                m_session->push(std::move(push), targets);
            }
        } catch (const std::exception &e) {
            // Refused before anything went (a folder from a plain server, a file too large): said, and
            // the next one goes.
            const QString reason = ErrorReport::messageOf(e);
            Queue->setState(*next, TransferQueue::State::Failed, reason);
            ErrorReport::show(this, reason);
            continue;
        }
        m_pushTargets = targets;
        return;
    }
}

void ServerPage::ServerQueueCancel(quint64 id)
{
    handle("ServerQueueCancel", [this, id] {
        if (Queue->removeWaiting(id))
            return;
        const TransferQueue::Item *item = Queue->find(id);
        if (!item || !TransferQueue::isUnderWay(item->state))
            return;
        // The server stops a transfer only with its peers' connections: the entry's peer, or the push's
        // targets.
        QStringList peers;
        for (const auto &[key, entry] : m_entries)
            if (entry == id)
                peers << key.first;
        if (peers.isEmpty() && item->job != TransferQueue::Job::None) {
            peers = m_pushTargets ? QStringList{*m_pushTargets} : TcpServer->peerAddresses();
            m_pushCancelled = true;
        }
        Queue->setState(id, TransferQueue::State::Failed, QStringLiteral("취소됨"));
        peers.removeDuplicates();
        for (const QString &peer : std::as_const(peers)) {
            ServerStatusMemo->appendLine(QStringLiteral("전송을 멈추려고 %1 연결을 끊습니다.").arg(peer));
            TcpServer->dropPeers(peer);
        }
    });
}

void ServerPage::ServerQueueCancelAll()
{
    handle("ServerQueueCancelAll", [this] {
        Queue->removeAllWaiting();
        if (const auto running = Queue->running())
            ServerQueueCancel(*running);
        QList<quint64> entries;
        for (const auto &[key, entry] : m_entries)
            entries << entry;
        for (quint64 entry : std::as_const(entries))
            ServerQueueCancel(entry);
    });
}

void ServerPage::placeQueue()
{
    // In raw mode the traffic view takes the log's place, with no queue.
    const bool shown = Queue->rowCount() > 0 && !Raw->isRaw();
    QueueView->setVisible(shown);
    const int logHeight = shown ? LogArea.height() - QueuePanel::Height : LogArea.height();
    ServerMsgMemo->setGeometry(LogArea.left(), LogArea.top(), LogArea.width(), logHeight);
    QueueView->move(LogArea.left(), LogArea.top() + logHeight + 4);
}

void ServerPage::showBar(const TransferQueue::Totals &totals)
{
    // The server tells no bytes of a push as it goes: the bar follows a hash under way, else the share
    // of the queue's bytes that is over.
    for (const TransferQueue::Item &item : Queue->items())
        if (item.state == TransferQueue::State::Checking) {
            QueueView->Bar->setPosition(item.percent);
            QueueView->Bar->setDetail(QStringLiteral("확인 중"));
            return;
        }
    QueueView->Bar->setDetail(QString());
    QueueView->Bar->setPosition(
        totals.bytesAll > 0 ? tolvane::TcpClient::progressPosition(totals.bytesDone, totals.bytesAll, 0)
                            : (totals.all > 0 ? int(totals.done * 100 / totals.all) : 0));
}

// One step per 150 ms tick, so a ring of eight images turns once in 1.2 s. updateServerState lets
// the timer run only while the server is active.
void ServerPage::ServerRotateTimerTimer()
{
    handle("ServerRotateTimerTimer", [this] { ServerRotate->stepImage(); });
}

// Only returns the focus to the message box, so the operator can go on typing.
void ServerPage::AllCheckBoxClick()
{
    handle("AllCheckBoxClick", [this] { ServerMsgEdit->setFocus(Qt::OtherFocusReason); });
}

} // namespace tolvane
