/*
 * Runs one client connection from the window and turns the client's signals into log lines,
 * progress and rows of the transfer queue. ClientConnect() dials or hangs up; a dial's outcome
 * comes back as a signal, and updateClientState() then sets the timers and clears up after a
 * connection that is over. Files and folders wait in Queue, from which startNextItem() takes the
 * next once nothing is running. m_connectOutstanding, m_clientConnectedShown and m_closedByUser
 * keep apart a dial under way, a connection the window shows, and an end the user chose.
 */
#include "app/ClientPage.h"

#include "app/FileDrop.h"
#include "app/FoundServers.h"
#include "app/ImageButton.h"
#include "app/LogView.h"
#include "app/PageParts.h"
#include "app/PercentBar.h"
#include "app/QueuePanel.h"
#include "app/RawTools.h"
#include "app/StatusLamp.h"
#include "app/TransferQueue.h"
#include "app/TrustPrompt.h"
#include "client/TcpClient.h"
#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/WireText.h"
#include "raw/RateMeter.h"
#include "session/ChatLine.h"
#include "session/ClientSession.h"
#include "session/PortText.h"
#include "session/ServerFinder.h"
#include "session/StatusText.h"
#include <QTableView>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

namespace tolvane {

using namespace PageParts;

namespace {

// The message log's place on the page, and its height while the queue shows under it.
constexpr QRect LogArea(16, 48, 617, 321);

// The reason put on queue items cut short by the user's own disconnect; closedText() is the one
// for a connection that ended otherwise. updateClientState() picks between them by m_closedByUser.
QString cancelledText()
{
    return QStringLiteral("취소됨");
}

QString closedText()
{
    return QStringLiteral("연결이 끊겼습니다");
}

} // namespace

// The order of the steps matters. The controls come first because RawTools is handed
// ClientMsgMemo, and the client comes before the hooks because the answer hook copies its pointer.
// placeQueue() needs both Queue and Raw, so its first direct call waits until the end.
ClientPage::ClientPage(const QList<QPixmap> &rotateImages, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Client"));
    ClientTimer = timer(this, "ClientTimer");
    createControls(rotateImages);
    TcpClient = new tolvane::TcpClient(this);
    RawTools::Hooks hooks;
    hooks.send = [this](const QByteArray &bytes) {
        if (TcpClient->isConnected())
            TcpClient->sendBytes(bytes, traffic::Origin::Typed);
    };
    // The client is driven from the window's thread: an answer found on its reading thread goes there.
    // Called on the client's reading thread or, for a delayed answer, the scheduler's: the client ends
    // its reading before it goes, and the answers end with the raw tools, before the client.
    hooks.answer = [client = TcpClient, open = m_open](quint64, const QByteArray &bytes) {
        // ClientConnect(false) and the destructor lower this flag, so an answer found after that
        // is turned down here instead of being queued. It is the one thing this hook reads on a
        // foreign thread; the client's own state is looked at later, in the window's thread.
        if (!open->load())
            return false;
        // The client is the context object, so Qt drops the queued call if the client is destroyed
        // first.
        QMetaObject::invokeMethod(
            client,
            [client, bytes] {
                // Asked again because the connection may have ended between queueing and running.
                if (client->isConnected())
                    client->sendBytes(bytes, traffic::Origin::Rule);
            },
            Qt::QueuedConnection);
        // Means that the answer was handed over to the window's thread, not that it has been sent.
        return true;
    };
    hooks.status = [this](const QString &line) { ClientStatusMemo->appendLine(line); };
    m_raw = std::make_unique<RawTools>(this, QStringLiteral("client"), ClientMsgMemo, std::move(hooks));
    Raw = m_raw.get();
    place(Raw->RawCheckBox, "ClientRawCheckBox", 524, 30, 100, 17);
    connect(Raw, &RawTools::rawChanged, ClientFileDownButton,
            [this](bool raw) { ClientFileDownButton->setEnabled(!raw); });
    // The connection above covers later changes; the state the raw tools start with has to be
    // applied by hand.
    ClientFileDownButton->setEnabled(!Raw->isRaw());
    connect(Raw, &RawTools::rawChanged, this, [this] { placeQueue(); });
    TcpClient->setTrafficSink(Raw->sink());
    ClientCountsLabel = place(new QLabel(this), "ClientCountsLabel", 16, 403, 617, 15);
    TrafficTimer = new QTimer(this);
    TrafficTimer->setObjectName(QStringLiteral("TrafficTimer"));
    TrafficTimer->setInterval(1000);
    connect(TrafficTimer, &QTimer::timeout, this, &ClientPage::TrafficTimerTimer);
    // Fills the label before there is any connection. The timer isn't started here:
    // updateClientState() does that once the page is connected.
    TrafficTimerTimer();
    wireClient();
    findServers();
    placeQueue();
}

ClientPage::~ClientPage()
{
    // Nothing the client still reports may reach a page that is going away.
    TcpClient->disconnect(this);
    // Lowered before the waits are released, so that an answer attempted meanwhile is refused by
    // the hook and not queued for a client about to go.
    m_open->store(false);
    m_raw->releaseWaits();
}

// Makes the widgets, the queue and its panel, and connects the buttons. Nothing here may use
// TcpClient or Raw directly, as the constructor creates both afterwards; the slots and lambdas
// connected here use them later, when the user acts.
void ClientPage::createControls(const QList<QPixmap> &rotateImages)
{
    QWidget *page = this;
    JvLabel5 = place(new QLabel(QStringLiteral("IP"), page), "JvLabel5", 16, 16);
    ClientIpEdit = place(editableBox(page), "ClientIpEdit", 32, 16, 125, 22);
    JvLabel4 = place(new QLabel(QStringLiteral("Port"), page), "JvLabel4", 176, 16);
    ClientPortEdit = place(portBox(page), "ClientPortEdit", 200, 16, 125, 22);
    ClientConnectButton = place(button(page, connectCaption(false)), "ClientConnectButton", 336, 16, 75, 25);
    ClientConnectLED =
        place(new StatusLamp(page), "ClientConnectLED", 416, 16, StatusLamp::Size, StatusLamp::Size);
    CloseButton2 = place(button(page, QStringLiteral("종료")), "CloseButton2", 440, 16, 75, 25);
    ClientRotate = place(rotateButton(page, rotateImages), "ClientRotate", 782, 5, 24, 24);
    ClientTlsCheckBox =
        place(new QCheckBox(QStringLiteral("암호화 (TLS)"), page), "ClientTlsCheckBox", 524, 12, 100, 17);
    ClientMsgMemo = place(memo(page), "ClientMsgMemo", 16, 48, 617, 321);
    ClientStatusMemo = place(memo(page), "ClientStatusMemo", 640, 48, 153, 321);
    ClientStatusMemo->setFitToWidth(true);
    nameByLabel(JvLabel5, ClientIpEdit);
    nameByLabel(JvLabel4, ClientPortEdit);
    ClientConnectLED->setAccessibleDescription(QStringLiteral("클라이언트 상태"));
    ClientRotate->setAccessibleName(QStringLiteral("동작 표시"));
    ClientRotate->setAccessibleDescription(QStringLiteral("연결되어 있는 동안 도는 그림"));
    ClientMsgMemo->setAccessibleName(QStringLiteral("메시지 기록"));
    ClientStatusMemo->setAccessibleName(QStringLiteral("상태 기록"));
    ClientIdEdit = place(lineBox(page, QStringLiteral("사용자")), "ClientIdEdit", 16, 376, 125, 22);
    ClientMsgEdit = place(lineBox(page), "ClientMsgEdit", 145, 376, 442, 22);
    ClientIdEdit->setAccessibleName(QStringLiteral("이름"));
    ClientMsgEdit->setAccessibleName(QStringLiteral("메시지"));
    ClientFolderButton = place(folderPickerButton(page), "ClientFolderButton", 587, 376, 23, 22);
    ClientFileButton = place(pickerButton(page), "ClientFileButton", 610, 376, 23, 22);
    ClientEnterButton = place(button(page, QStringLiteral("엔터")), "ClientEnterButton", 640, 376, 50, 25);
    ClientFileUpButton =
        place(button(page, QStringLiteral("보내기")), "ClientFileUpButton", 703, 376, 45, 25);
    ClientFileUpButton->setToolTip(QStringLiteral("파일 보내기"));
    ClientFileDownButton =
        place(button(page, QStringLiteral("받기")), "ClientFileDownButton", 748, 376, 45, 25);
    ClientFileDownButton->setToolTip(QStringLiteral("파일 받기 (서버의 폴더는 이름 끝에 /)"));
    Queue = new TransferQueue(this);
    Queue->setObjectName(QStringLiteral("ClientQueue"));
    QueueView = new QueuePanel(Queue, false, page);
    QueueView->setObjectName(QStringLiteral("ClientQueuePanel"));
    connect(QueueView, &QueuePanel::emptyChanged, this, [this] { placeQueue(); });
    connect(QueueView, &QueuePanel::cancelRequested, this, &ClientPage::ClientQueueCancel);
    connect(QueueView, &QueuePanel::cancelAllRequested, this, &ClientPage::ClientQueueCancelAll);
    // Paths can be dropped on the message box or on the queue's table, and both ways end in
    // ClientQueuePaths(). The casts give the two pointers the common type that the braced list
    // needs.
    for (QWidget *target : {static_cast<QWidget *>(ClientMsgEdit), static_cast<QWidget *>(QueueView->Table)})
        new FileDrop(target, ClientMsgEdit, [this](const QStringList &paths) { ClientQueuePaths(paths); });
    ClientlProgress = place(new PercentBar(page), "ClientlProgress", 642, 403, 150, 15);
    ClientlProgress->setAccessibleName(QStringLiteral("전송 진행"));

    // Follows the way the page is worked through rather than the positions of the controls:
    // CloseButton2 sits in the top row but comes last, after the queue's buttons. Each widget
    // named here has to exist already, so the call stays below their creation.
    chainTabOrder({ClientIpEdit, ClientPortEdit, ClientConnectButton, ClientMsgMemo, ClientStatusMemo,
                   ClientIdEdit, ClientMsgEdit, ClientEnterButton, ClientFileUpButton, ClientFileDownButton,
                   QueueView->Table, QueueView->CancelButton, QueueView->CancelAllButton,
                   QueueView->ClearButton, CloseButton2});

    connect(ClientConnectButton, &QPushButton::clicked, this, &ClientPage::ClientConnectButtonClick);
    connect(ClientEnterButton, &QPushButton::clicked, this, &ClientPage::ClientEnterButtonClick);
    connect(ClientFileUpButton, &QPushButton::clicked, this, &ClientPage::ClientFileUpButtonClick);
    connect(ClientFileDownButton, &QPushButton::clicked, this, &ClientPage::ClientFileDownButtonClick);
    connect(ClientTimer, &QTimer::timeout, this, &ClientPage::ClientTimerTimer);
}

// Connects the client's signals to the page. Where one signal has several handlers here, Qt runs
// them in the order they were connected, and connectFailed relies on that: the failure is shown
// first and the question about trust is queued after it.
void ClientPage::wireClient()
{
    m_session = std::make_unique<ClientSession>(*TcpClient);
    // Points into the session, so it is valid no longer than m_session is.
    m_tls = &m_session->trust();
    connect(TcpClient, &TcpClient::connected, this, &ClientPage::TcpClientConnected);
    connect(TcpClient, &TcpClient::connectFailed, this, [this](const QString &) {
        // Cleared before the two calls at the end of this handler: updateClientState() would
        // otherwise still see a connect under way and skip its clean-up, and replayClientClicks()
        // would leave the waiting clicks where they are.
        m_connectOutstanding = false;
        // A server to be trusted first, or one whose identity changed, is a question for the user, not a
        // failure: the answer says what happened.
        using Kind = tls::TlsConnector::Refusal::Kind;
        const Kind refused = m_tls->lastRefusal().kind;
        // A refusal of kind Failed passes this test, so it gives two lines: the general connect
        // error here, and the TLS one from ClientTrustAsk() afterwards.
        if (refused != Kind::Unknown && refused != Kind::Changed)
            ClientStatusMemo->appendLine(statustext::connectError());
        updateClientState();
        // A replayed click may dial again at once, and ClientConnect(true) clears the refusal
        // before dialling. The handler connected next then has no refusal left to ask about, so no
        // question about the old attempt appears over the new one.
        replayClientClicks();
    });
    connect(TcpClient, &TcpClient::disconnected, this, &ClientPage::TcpClientDisconnected);
    connect(TcpClient, &TcpClient::connectFailed, this, [this] {
        // Asked once the failed connect has been shown, never from inside the client's signal.
        if (m_tls->lastRefusal().kind != tls::TlsConnector::Refusal::Kind::None)
            QMetaObject::invokeMethod(this, &ClientPage::ClientTrustAsk, Qt::QueuedConnection);
    });
    connect(TcpClient, &TcpClient::statusChanged, this, [this](tolvane::TcpClient::Status status) {
        // TcpClientStatus: only the disconnected status matters, and only for a connection the window
        // shows. One the window has already shown closed (the user clicked meanwhile) is over; acting on
        // it would end whatever connect came after it.
        if (status == tolvane::TcpClient::Status::Disconnected && m_clientConnectedShown)
            ClientConnect(false);
    });
    // Received lines and the transfer log straight from the client's threads into the memo's store.
    TcpClient->setLogSink(ClientMsgMemo->adder());
    TcpClient->setLineSink(ClientMsgMemo->wireAdder());
    // The turning picture stands still while a file is being received.
    connect(TcpClient, &TcpClient::deliveryStarted, ClientTimer, &QTimer::stop);
    connect(TcpClient, &TcpClient::deliveryFinished, this, [this] {
        // A delivery can also finish because the connection went. The timer that
        // updateClientState() stopped must then stay stopped.
        if (isClientConnected())
            ClientTimer->start();
    });
    connect(TcpClient, &TcpClient::uploadFinished, this, [this](const QString &error) {
        // Closes the queue item before startNextItem() runs, which does nothing while an item is
        // still running. A raw upload has no item, so itemOver() finds none, and startNextItem()
        // returns at once in raw mode.
        itemOver(error);
        // An upload the user's own disconnect cut short is no error: its line in the status log says so.
        if (!error.isEmpty() && !m_closedByUser)
            ErrorReport::show(this, error);
        startNextItem();
    });
    connect(TcpClient, &TcpClient::folderFinished, this, [this](const QString &name, const QString &error) {
        // Acts only if the running item is a fetched folder, so that this signal can't close an
        // upload that happens to be running. The item first takes the name reported with the
        // signal.
        if (const auto running = Queue->running();
            running && Queue->find(*running)->job == TransferQueue::Job::FetchFolder) {
            Queue->setName(*running, name);
            itemOver(error);
            startNextItem();
        }
    });
    // Adds a row for one file inside a folder transfer. With a running folder item named "photos"
    // and the path "a/b.jpg", the row is called "photos/a/b.jpg" and has the folder's id as its
    // parent. Without a running item the row has the bare path, parent 0, and counts as incoming.
    connect(TcpClient, &TcpClient::itemStarted, this, [this](const QString &path, qint64 size) {
        handle("TcpClientItemStarted", [&] {
            const auto running = Queue->running();
            const TransferQueue::Item *folder = running ? Queue->find(*running) : nullptr;
            TransferQueue::Item entry;
            entry.kind = TransferQueue::Kind::Entry;
            entry.incoming = !(folder && folder->job == TransferQueue::Job::UploadFolder);
            entry.name = folder && folder->kind == TransferQueue::Kind::Folder
                             ? folder->name + QLatin1Char('/') + path
                             : path;
            // Kept without the folder's name, because itemEnded compares it with the path it is
            // given.
            entry.path = path;
            entry.size = size;
            entry.parent = running.value_or(0);
            entry.state = entry.incoming ? TransferQueue::State::Receiving : TransferQueue::State::Sending;
            m_entry = Queue->add(entry);
        });
    });
    connect(TcpClient, &TcpClient::itemEnded, this,
            [this](const QString &path, qint64, extension::ItemOutcome outcome, const QString &reason) {
                handle("TcpClientItemEnded", [&] {
                    const TransferQueue::Item *entry = Queue->find(m_entry);
                    // The end must belong to the row that itemStarted added last. After
                    // updateClientState() has reset m_entry, or if the path differs, the row is
                    // left as it is.
                    if (!entry || entry->path != path)
                        return;
                    using O = extension::ItemOutcome;
                    Queue->setState(m_entry,
                                    outcome == O::Done      ? TransferQueue::State::Done
                                    : outcome == O::Skipped ? TransferQueue::State::Skipped
                                                            : TransferQueue::State::Failed,
                                    reason);
                    // Zero stands for no row, so a repeated end of the same file changes nothing.
                    m_entry = 0;
                });
            });
    connect(TcpClient, &TcpClient::deliveryStarted, this, [this] {
        handle("TcpClientDeliveryStarted", [this] {
            TransferQueue::Item item;
            item.kind = TransferQueue::Kind::Received;
            item.incoming = true;
            item.state = TransferQueue::State::Receiving;
            // The server names the file once it comes; a file asked for is known by what was asked.
            item.name = m_requested.isEmpty() ? QStringLiteral("받는 파일") : m_requested.takeFirst();
            m_received = Queue->add(item);
        });
    });
    connect(TcpClient, &TcpClient::deliveryFinished, this, [this](const QString &name, bool stored) {
        handle("TcpClientDeliveryFinished", [&] {
            // No row means that deliveryStarted didn't come for this file. Its request is then
            // dropped here so the later ones stay in step: with a.txt and b.txt asked for and
            // a.txt refused, a.txt is removed and the next delivery takes the name b.txt. A failed
            // row is added so that the refusal shows in the queue.
            if (!Queue->find(m_received)) {
                // Refused before it began.
                if (!m_requested.isEmpty())
                    m_requested.removeFirst();
                TransferQueue::Item item;
                item.kind = TransferQueue::Kind::Received;
                item.incoming = true;
                item.name = name;
                item.state = TransferQueue::State::Failed;
                m_received = Queue->add(item);
            }
            if (!name.isEmpty())
                Queue->setName(m_received, name);
            Queue->setState(m_received, stored ? TransferQueue::State::Done : TransferQueue::State::Failed,
                            stored ? QString() : QStringLiteral("다 받지 못했습니다"));
            m_received = 0;
        });
    });
    connect(TcpClient, &TcpClient::hashProgress, this, [this](qint64 done, qint64 total) {
        // Without a positive total there is no share to show, so the bar and the row keep what
        // they have.
        if (total <= 0)
            return;
        // While done is below total the row is shown as checking. The last call, with done equal
        // to total, passes false, and itemProgress() puts the row back to sending or receiving.
        itemProgress(tolvane::TcpClient::progressPosition(done, total, 0), done < total);
        // The check is over: the body's figures take the bar again as it goes.
        if (done >= total)
            ClientlProgress->setDetail(QString());
    });
    connect(TcpClient, &TcpClient::workLeftMachine, this,
            [this](qint64 count) { m_tally.leftMachine(count); });
    // Under the transfer's line, to compare with sha256sum (the line's tooltip and Copy give it whole).
    connect(TcpClient, &TcpClient::digestChecked, this,
            [this](const QString &hex) { ClientStatusMemo->appendLine(logtext::digest(hex).mid(1)); });
    connect(TcpClient, &TcpClient::workBegin, this,
            [this](WorkMode mode, qint64 max) { TcpClientWorkBegin(mode, max); });
    connect(TcpClient, &TcpClient::work, this, [this](WorkMode, qint64 count) { TcpClientWork(count); });
    connect(TcpClient, &TcpClient::workEnd, this, [this](WorkMode) { TcpClientWorkEnd(); });
}

void ClientPage::findServers()
{
    m_finder = new ServerFinder(this);
    m_found = new FoundServers(*m_finder, ClientIpEdit, ClientPortEdit, ClientTlsCheckBox, this);
    // Said once; the rest of the tab works as it does without discovery.
    connect(m_finder, &ServerFinder::off, this,
            [this](bool, const QString &, const QString &line) { ClientStatusMemo->appendLine(line); });
    // Started after off() is connected, so that a notice raised while starting still reaches the
    // status log.
    m_finder->start();
}

// Dials or hangs up according to what the window shows, not what the engine knows. During a dial
// the click is only counted, and replayClientClicks() carries it out when connected() or
// connectFailed() has come.
void ClientPage::ClientConnectButtonClick()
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

// Works off the clicks counted during a dial. With three waiting when a connect succeeds, the
// first disconnects, the second dials again, and the loop stops with one left, which waits for the
// new outcome. If that second dial can't be started, the third click is used at once for another
// try.
void ClientPage::replayClientClicks()
{
    // One at a time: a click that starts a new connect makes the rest wait for that one.
    while (m_clientClicksPending > 0 && !clientConnectUnderWay()) {
        // Counted down before the click is carried out, since the click may itself add one to the
        // counter.
        --m_clientClicksPending;
        ClientConnectButtonClick();
    }
}

// Both directions end in updateClientState(), also after an error, because each branch catches its
// exceptions itself. Dialling returns before the outcome is known, whereas hanging up shows the
// page as closed straight away.
void ClientPage::ClientConnect(bool connect)
{
    handle("ClientConnect", [this, connect] {
        if (connect) {
            try {
                const std::optional<quint16> port = tolvane::parsePort(ClientPortEdit->currentText());
                // Ends in the catch below, so a bad port gives the same line as a failed connect,
                // and nothing of the client or the flags has been touched yet.
                if (!port)
                    throw ProtocolError("Invalid port");
                TcpClient->setDownPath(m_downPath);
                // From here on, a refusal seen when the connect fails belongs to this attempt and
                // not to an earlier one.
                m_tls->clearRefusal();
                m_session->setEncrypted(ClientTlsCheckBox->isChecked());
                TcpClient->setRaw(Raw->isRaw());
                Raw->begin();
                m_clientConnectedShown = false;
                m_closedByUser = false;
                // The outcome comes back as connected() or connectFailed().
                m_dialledHost = ClientIpEdit->currentText().trimmed();
                // True means that connected() or connectFailed() is still to come, and clicks are
                // held back until then. On false nothing is awaited, and updateClientState() below
                // treats the page as idle.
                m_connectOutstanding = TcpClient->connectToHost(m_dialledHost, *port);
            } catch (const std::exception &) {
                ClientStatusMemo->appendLine(statustext::connectError());
            }
        } else {
            // Also when the engine has already seen the connection end and the window not yet: the
            // window then just shows it closed.
            m_clientConnectedShown = false;
            // Still open in the engine: the user ends it (a close the engine found came first otherwise).
            m_closedByUser = TcpClient->isConnected();
            // Lowered before the waits are released and the connection is closed, so that the
            // answer hook stops queueing rule answers first.
            m_open->store(false);
            try {
                Raw->releaseWaits();
                TcpClient->disconnectFromHost();
                ClientConnectButton->setText(connectCaption(false));
            } catch (const std::exception &) {
                ClientStatusMemo->appendLine(statustext::disconnectError());
            }
        }
        updateClientState();
    });
}

// Deals with the refusal of the last dial, if there is one: an unknown server is put to the user,
// a changed identity is reported, a failed handshake is logged. It is invoked through the event
// queue, so the refusal may have been cleared by a new dial in the meantime; then no branch
// applies.
void ClientPage::ClientTrustAsk()
{
    handle("ClientTrustAsk", [this] {
        const tls::TlsConnector::Refusal refusal = m_tls->lastRefusal();
        // Worked on as a copy and cleared at once, so that the same refusal isn't asked about a
        // second time.
        m_tls->clearRefusal();
        using Kind = tls::TlsConnector::Refusal::Kind;
        if (refusal.kind == Kind::Unknown) {
            if (!TrustPrompt::askTrust(this, refusal)) {
                ClientStatusMemo->appendLine(statustext::trustDeclined());
                return;
            }
            // Remembered before dialling again, so that the new attempt finds the server among the
            // known ones.
            m_tls->knownServers().remember(refusal.host, refusal.port, refusal.fingerprint);
            // The state is looked at afresh after the question, so that agreeing doesn't dial over
            // a connection that exists or is being made.
            if (!isClientConnected() && !clientConnectUnderWay())
                ClientConnect(true);
        } else if (refusal.kind == Kind::Changed) {
            ClientStatusMemo->appendLine(statustext::identityChanged());
            if (TrustPrompt::tellChanged(this, refusal)) {
                // The stored identity is dropped, but nothing is dialled here, unlike after a
                // first trust; connecting again is left to the user.
                m_tls->knownServers().forget(refusal.host, refusal.port);
                ClientStatusMemo->appendLine(statustext::fingerprintForgotten());
            }
        } else if (refusal.kind == Kind::Failed) {
            ClientStatusMemo->appendLine(logtext::tlsFailed());
        }
    });
}

// Brings lamp, timers, raw tools and queue into line with the connection. It has to run after each
// change of the flags it reads, which is why both the connect handlers and ClientConnect() end
// with it or call it. During a dial the timers stop, but the clean-up at the end waits until no
// outcome is pending.
void ClientPage::updateClientState()
{
    ClientConnectLED->setActive(isClientConnected());
    if (isClientConnected()) {
        ClientTimer->start();
        TrafficTimer->start();
    } else {
        ClientTimer->stop();
        if (TrafficTimer->isActive()) {
            // The last figures of the connection stay.
            TrafficTimer->stop();
            // One more sample after the stop, so that the label includes what arrived since the
            // last tick.
            TrafficTimerTimer();
        }
    }
    if (!isClientConnected() && !clientConnectUnderWay()) {
        Raw->end();
        // Nothing under way goes on without its connection; what waits goes with the next one.
        Queue->failUnderWay(m_closedByUser ? cancelledText() : closedText());
        // The rows are marked failed by now. With the ids at 0, a late itemEnded can't change
        // their state again.
        m_entry = m_received = 0;
        // Requests still open are never answered on a new connection, and their names would
        // otherwise be given to its first deliveries.
        m_requested.clear();
    }
}

// Takes one sample of the client's counters and rewrites the label. Besides the timer, the
// constructor and updateClientState() call it directly, for the first and the last figures.
void ClientPage::TrafficTimerTimer()
{
    handle("TrafficTimerTimer", [this] {
        const traffic::Counts counts = TcpClient->counts();
        // Made on first use and thrown away in TcpClientConnected(), so that the rates of a new
        // connection aren't worked out against samples of the one before.
        if (!m_rate)
            m_rate = std::make_unique<raw::RateMeter>();
        m_rate->sample(QDateTime::currentMSecsSinceEpoch(), counts);
        const QLocale locale;
        // All six texts go into a single arg() call, which replaces the markers in one pass, so
        // that no inserted text can be taken for a marker.
        ClientCountsLabel->setText(
            QStringLiteral("받음 %1 바이트 · 메시지 %2 | 보냄 %3 바이트 · 메시지 %4 | ↓%5 ↑%6")
                .arg(locale.toString(counts.bytesIn), locale.toString(counts.messagesIn),
                     locale.toString(counts.bytesOut), locale.toString(counts.messagesOut),
                     raw::rateText(m_rate->bytesInPerSecond()), raw::rateText(m_rate->bytesOutPerSecond())));
    });
}

// Makes the page show the connection, then starts what has been waiting. The flags are set before
// updateClientState() and startNextItem(), since both go by them.
void ClientPage::TcpClientConnected()
{
    handle("TcpClientConnected", [this] {
        m_connectOutstanding = false;
        m_clientConnectedShown = true;
        m_open->store(true);
        // Dropped before updateClientState() starts the traffic timer, so the first tick begins
        // with a new meter.
        m_rate.reset();
        ClientStatusMemo->appendLine(statustext::connected());
        // In raw mode there is no protocol to tell of.
        if (TcpClient->isEncrypted() && !TcpClient->isRaw())
            ClientStatusMemo->appendLine(statustext::protocolOf(TcpClient->speaksExtension()));
        ClientConnectButton->setText(connectCaption(true));
        updateClientState();
        // Items queued while there was no connection get their start here.
        startNextItem();
    });
    // Comes last, because a waiting click may close the connection that has just been shown.
    replayClientClicks();
}

void ClientPage::TcpClientDisconnected()
{
    // Only the log line is written here. The page's state changes in the statusChanged handler,
    // which calls ClientConnect(false) if the connection was still shown.
    handle("TcpClientDisconnected", [this] { ClientStatusMemo->appendLine(statustext::disconnected()); });
}

void ClientPage::ClientTimerTimer()
{
    handle("ClientTimerTimer", [this] { ClientRotate->stepImage(); });
}

void ClientPage::ClientEnterButtonClick()
{
    handle("ClientEnterButtonClick", [this] {
        // With a connection, the mode it was opened in decides, as given to the client by
        // ClientConnect(); without one, the page's present setting does. The upload button uses
        // the same test.
        if (isClientConnected() ? TcpClient->isRaw() : Raw->isRaw()) {
            // Malformed escapes or hex: refused before anything goes, and the box keeps the text.
            const std::optional<QByteArray> bytes = Raw->typedBytes(ClientMsgEdit->text());
            if (!bytes)
                return;
            if (TcpClient->isConnected())
                TcpClient->sendBytes(*bytes, traffic::Origin::Typed);
            ClientMsgEdit->clear();
            ClientMsgEdit->setFocus(Qt::OtherFocusReason);
            return;
        }
        const QString line = wire::chatLine(ClientIdEdit->text(), ClientMsgEdit->text());
        if (TcpClient->isConnected()) {
            // The server would refuse it and drop the client; the box keeps the text.
            checkChatLine(line);
            TcpClient->sendChat(line);
        }
        ClientMsgEdit->clear();
        ClientMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

void ClientPage::ClientFileUpButtonClick()
{
    handle("ClientFileUpButtonClick", [this] {
        if (isClientConnected() ? TcpClient->isRaw() : Raw->isRaw()) {
            // The file's bytes alone, at once: raw mode has no queue.
            TcpClient->upload(ClientMsgEdit->text());
        } else if (TcpClient->isConnected()) {
            // Throws, before anything is sent, when the file can't be opened or is too large: the item
            // fails with that reason.
            ClientQueuePaths({ClientMsgEdit->text()});
        }
        ClientMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

void ClientPage::ClientFileDownButtonClick()
{
    handle("ClientFileDownButtonClick", [this] {
        const QString text = ClientMsgEdit->text();
        if (TcpClient->isConnected()) {
            // The trailing slash tells a folder from a file: "photos/" queues a folder with the
            // path "photos", while "photos" is asked for as a file. A lone "/" fails the length
            // test, as it would leave an empty path, and goes out as a file request.
            if (text.endsWith(QLatin1Char('/')) && text.size() > 1) {
                // A folder of the server's download folder: it comes as its tree, in its turn.
                TransferQueue::Item item;
                item.kind = TransferQueue::Kind::Folder;
                item.job = TransferQueue::Job::FetchFolder;
                item.incoming = true;
                item.path = text.chopped(1);
                item.name = item.path;
                Queue->add(item);
                startNextItem();
            } else {
                TcpClient->requestFile(text);
                // Added only after requestFile() has returned, so that a request that throws
                // leaves no name behind to be given to another file's delivery.
                m_requested << text;
            }
        }
        ClientMsgEdit->setFocus(Qt::OtherFocusReason);
    });
}

// Adds a row for each existing file or folder and then tries to start one. Called without a
// connection it only fills the queue, and the rows go out from TcpClientConnected().
void ClientPage::ClientQueuePaths(const QStringList &paths)
{
    handle("ClientQueuePaths", [this, &paths] {
        for (const QString &path : paths) {
            const QFileInfo info(path);
            TransferQueue::Item item;
            // Stored as an absolute path, so that a later change of the working directory can't
            // make a waiting item point elsewhere.
            item.path = info.absoluteFilePath();
            item.name = info.fileName();
            if (info.isDir()) {
                item.kind = TransferQueue::Kind::Folder;
                item.job = TransferQueue::Job::UploadFolder;
            } else if (info.isFile()) {
                item.job = TransferQueue::Job::Upload;
                item.size = info.size();
            } else {
                continue; // no such file: nothing to send, as ever
            }
            Queue->add(item);
        }
        startNextItem();
    });
}

// Starts the first waiting item that can be started. Suppose three wait: the first throws and is
// marked failed with its message, the second returns false and is marked as a missing file, the
// third starts and ends the loop. It can be called at any time, as it does nothing while an item
// runs, without a connection or in raw mode.
void ClientPage::startNextItem()
{
    if (!isClientConnected() || !TcpClient->isConnected() || TcpClient->isRaw() || Queue->running())
        return;
    while (const std::optional<quint64> next = Queue->nextWaiting()) {
        // A copy, because the state changes below alter the queue while the item's path and job
        // are still needed.
        const TransferQueue::Item item = *Queue->find(*next);
        // Set before the start, so that the item already counts as under way if the client reports
        // on it from within the call.
        Queue->setState(*next,
                        item.incoming ? TransferQueue::State::Receiving : TransferQueue::State::Sending);
        bool started = false;
        try {
            switch (item.job) {
            case TransferQueue::Job::UploadFolder:
                started = TcpClient->uploadFolder(item.path);
                break;
            case TransferQueue::Job::FetchFolder:
                TcpClient->requestFolder(item.path);
                started = true;
                break;
            default:
                started = TcpClient->upload(item.path);
                break;
            }
        } catch (const std::exception &e) {
            // Refused before anything went (a folder to a plain peer, a file too large): said, and the
            // next one goes.
            const QString reason = ErrorReport::messageOf(e);
            Queue->setState(*next, TransferQueue::State::Failed, reason);
            ErrorReport::show(this, reason);
            // The failed state set above takes the item out of the waiting ones, which is what
            // lets the loop come to an end.
            continue;
        }
        if (started)
            return;
        Queue->setState(*next, TransferQueue::State::Failed, QStringLiteral("없는 파일입니다"));
    }
}

// Marks the running item done, or failed with the given text. If none is running, for instance
// because updateClientState() has already failed it with the reason for the disconnect, that
// earlier reason stays.
void ClientPage::itemOver(const QString &error)
{
    const std::optional<quint64> running = Queue->running();
    if (!running)
        return;
    Queue->setState(*running, error.isEmpty() ? TransferQueue::State::Done : TransferQueue::State::Failed,
                    error);
}

// Passes a percentage on to the latest row under way. During a check it moves the bar as well;
// otherwise the caller looks after the bar, as TcpClientWork() does. The bar is handled before the
// row is looked for, so a check shows even when the queue has nothing under way.
void ClientPage::itemProgress(int percent, bool checking)
{
    const std::optional<quint64> id = Queue->latestUnderWay();
    if (checking) {
        ClientlProgress->setPosition(percent);
        ClientlProgress->setDetail(QStringLiteral("확인 중"));
    }
    if (!id)
        return;
    const TransferQueue::Item *item = Queue->find(*id);
    Queue->setPercent(*id, percent);
    if (checking)
        Queue->setState(*id, TransferQueue::State::Checking);
    else if (item->state == TransferQueue::State::Checking)
        Queue->setState(*id,
                        item->incoming ? TransferQueue::State::Receiving : TransferQueue::State::Sending);
}

// A waiting item is simply taken out. One under way costs the whole connection, so other items
// under way fail with it, while waiting ones stay for the next connection. Ids that are unknown or
// already finished are ignored.
void ClientPage::ClientQueueCancel(quint64 id)
{
    handle("ClientQueueCancel", [this, id] {
        if (Queue->removeWaiting(id))
            return;
        const TransferQueue::Item *item = Queue->find(id);
        if (!item || !TransferQueue::isUnderWay(item->state))
            return;
        // The client stops a transfer only with its connection.
        ClientStatusMemo->appendLine(QStringLiteral("전송을 멈추려고 연결을 끊습니다."));
        ClientConnect(false);
    });
}

void ClientPage::ClientQueueCancelAll()
{
    handle("ClientQueueCancelAll", [this] {
        // The waiting items go first, so that none is left to be started once the running transfer
        // has ended.
        Queue->removeAllWaiting();
        for (const TransferQueue::Item &item : Queue->items())
            if (TransferQueue::isUnderWay(item.state)) {
                ClientQueueCancel(item.id);
                // One call is enough, as it closes the connection and with it ends everything
                // under way. Going on would also mean walking a list that the call has just
                // changed.
                return;
            }
    });
}

// Shares the log's area between log and queue. If the panel were 100 high, the log would shrink
// from 321 to 221 and the panel would start at 48 + 221 + 4 = 273, four below the log's end. With
// an empty queue or in raw mode the log takes back the full height.
void ClientPage::placeQueue()
{
    // In raw mode the traffic view takes the log's place, with no queue.
    const bool shown = Queue->rowCount() > 0 && !Raw->isRaw();
    QueueView->setVisible(shown);
    const int logHeight = shown ? LogArea.height() - QueuePanel::Height : LogArea.height();
    ClientMsgMemo->setGeometry(LogArea.left(), LogArea.top(), LogArea.width(), logHeight);
    QueueView->move(LogArea.left(), LogArea.top() + logHeight + 4);
}

void ClientPage::TcpClientWorkBegin(WorkMode mode, qint64 max)
{
    handle("TcpClientWorkBegin", [this, mode, max] {
        WorkMax = max;
        m_tally.begin(mode, max);
        // The size is filled in only for a file being received whose size is still negative, that
        // is, not yet known. During an upload m_received is 0, and no row is touched.
        if (const TransferQueue::Item *item = Queue->find(m_received); item && item->size < 0)
            Queue->setSize(m_received, max);
    });
}

void ClientPage::TcpClientWork(qint64 count)
{
    handle("TcpClientWork", [this, count] {
        // With a maximum of 0 there is nothing to divide by, so the bar stays where it is and the
        // row below is given that same position.
        if (WorkMax != 0)
            ClientlProgress->setPosition(
                tolvane::TcpClient::progressPosition(count, WorkMax, ClientlProgress->position()));
        itemProgress(ClientlProgress->position(), false);
        if (m_tally.isRunning()) {
            m_tally.work(count);
            ClientlProgress->setDetail(m_tally.figures().progressDetail());
        }
    });
}

void ClientPage::TcpClientWorkEnd()
{
    handle("TcpClientWorkEnd", [this] {
        ClientlProgress->setPosition(100);
        ClientlProgress->setDetail(QString());
        // The tally may have nothing to report, and then no empty line is added to the status log.
        if (const QString line = m_tally.end(); !line.isEmpty())
            ClientStatusMemo->appendLine(line);
    });
}

// True from a dial that connectToHost() accepted until connected() or connectFailed() arrives.
// Both handlers clear the flag before they replay clicks, which keeps the replay from waiting on a
// dial that is already over.
bool ClientPage::clientConnectUnderWay() const
{
    return m_connectOutstanding;
}

} // namespace tolvane
