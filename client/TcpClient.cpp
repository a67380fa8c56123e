#include "client/TcpClient.h"

#include "client/Cancellation.h"
#include "client/ClientTransfers.h"
#include "client/Dialer.h"
#include "protocol/Extension.h"
#include "protocol/LogText.h"
#include "protocol/PeerAddress.h"
#include "protocol/ProtocolError.h"
#include "protocol/TextFormat.h"
#include "protocol/TreeText.h"
#include "protocol/WaitText.h"
#include "protocol/WireText.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <cerrno>
#include <cstring>
#include <poll.h>

namespace tolvane {

namespace {

QString textOf(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

// Hands the connection's transfer progress on as signals: one work signal per visible step, or a few a
// second on a slow link so its speed can be followed; a body of a gigabyte would otherwise queue some
// thirty thousand of them. The last count always goes before the end, so the end knows how far it got.
class TcpClient::Progress : public TransferObserver
{
public:
    Progress(TcpClient &client, quint64 session) : m_client(client), m_session(session) {}

    // The connection's socket, for what still waits in its send queue.
    void setSocket(int fd) { m_fd = fd; }

    void workBegin(WorkMode mode, qint64 total) override
    {
        m_direction[int(mode)] = Direction{total, -1};
        m_count[int(mode)] = 0;
        m_client.post(m_session, [c = &m_client, mode, total] { Q_EMIT c->workBegin(mode, total); });
    }
    void work(WorkMode mode, qint64 count) override
    {
        m_count[int(mode)] = count;
        Direction &d = m_direction[int(mode)];
        d.count = count;
        const int position = d.max == 0 ? 0 : progressPosition(count, d.max, 0);
        const auto now = std::chrono::steady_clock::now();
        if (position == d.position && now - d.postedAt < MeasureEvery)
            return;
        d.position = position;
        d.postedAt = now;
        post(mode, d);
    }
    void workEnd(WorkMode mode) override
    {
        Direction &d = m_direction[int(mode)];
        // An upload's last word is how much left the machine by its end.
        if (d.count > 0 && (d.count != d.posted || mode == WorkMode::Write))
            post(mode, d);
        m_client.post(m_session, [c = &m_client, mode] { Q_EMIT c->workEnd(mode); });
    }

    // The running total of the transfer of a direction, from any thread.
    qint64 count(WorkMode mode) const { return m_count[int(mode)].load(); }

private:
    static constexpr std::chrono::milliseconds MeasureEvery{200};

    struct Direction
    {
        qint64 max = 0;
        int position = -1; // last position signalled; -1 before the first piece
        qint64 count = 0;
        qint64 posted = -1; // last count signalled
        std::chrono::steady_clock::time_point postedAt{};
    };

    void post(WorkMode mode, Direction &d)
    {
        d.posted = d.count;
        const qint64 count = d.count;
        if (mode == WorkMode::Write) {
            const qint64 away = std::max<qint64>(0, count - queuedBytes());
            m_client.post(m_session, [c = &m_client, away] { Q_EMIT c->workLeftMachine(away); });
        }
        m_client.post(m_session, [c = &m_client, mode, count] { Q_EMIT c->work(mode, count); });
    }

    // Bytes written to the socket that haven't left this machine yet (or haven't been acknowledged).
    qint64 queuedBytes() const { return ClientTransfers::unacknowledgedBytes(m_fd); }

    TcpClient &m_client;
    const quint64 m_session;
    std::atomic<int> m_fd{-1};
    // The reader only touches the read entry, the writer only the write entry.
    Direction m_direction[2];
    std::atomic<qint64> m_count[2] = {0, 0};
};

// What the connection's transfers tell, as the client's events of that connection.
class TcpClient::TransferEvents final : public ClientTransfers::Events
{
public:
    TransferEvents(TcpClient &client, Session &session) : m_client(client), m_session(session) {}

    void log(const QString &line) override;
    void deliveryStarted() override;
    void deliveryFinished(const QString &name, bool stored) override;
    void uploadFinished(const QString &error) override;
    void digestChecked(const QString &hex) override;
    void hashProgress(qint64 done, qint64 total) override;
    void itemStarted(const QString &path, qint64 size) override
    {
        post([c = &m_client, path, size] { Q_EMIT c->itemStarted(path, size); });
    }
    void itemEnded(const QString &path, qint64 size, extension::ItemOutcome outcome,
                   const QString &reason) override
    {
        post([c = &m_client, path, size, outcome, reason] {
            Q_EMIT c->itemEnded(path, size, outcome, reason);
        });
    }
    void chatLine(const QByteArray &line) override
    {
        if (m_client.m_lineSink)
            m_client.m_lineSink(QByteArray(), {QByteArrayView(line)});
        else if (m_client.m_logSink)
            m_client.m_logSink(wire::decode(line));
        else
            post([c = &m_client, text = wire::decode(line)] { Q_EMIT c->lineReceived(text); });
    }
    void folderFinished(const QString &name, const QString &error) override
    {
        post([c = &m_client, name, error] { Q_EMIT c->folderFinished(name, error); });
    }
    QString timedOut(const QString &line) override;
    QString failed(const std::exception &e, QString (*timedOutText)(std::chrono::milliseconds)) override;
    bool queueWrite(std::function<void(Connection &)> job) override;

private:
    void post(std::function<void()> event);

    TcpClient &m_client;
    Session &m_session;
};

// One connection attempt and, once it succeeds, the connection with its reader and writer threads.
// The client owns it from the UI thread; the threads get a reference and are joined before it goes.
struct TcpClient::Session
{
    Session(TcpClient &owner, quint64 number, const QString &folder, std::chrono::milliseconds limit,
            bool bytesOnly)
        : client(owner), serial(number), downPath(folder), timeLimit(limit), raw(bytesOnly),
          progress(owner, number), events(owner, *this)
    {
    }
    ~Session()
    {
        finish();
        if (reader.joinable())
            reader.join();
        if (writer.joinable())
            writer.join();
    }

    // No more work: shut the socket, which wakes a reader or writer blocked on it, end every wait of a
    // transfer, wake the reader waiting for room, and stop both threads.
    void finish()
    {
        cancel.cancel();
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            if (connection)
                connection->Disconnect();
            if (transfers)
                transfers->connectionEnded();
            wake.notify_all();
        }
        // Taken, so the reader is either before its look at the cancel or waiting.
        {
            std::lock_guard<std::mutex> lock(client.m_eventsMutex);
        }
        client.m_room.notify_all();
    }

    TcpClient &client;
    // Told with every event of this connection: the owner drops the events of an older one.
    const quint64 serial;
    const QString downPath;
    const std::chrono::milliseconds timeLimit;
    // Bytes only, none of the protocol; its traffic's stream and what went each way.
    const bool raw;
    const quint64 stream = traffic::nextStreamId();
    traffic::Counters counters;
    // A raw connection's raise is on its way to the owner (shared with the event, which may outlive
    // the session).
    const std::shared_ptr<std::atomic<bool>> raisePending = std::make_shared<std::atomic<bool>>(false);
    Progress progress;
    TransferEvents events;
    Cancellation cancel;
    std::atomic<bool> connecting{true};
    // Arbiter of the one report of a close: whoever turns it off tells the window.
    std::atomic<bool> open{false};
    // Once connected: the stream is encrypted; both ends speak the protocol of two Tolvanes.
    std::atomic<bool> encrypted{false};
    std::atomic<bool> extension{false};
    // A wait passed the time limit and it has been told: the failures it brings about say no more.
    std::atomic<bool> timedOut{false};

    // This mutex guards the fields below it.
    std::mutex mutex;
    std::condition_variable wake;
    std::unique_ptr<Connection> connection; // set once by the reader, then kept until the session goes
    // Set with the connection and kept as long.
    std::unique_ptr<ClientTransfers> transfers;
    std::deque<std::function<void(Connection &)>> jobs;
    // Chat lines queued since the last other job, waiting for the writer: lines asked for while it is
    // busy go out together in one write, in the order asked.
    std::shared_ptr<QByteArray> openChat;
    bool finished = false;

    std::thread reader;
    std::thread writer;
};

void TcpClient::TransferEvents::post(std::function<void()> event)
{
    m_client.post(m_session.serial, std::move(event));
}

void TcpClient::TransferEvents::log(const QString &line)
{
    m_client.postLog(m_session, line);
}

void TcpClient::TransferEvents::deliveryStarted()
{
    post([c = &m_client] { Q_EMIT c->deliveryStarted(); });
}

void TcpClient::TransferEvents::deliveryFinished(const QString &name, bool stored)
{
    post([c = &m_client, name, stored] { Q_EMIT c->deliveryFinished(name, stored); });
}

void TcpClient::TransferEvents::uploadFinished(const QString &error)
{
    post([c = &m_client, error] { Q_EMIT c->uploadFinished(error); });
}

void TcpClient::TransferEvents::digestChecked(const QString &hex)
{
    post([c = &m_client, hex] { Q_EMIT c->digestChecked(hex); });
}

void TcpClient::TransferEvents::hashProgress(qint64 done, qint64 total)
{
    post([c = &m_client, done, total] { Q_EMIT c->hashProgress(done, total); });
}

QString TcpClient::TransferEvents::timedOut(const QString &line)
{
    return m_client.tellTimedOut(m_session, line);
}

QString TcpClient::TransferEvents::failed(const std::exception &e,
                                          QString (*timedOutText)(std::chrono::milliseconds))
{
    return m_client.failureText(m_session, e, timedOutText);
}

bool TcpClient::TransferEvents::queueWrite(std::function<void(Connection &)> job)
{
    return queueJob(m_session, std::move(job));
}

TcpClient::TcpClient(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<tolvane::WorkMode>("tolvane::WorkMode");
    qRegisterMetaType<tolvane::TcpClient::Status>("tolvane::TcpClient::Status");
    qRegisterMetaType<tolvane::extension::ItemOutcome>("tolvane::extension::ItemOutcome");
}

TcpClient::~TcpClient()
{
    // Nothing the threads say on their way out can reach a window that is going away.
    m_closing = true;
    m_session.reset();
}

void TcpClient::post(quint64 session, std::function<void()> event, qsizetype bytes)
{
    if (m_closing.load())
        return;
    std::lock_guard<std::mutex> lock(m_eventsMutex);
    m_events.push_back({session, std::move(event), bytes});
    m_queuedBytes += bytes;
    // Posted under the lock, so the call is ordered before deliverEvents takes the lock (the owner's
    // thread never posts while holding it).
    if (!m_deliveryPosted) {
        m_deliveryPosted = true;
        QMetaObject::invokeMethod(this, "deliverEvents", Qt::QueuedConnection);
    }
}

void TcpClient::postStatus(Session &session, Status status)
{
    post(session.serial, [this, status] { Q_EMIT statusChanged(status); });
}

void TcpClient::postLog(Session &session, QString line)
{
    if (m_logSink) {
        m_logSink(line);
        return;
    }
    post(session.serial, [this, line = std::move(line)] { Q_EMIT messageLogged(line); });
}

void TcpClient::waitForRoom(Session &session, qsizetype bytes)
{
    // The owner's thread takes the events as its loop runs and never waits here; each take of lines
    // wakes the reader, and so does the session's end (a disconnect, the client going: the client
    // turns m_closing on before it ends the session). Nothing else has to be looked at.
    std::unique_lock<std::mutex> lock(m_eventsMutex);
    m_room.wait(lock, [&] {
        return m_queuedBytes == 0 || m_queuedBytes + bytes <= MaxQueuedBytes ||
               session.cancel.isCancelled() || m_closing.load();
    });
}

QString TcpClient::failureText(Session &session, const std::exception &e,
                               QString (*timedOutText)(std::chrono::milliseconds))
{
    const auto *socket = dynamic_cast<const SocketError *>(&e);
    if (!socket || socket->code() != ETIMEDOUT || session.timeLimit.count() <= 0)
        return textOf(e);
    return tellTimedOut(session, timedOutText(session.timeLimit));
}

QString TcpClient::tellTimedOut(Session &session, const QString &line)
{
    if (!session.timedOut.exchange(true))
        post(session.serial, [this, line] { Q_EMIT timedOut(line); });
    return line;
}

void TcpClient::deliverEvents()
{
    {
        std::lock_guard<std::mutex> lock(m_eventsMutex);
        m_deliveryPosted = false;
    }
    // One at a time. A handler may run a nested event loop (an error box): a delivery is asked for
    // before each event while more wait, so the nested loop goes on with them, still in order.
    for (;;) {
        Event event;
        {
            std::lock_guard<std::mutex> lock(m_eventsMutex);
            if (m_events.empty())
                return;
            event = std::move(m_events.front());
            m_events.pop_front();
            if (event.bytes > 0) {
                m_queuedBytes -= event.bytes;
                m_room.notify_all();
            }
            if (!m_events.empty() && !m_deliveryPosted) {
                m_deliveryPosted = true;
                QMetaObject::invokeMethod(this, "deliverEvents", Qt::QueuedConnection);
            }
        }
        // What an older connection still had to say is of no interest once another one has begun.
        if (event.session == m_serial)
            event.emit();
    }
}

void TcpClient::setDownPath(const QString &folder)
{
    m_downPath = folder;
}

bool TcpClient::isConnected() const
{
    return m_session && m_session->open.load();
}

bool TcpClient::isConnecting() const
{
    return m_session && m_session->connecting.load();
}

bool TcpClient::connectToHost(const QString &host, quint16 port)
{
    if (isConnecting() || isConnected())
        return false;
    // The previous connection's threads have ended or are about to; wait for them.
    m_session.reset();
    m_session = std::make_unique<Session>(*this, ++m_serial, m_downPath, m_timeLimit, m_raw);
    Session *session = m_session.get();
    session->writer = std::thread([this, session] { runWriter(*session); });
    session->reader = std::thread([this, session, host, port] { runReader(*session, host, port); });
    return true;
}

void TcpClient::disconnectFromHost()
{
    Session *session = m_session.get();
    if (!session || !session->open.exchange(false))
        return;
    Q_EMIT statusChanged(Status::Disconnecting);
    session->finish();
    Q_EMIT disconnected();
    Q_EMIT statusChanged(Status::Disconnected);
    // A handler above may already have started a new connection; leave that one alone.
    if (m_session.get() == session)
        m_session.reset();
}

void TcpClient::runReader(Session &session, const QString &host, quint16 port)
{
    Connection *connection = nullptr;
    try {
        Dialer dialer(session.cancel, session.timeLimit);
        if (!Dialer::isAddress(host))
            postStatus(session, Status::Resolving);
        const auto endpoints = dialer.resolve(host, port);
        postStatus(session, Status::Connecting);
        std::unique_ptr<Connection> made = dialer.connect(endpoints);
        // Every wait of a read or a write on it from here on, the handshake's too.
        made->setWaitLimit(session.timeLimit);
        if (m_wrap)
            made = m_wrap(std::move(made), host, port, session.cancel.flag());
        made->setCounters(&session.counters);
        made->setTransferObserver(&session.progress);
        session.progress.setSocket(made->nativeHandle());
        connection = made.get();
        std::lock_guard<std::mutex> lock(session.mutex);
        session.connection = std::move(made);
        if (session.finished) {
            // The client is going away; the connection goes with the session.
            session.connecting = false;
            return;
        }
        session.transfers = std::make_unique<ClientTransfers>(
            *connection, session.downPath, session.timeLimit, session.events, session.cancel.flag());
        session.extension = connection->speaksExtension();
        session.encrypted = connection->isEncrypted();
        session.open = true;
        session.connecting = false;
        session.wake.notify_all();
    } catch (const std::exception &e) {
        session.finish();
        session.connecting = false;
        post(session.serial, [this, error = textOf(e)] { Q_EMIT connectFailed(error); });
        return;
    }
    // A raw stream is told to the traffic before anybody hears it is connected, so nothing sent on it
    // comes before it.
    if (session.raw && m_traffic.opened) {
        SocketEnds ends;
        socketEnds(connection->nativeHandle(), ends);
        m_traffic.opened(traffic::Stream{session.stream, ends.peerIp, ends.localIp, ends.localPort,
                                         ends.peerIp, ends.peerPort, connection->isEncrypted()});
    }
    postStatus(session, Status::Connected);
    post(session.serial, [this] { Q_EMIT connected(); });
    if (!session.raw) {
        receiveLoop(session, *connection);
        return;
    }
    rawLoop(session, *connection);
    if (m_traffic.closed)
        m_traffic.closed(session.stream);
}

void TcpClient::rawLoop(Session &session, Connection &connection)
{
    bool raised = false;
    try {
        for (;;) {
            raised = false;
            // The server may stay silent as long as it likes; a shutdown of the socket wakes the wait.
            if (connection.bufferedBytes() == 0 && !connection.hasPendingInput()) {
                pollfd socket{connection.nativeHandle(), POLLIN, 0};
                if (::poll(&socket, 1, -1) < 0 && errno != EINTR)
                    throw SocketError(errno, std::strerror(errno));
            }
            // What has come, up to a batch, is one piece.
            while (connection.bufferedBytes() < MaxBatchBytes && connection.receiveNow() > 0) {
            }
            const QByteArray bytes = connection.takeBuffered();
            if (bytes.isEmpty())
                continue;
            raised = true;
            // One raise waiting for the owner is enough: a stream of pieces costs no event each.
            if (!session.raisePending->exchange(true))
                post(session.serial, [this, pending = session.raisePending] {
                    *pending = false;
                    Q_EMIT raiseRequested();
                });
            session.counters.addIn(0, 1);
            if (m_traffic.bytes)
                m_traffic.bytes(session.stream, traffic::Direction::In, bytes, traffic::Origin::Peer);
        }
    } catch (const std::exception &e) {
        // What came with the end was read before it.
        const QByteArray rest = connection.takeBuffered();
        if (!rest.isEmpty()) {
            session.counters.addIn(0, 1);
            if (m_traffic.bytes)
                m_traffic.bytes(session.stream, traffic::Direction::In, rest, traffic::Origin::Peer);
        }
        readingEnded(session, connection, e, raised);
    }
}

void TcpClient::receiveLoop(Session &session, Connection &connection)
{
    // What begins a transfer goes to the connection's transfers, which read it through.
    ClientTransfers &transfers = *session.transfers;
    // Lines read in one go are shown in one go: one event (or one call of the line sink) and one raise
    // for the lot.
    QStringList batch;
    qsizetype batchBytes = 0;
    // With a line sink: lines still in the connection's buffer, handed on before it reads again.
    std::vector<QByteArrayView> wireBatch;
    const auto flushWire = [&] {
        if (!wireBatch.empty()) {
            m_lineSink(QByteArray(), wireBatch);
            wireBatch.clear();
        }
    };
    const auto flush = [&] {
        flushWire();
        if (batch.isEmpty())
            return;
        // The server waits (its bytes stay in the sockets) while the owner has too many to take.
        waitForRoom(session, batchBytes);
        post(
            session.serial,
            [this, lines = std::move(batch)] {
                for (const QString &line : lines)
                    Q_EMIT lineReceived(line);
            },
            batchBytes);
        batch = QStringList();
        batchBytes = 0;
    };
    bool raised = false;
    try {
        for (;;) {
            raised = false;
            // Waits for input; what came with it, or soon after, belongs to the same batch.
            waitForLine(connection);
            raised = true;
            post(session.serial, [this] { Q_EMIT raiseRequested(); });
            int taken = 0;
            for (;;) {
                QByteArrayView line;
                while (taken < MaxBatch && batchBytes < MaxBatchBytes && connection.takeBufferedLine(line)) {
                    ++taken;
                    session.counters.addIn(0, 1);
                    transfers.lineTaken();
                    if (line == wire::CmdRecvFile) {
                        flush();
                        transfers.receiveDelivery();
                    } else if (session.extension && line == extension::CmdSendFolder) {
                        flush();
                        transfers.receiveTree();
                    } else if (session.extension &&
                               (line == extension::CmdPush || line == extension::CmdPushFolder ||
                                extension::isAnswerLine(line))) {
                        // An offer for the upload, or a push to fetch: nothing to show. What was taken
                        // before it goes first: a push reads on past the buffer.
                        flush();
                        transfers.takeExtensionLine(line);
                    } else if (m_lineSink) {
                        wireBatch.push_back(line);
                    } else if (m_logSink) {
                        m_logSink(wire::decode(line.toByteArray()));
                    } else {
                        batch << wire::decode(line.toByteArray());
                        // What the line costs to hold, not only its bytes: a flood of empty lines is
                        // bounded too.
                        batchBytes += line.size() + qsizetype(sizeof(QString)) + 2;
                    }
                }
                // The lines taken are views of the buffer: they go before it takes more.
                flushWire();
                if (taken >= MaxBatch || batchBytes >= MaxBatchBytes || connection.receiveNow() == 0)
                    break;
            }
            flush();
        }
    } catch (const std::exception &e) {
        flush();
        readingEnded(session, connection, e, raised);
    }
}

void TcpClient::readingEnded(Session &session, Connection &connection, const std::exception &e, bool raised)
{
    const QString reason = failureText(session, e, waittext::readTimedOut);
    // A writer that found the end first has said why.
    session.transfers->connectionEnded(reason);
    // The peer went away, or the stream can no longer be trusted: either way the connection ends.
    const bool wasOpen = session.open.exchange(false);
    session.finish();
    // A message the writer was sending when the socket failed under it (its wait ran out, say) has said
    // why first: once the socket is shut and the session finished, every write and wait of the writer
    // ends at once.
    {
        const auto writing = connection.writeLock();
    }
    if (wasOpen) {
        if (!raised)
            post(session.serial, [this] { Q_EMIT raiseRequested(); });
        postStatus(session, Status::Disconnected);
    }
}

void TcpClient::waitForLine(Connection &connection)
{
    while (!connection.hasBufferedLine()) {
        // Part of a line is here: the rest is a read under way, within the connection's wait limit.
        if (connection.bufferedBytes() > 0) {
            connection.waitForLine();
            return;
        }
        // Between lines the server may stay silent as long as it likes. A shutdown of the socket (the
        // user's disconnect) wakes this wait; what a TLS record held that was no data (a session
        // ticket) brings nothing to the buffer, and the wait goes on.
        if (!connection.hasPendingInput()) {
            pollfd socket{connection.nativeHandle(), POLLIN, 0};
            if (::poll(&socket, 1, -1) < 0 && errno != EINTR)
                throw SocketError(errno, std::strerror(errno));
        }
        connection.receiveNow();
    }
}

void TcpClient::runWriter(Session &session)
{
    for (;;) {
        std::function<void(Connection &)> job;
        Connection *connection = nullptr;
        {
            std::unique_lock<std::mutex> lock(session.mutex);
            session.wake.wait(
                lock, [&] { return session.finished || (session.connection && !session.jobs.empty()); });
            if (session.finished)
                return;
            job = std::move(session.jobs.front());
            session.jobs.pop_front();
            connection = session.connection.get();
        }
        job(*connection);
    }
}

bool TcpClient::enqueue(std::function<void(Connection &)> job)
{
    return isConnected() && queueJob(*m_session, std::move(job));
}

bool TcpClient::queueJob(Session &session, std::function<void(Connection &)> job,
                         std::shared_ptr<QByteArray> chat)
{
    std::lock_guard<std::mutex> lock(session.mutex);
    if (session.finished)
        return false;
    // What comes after this job joins its lines when it writes chat lines, and never those before it.
    session.openChat = std::move(chat);
    session.jobs.push_back(std::move(job));
    session.wake.notify_all();
    return true;
}

void TcpClient::sendChat(const QString &line)
{
    wire::checkOneLine(line, QStringLiteral("chat line"));
    const QByteArray framed = wire::encode(line) + "\r\n";
    if (!isConnected())
        return;
    Session *session = m_session.get();
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        if (session->openChat) {
            session->openChat->append(framed);
            return;
        }
    }
    auto batch = std::make_shared<QByteArray>(framed);
    queueJob(
        *session,
        [client = this, session, batch](Connection &connection) {
            QByteArray lines;
            {
                std::lock_guard<std::mutex> lock(session->mutex);
                lines.swap(*batch);
                if (session->openChat == batch)
                    session->openChat.reset();
            }
            const auto writing = connection.writeLock();
            try {
                session->counters.addOut(0, lines.count('\n'));
                connection.writeFramed(lines);
            } catch (const std::exception &e) {
                // The connection has closed itself; the reader reports it at its next tick.
                client->failureText(*session, e, waittext::writeTimedOut);
            }
        },
        batch);
}

void TcpClient::requestFile(const QString &path)
{
    wire::checkOneLine(path, QStringLiteral("requested path"));
    Session *session = m_session.get();
    enqueue([this, session, path, bytes = wire::encode(path)](Connection &connection) {
        const auto lock = connection.writeLock();
        try {
            if (session->extension)
                connection.WriteLines(extension::requestLines(
                    path, session->transfers->offerFor(namePart(path), extension::MaxBodySize)));
            else
                connection.WriteLines({wire::CmdRecvFile, bytes});
        } catch (const std::exception &e) {
            // As for a chat line.
            failureText(*session, e, waittext::writeTimedOut);
        }
    });
}

void TcpClient::shutdownSending()
{
    enqueue([](Connection &connection) {
        const auto lock = connection.writeLock();
        connection.shutdownWrite();
    });
}

qint64 TcpClient::bytesReceived() const
{
    return m_session ? m_session->progress.count(WorkMode::Read) : 0;
}

void TcpClient::sendBytes(QByteArray bytes, traffic::Origin origin)
{
    if (bytes.isEmpty())
        return;
    Session *session = m_session.get();
    enqueue([this, session, bytes = std::move(bytes), origin](Connection &connection) {
        const auto writing = connection.writeLock();
        try {
            connection.writeFramed(bytes);
            session->counters.addOut(0, 1);
            if (m_traffic.bytes)
                m_traffic.bytes(session->stream, traffic::Direction::Out, bytes, origin);
        } catch (const std::exception &e) {
            // As for a chat line.
            failureText(*session, e, waittext::writeTimedOut);
        }
    });
}

traffic::Counts TcpClient::counts() const
{
    return m_session ? m_session->counters.counts() : traffic::Counts{};
}

bool TcpClient::upload(const QString &path)
{
    if (!isConnected() || !QFileInfo(path).isFile())
        return false;
    if (m_session->raw)
        return uploadRaw(path);
    // The file goes to the writer thread with a name of its own, down to the characters: a name shared
    // with the caller's string would be freed inside Qt on either thread.
    auto file = std::make_shared<QFile>(QString(path.unicode(), path.size()));
    if (!file->open(QIODevice::ReadOnly))
        throw ProtocolError(logtext::cannotOpen(path, file->errorString()).toStdString());
    const qint64 size = file->size();
    wire::checkSendable(path, size, speaksExtension() ? extension::MaxBodySize : wire::MaxBodySize);
    // The writer thread reads and closes it; it has no events to receive anywhere.
    file->moveToThread(nullptr);
    Session *session = m_session.get();
    return enqueue([session, file, name = namePart(path), size](Connection &) {
        session->transfers->sendUpload(*file, name, size);
    });
}

bool TcpClient::uploadFolder(const QString &dir)
{
    if (!isConnected() || m_session->raw || !QFileInfo(dir).isDir())
        return false;
    // Refused before a byte goes, as a file too large for the size line is.
    if (!speaksExtension())
        throw ProtocolError(treetext::plainPeer().toStdString());
    const QString path(dir.unicode(), dir.size());
    wire::checkOneLine(QFileInfo(path).fileName(), QStringLiteral("folder name"));
    Session *session = m_session.get();
    return enqueue([this, session, path](Connection &) {
        extension::LocalTree tree;
        try {
            // Walked on the writer: a large tree costs the owner's thread nothing.
            tree = extension::walkTree(path);
        } catch (const std::exception &e) {
            const QString error = textOf(e);
            post(session->serial, [this, error] { Q_EMIT uploadFinished(error); });
            return;
        }
        session->transfers->sendFolder(tree);
    });
}

void TcpClient::requestFolder(const QString &path)
{
    wire::checkOneLine(path, QStringLiteral("requested path"));
    if (!isConnected() || m_session->raw)
        return;
    if (!speaksExtension())
        throw ProtocolError(treetext::plainPeer().toStdString());
    Session *session = m_session.get();
    enqueue([session, path = QString(path.unicode(), path.size())](Connection &) {
        session->transfers->requestTree(path);
    });
}

bool TcpClient::uploadRaw(const QString &path)
{
    auto file = std::make_shared<QFile>(QString(path.unicode(), path.size()));
    if (!file->open(QIODevice::ReadOnly))
        throw ProtocolError(logtext::cannotOpen(path, file->errorString()).toStdString());
    file->moveToThread(nullptr);
    Session *session = m_session.get();
    // The file's bytes alone, a piece at a time, each told to the traffic as it goes.
    return enqueue([this, session, file](Connection &connection) {
        QString error;
        const qint64 size = file->size();
        session->progress.workBegin(WorkMode::Write, size);
        qint64 sent = 0;
        try {
            QByteArray piece(Connection::ChunkSize, Qt::Uninitialized);
            for (;;) {
                const qint64 n = file->read(piece.data(), piece.size());
                if (n < 0)
                    throw ProtocolError(
                        logtext::cannotOpen(file->fileName(), file->errorString()).toStdString());
                if (n == 0)
                    break;
                const QByteArray bytes = piece.left(n);
                {
                    const auto writing = connection.writeLock();
                    connection.writeFramed(bytes);
                }
                sent += n;
                session->progress.work(WorkMode::Write, sent);
                if (m_traffic.bytes)
                    m_traffic.bytes(session->stream, traffic::Direction::Out, bytes, traffic::Origin::Typed);
            }
            session->counters.addOut(0, 1);
        } catch (const std::exception &e) {
            error = failureText(*session, e, waittext::writeTimedOut);
        }
        session->progress.workEnd(WorkMode::Write);
        file->close();
        post(session->serial, [this, error] { Q_EMIT uploadFinished(error); });
    });
}

bool TcpClient::speaksExtension() const
{
    return m_session && m_session->extension.load();
}

bool TcpClient::isEncrypted() const
{
    return m_session && m_session->encrypted.load();
}

int TcpClient::progressPosition(qint64 count, qint64 max, int current)
{
    if (max == 0)
        return current;
    const double exact = double(count) / double(max) * 100.0;
    double whole = std::floor(exact);
    const double fraction = exact - whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0))
        whole += 1.0;
    return int(std::clamp(whole, 0.0, 100.0));
}

} // namespace tolvane
