#include "client/TcpClient.h"

#include "protocol/Extension.h"
#include "protocol/Sha256.h"

#include "client/Dialer.h"
#include "protocol/LogText.h"
#include "protocol/ProtocolError.h"
#include "protocol/ReceivedFile.h"
#include "protocol/TextFormat.h"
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
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tolvane {

namespace {

QString textOf(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// Bytes written to a socket that the peer's end has not acknowledged yet (0 when it can't tell).
qint64 unacknowledgedBytes(int fd)
{
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

// Between two Tolvanes a line that begins with the offer's word is the protocol's, well formed or not;
// a chat line relayed by the server begins with its sender's address.
bool isOfferLine(QByteArrayView line)
{
    return line == extension::CmdOffer ||
           (line.startsWith(extension::CmdOffer) && line.size() > extension::CmdOffer.size() &&
            line.at(extension::CmdOffer.size()) == ' ');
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
    qint64 queuedBytes() const { return unacknowledgedBytes(m_fd); }

    TcpClient &m_client;
    const quint64 m_session;
    std::atomic<int> m_fd{-1};
    // The reader only touches the read entry, the writer only the write entry.
    Direction m_direction[2];
    std::atomic<qint64> m_count[2] = {0, 0};
};

// One connection attempt and, once it succeeds, the connection with its reader and writer threads.
// The client owns it from the UI thread; the threads get a reference and are joined before it goes.
struct TcpClient::Session
{
    Session(TcpClient &client, quint64 number, const QString &folder, std::chrono::milliseconds limit)
        : serial(number), downPath(folder), timeLimit(limit), progress(client, number)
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

    // No more work: shut the socket, which wakes a reader or writer blocked on it, and stop both threads.
    void finish()
    {
        cancelled = true;
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        if (connection)
            connection->Disconnect();
        wake.notify_all();
    }

    // Told with every event of this connection: the owner drops the events of an older one.
    const quint64 serial;
    const QString downPath;
    const std::chrono::milliseconds timeLimit;
    Progress progress;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> connecting{true};
    // Arbiter of the one report of a close: whoever turns it off tells the window.
    std::atomic<bool> open{false};
    // Lines the reader has taken so far: the server is still talking.
    std::atomic<quint64> linesTaken{0};
    // Once connected: the stream is encrypted; both ends speak the protocol of two Tolvanes.
    std::atomic<bool> encrypted{false};
    std::atomic<bool> extension{false};
    // A wait passed the time limit and it has been told: the failures it brings about say no more.
    std::atomic<bool> timedOut{false};

    // This mutex guards the fields below it.
    std::mutex mutex;
    std::condition_variable wake;
    std::unique_ptr<Connection> connection; // set once by the reader, then kept until the session goes
    std::deque<std::function<void(Connection &)>> jobs;
    // Chat lines queued since the last other job, waiting for the writer: lines asked for while it is
    // busy go out together in one write, in the order asked.
    std::shared_ptr<QByteArray> openChat;
    // Between two Tolvanes: the server's offers for the upload under way, as the reader takes them;
    // and what this side offered with each request or fetch not yet delivered, in the order sent.
    std::deque<extension::Offer> uploadOffers;
    bool awaitingOffer = false; // an upload's header is going out: its offer is the next to come
    QString offerError;         // what came instead of the offer: the upload fails with it
    struct Offered
    {
        // The part taken for the delivery when its offer was made: its delivery writes on that file.
        std::shared_ptr<ReceivedFile::Part> part;
    };
    std::deque<Offered> deliveryOffers;
    // Pushes the reader has queued a fetch for that has not been written yet.
    int fetchesQueued = 0;
    bool finished = false;
    // Why the reader ended the connection, when it did.
    QString closeReason;

    std::thread reader;
    std::thread writer;
};

TcpClient::TcpClient(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<tolvane::WorkMode>("tolvane::WorkMode");
    qRegisterMetaType<tolvane::TcpClient::Status>("tolvane::TcpClient::Status");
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
    // The owner's thread takes the events as its loop runs and never waits here; the session's end
    // (a disconnect, the client going) wakes the reader within a slice.
    std::unique_lock<std::mutex> lock(m_eventsMutex);
    while (m_queuedBytes > 0 && m_queuedBytes + bytes > MaxQueuedBytes && !session.cancelled.load() &&
           !m_closing.load())
        m_room.wait_for(lock, std::chrono::milliseconds(50));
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
    m_session = std::make_unique<Session>(*this, ++m_serial, m_downPath, m_timeLimit);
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
        Dialer dialer(session.cancelled, session.timeLimit);
        if (!Dialer::isAddress(host))
            postStatus(session, Status::Resolving);
        const auto endpoints = dialer.resolve(host, port);
        postStatus(session, Status::Connecting);
        std::unique_ptr<Connection> made = dialer.connect(endpoints);
        // Every wait of a read or a write on it from here on, the handshake's too.
        made->setWaitLimit(session.timeLimit);
        if (m_wrap)
            made = m_wrap(std::move(made), host, port, session.cancelled);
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
    postStatus(session, Status::Connected);
    post(session.serial, [this] { Q_EMIT connected(); });
    receiveLoop(session, *connection);
}

void TcpClient::receiveLoop(Session &session, Connection &connection)
{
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
                    ++session.linesTaken;
                    if (line == wire::CmdRecvFile) {
                        flush();
                        receiveDelivery(session, connection);
                    } else if (session.extension && (line == extension::CmdPush || isOfferLine(line))) {
                        // An offer for the upload, or a push to fetch: nothing to show. What was taken
                        // before it goes first: a push reads on past the buffer.
                        flush();
                        takeExtensionLine(session, connection, line);
                    } else if (m_lineSink) {
                        wireBatch.push_back(line);
                    } else if (m_logSink) {
                        m_logSink(wire::decode(line.toByteArray()));
                    } else {
                        batch << wire::decode(line.toByteArray());
                        batchBytes += line.size();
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
        const QString reason = failureText(session, e, waittext::readTimedOut);
        {
            std::lock_guard<std::mutex> lock(session.mutex);
            // A writer that found the end first has said why.
            if (session.closeReason.isEmpty())
                session.closeReason = reason;
            session.wake.notify_all();
        }
        // The peer went away, or the stream can no longer be trusted: either way the connection ends.
        const bool wasOpen = session.open.exchange(false);
        session.finish();
        // A message the writer was sending when the socket failed under it (its wait ran out, say)
        // has said why first: once the socket is shut and the session finished, every write and wait
        // of the writer ends at once.
        {
            const auto writing = connection.writeLock();
        }
        if (wasOpen) {
            if (!raised)
                post(session.serial, [this] { Q_EMIT raiseRequested(); });
            postStatus(session, Status::Disconnected);
        }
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

void TcpClient::receiveDelivery(Session &session, Connection &connection)
{
    post(session.serial, [this] { Q_EMIT deliveryStarted(); });
    // What the delivery was and where it went, from the steps it logs: the file has its name once the
    // place it was stored is the download folder's entry of that name (not a part).
    QString name;
    bool named = false;
    const QString namePrefix = logtext::fileName(QString());
    const auto log = [&](const QString &line) {
        if (name.isNull() && line.startsWith(namePrefix)) {
            name = line.mid(namePrefix.size());
        } else if (!name.isNull() && line.startsWith(logtext::location(QString()))) {
            try {
                named = line == logtext::location(session.downPath + ReceivedFile::storedName(name));
            } catch (const ProtocolError &) {
                named = false;
            }
        }
        postLog(session, line);
    };
    const auto finished = [&](bool stored) {
        post(session.serial, [this, name, stored] { Q_EMIT deliveryFinished(name, stored); });
    };
    if (!session.extension) {
        ReceivedFile::receive(connection, session.downPath, log);
        finished(named);
        return;
    }
    // Delivered in the order asked for: the first offer not yet answered is this one's.
    ReceivedFile::Verified verified;
    {
        std::lock_guard<std::mutex> lock(session.mutex);
        if (!session.deliveryOffers.empty()) {
            verified.part = std::move(session.deliveryOffers.front().part);
            session.deliveryOffers.pop_front();
        }
    }
    const QByteArray digest = ReceivedFile::receive(connection, session.downPath, log, &verified);
    if (!digest.isEmpty())
        post(session.serial, [this, hex = QString::fromLatin1(digest)] { Q_EMIT digestChecked(hex); });
    // A digest that differs leaves only the part: no digest comes back then.
    finished(named && !digest.isEmpty());
}

void TcpClient::takeExtensionLine(Session &session, Connection &connection, QByteArrayView line)
{
    if (line != extension::CmdPush) {
        // Taken only while an upload waits for one: any other is a server out of step, and ignored.
        // One that can't be read is no offer, and the upload that waits for it fails.
        std::optional<extension::Offer> offer = extension::parseOffer(line);
        std::lock_guard<std::mutex> lock(session.mutex);
        if (session.awaitingOffer) {
            session.awaitingOffer = false;
            if (offer)
                session.uploadOffers.push_back(std::move(*offer));
            else
                session.offerError = waittext::notAnOffer(wire::decode(line.toByteArray()));
            session.wake.notify_all();
        }
        return;
    }
    // A file the server pushes: fetched at once, with what the part file of an earlier try holds.
    const QByteArray id = connection.ReadLine();
    const QString name = wire::decode(connection.ReadLine());
    const qint64 size = wire::parseSize(connection.ReadLine(), extension::MaxBodySize);
    if (extension::parseId(id) < 0 || size < 0)
        throw ProtocolError("not a push: " + id.toStdString());
    {
        // A server that announces more than it delivers gets no more fetches: what a push costs here
        // (a job, an offer held for its delivery) stays bounded whatever the server sends. The push
        // stays the server's, and ends with the connection.
        std::lock_guard<std::mutex> lock(session.mutex);
        if (session.fetchesQueued + qsizetype(session.deliveryOffers.size()) >= MaxPendingFetches)
            return;
        ++session.fetchesQueued;
    }
    queueJob(session, [this, &session, id, name, size](Connection &writing) {
        const auto lock = writing.writeLock();
        const auto fetched = [&session] {
            std::lock_guard<std::mutex> counting(session.mutex);
            --session.fetchesQueued;
        };
        try {
            // Its offer is held from here on, in the fetch's place.
            const QByteArray offer = offerFor(session, name, size);
            fetched();
            writing.WriteLines({extension::CmdFetch, id, offer});
        } catch (const std::exception &e) {
            // As for a chat line.
            failureText(session, e, waittext::writeTimedOut);
        }
    });
}

QByteArray TcpClient::offerFor(Session &session, const QString &name, qint64 size)
{
    Session::Offered offered;
    QByteArray line = extension::offerLine(extension::Offer{0, Sha256().hex()});
    try {
        offered.part = ReceivedFile::Part::take(session.downPath, ReceivedFile::storedName(name), size,
                                                {[&session] { return session.cancelled.load(); }});
        line = extension::offerLine(offered.part->offer());
    } catch (const ProtocolError &) {
        // A name this side won't store: nothing held; the delivery is refused when it comes.
    }
    std::lock_guard<std::mutex> lock(session.mutex);
    session.deliveryOffers.push_back(std::move(offered));
    return line;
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
                connection.WriteLines(
                    {wire::CmdRecvFile, bytes, offerFor(*session, namePart(path), extension::MaxBodySize)});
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

bool TcpClient::upload(const QString &path)
{
    if (!isConnected() || !QFileInfo(path).isFile())
        return false;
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
    return enqueue([this, session, file, name = namePart(path), size](Connection &connection) {
        sendUpload(*session, connection, *file, name, size);
    });
}

void TcpClient::sendUpload(Session &session, Connection &connection, QFile &file, const QString &name, qint64 size)
{
    QString error;
    {
        const auto lock = connection.writeLock();
        try {
            if (session.extension) {
                std::lock_guard<std::mutex> waiting(session.mutex);
                session.awaitingOffer = true;
            }
            connection.WriteLine(wire::CmdSendFile);
            postLog(session, logtext::sendFile());
            connection.WriteLine(wire::encode(name));
            postLog(session, logtext::fileName(name));
            connection.WriteLine(QByteArray::number(size));
            postLog(session, logtext::fileSize(size));
            if (session.extension)
                sendVerifiedBody(session, connection, file, size);
            else
                connection.WriteBody(file, size);
        } catch (const std::exception &e) {
            error = failureText(session, e, waittext::writeTimedOut);
            // Part of the message may be on the wire: whatever followed would be read as the rest of it.
            connection.Disconnect();
        }
    }
    file.close();
    if (error.isEmpty())
        error = settleUpload(session, connection, size);
    postLog(session, logtext::sent());
    post(session.serial, [this, error = std::move(error)] { Q_EMIT uploadFinished(error); });
}

void TcpClient::sendVerifiedBody(Session &session, Connection &connection, QFile &file, qint64 size)
{
    // The server says what it holds of the file already; the body goes on from there when this file
    // begins with those bytes, and the digest of the whole file follows it.
    extension::Offer offer;
    {
        const auto ready = [&] {
            return session.finished || !session.uploadOffers.empty() || !session.offerError.isEmpty();
        };
        std::unique_lock<std::mutex> lock(session.mutex);
        if (session.timeLimit.count() > 0) {
            if (!session.wake.wait_for(lock, session.timeLimit, ready)) {
                session.awaitingOffer = false;
                lock.unlock();
                throw ProtocolError(
                    tellTimedOut(session, waittext::offerTimedOut(session.timeLimit)).toStdString());
            }
        } else {
            session.wake.wait(lock, ready);
        }
        if (!session.offerError.isEmpty()) {
            const QString error = std::exchange(session.offerError, QString());
            throw ProtocolError(error.toStdString());
        }
        if (session.uploadOffers.empty())
            throw ProtocolError(errors::ConnectionClosedGracefully);
        offer = std::move(session.uploadOffers.front());
        session.uploadOffers.pop_front();
    }
    Sha256 digest;
    const qint64 from = offer.offset <= size && extension::beginsWith(file.handle(), offer, digest,
                                                                      extension::forPeer(connection, false))
                            ? offer.offset
                            : 0;
    if (from == 0)
        digest = Sha256();
    if (from > 0)
        postLog(session, logtext::resumedFrom(from));
    connection.WriteLine(QByteArray::number(from));
    // Hashed beside the sending, going on from the bytes the server has.
    Sha256Beside hashing(digest);
    connection.WriteBody(file, size, from, &hashing);
    const QByteArray hex = hashing.hex();
    connection.WriteLine(hex);
    postLog(session, logtext::digest(QString::fromLatin1(hex)));
    post(session.serial, [this, hex = QString::fromLatin1(hex)] { Q_EMIT digestChecked(hex); });
}

bool TcpClient::speaksExtension() const
{
    return m_session && m_session->extension.load();
}

bool TcpClient::isEncrypted() const
{
    return m_session && m_session->encrypted.load();
}

QString TcpClient::settleUpload(Session &session, Connection &connection, qint64 size)
{
    // The last byte in this end's socket is not yet the server's: a reset would throw away what is still
    // on the way, and a server that refused the file closes as soon as it has read its name. So the
    // upload is done once the server's end has acknowledged every byte and then either talks on (a line
    // arrives) or leaves the connection open for a short while.
    const auto closed = [&session] {
        if (!session.finished)
            return QString();
        return session.closeReason.isEmpty() ? QString::fromUtf8(errors::ConnectionClosedGracefully)
                                             : session.closeReason;
    };
    const int fd = connection.nativeHandle();
    std::unique_lock<std::mutex> lock(session.mutex);
    // The server's end must go on acknowledging: one that takes nothing for the time limit has gone.
    qint64 unacknowledged = -1;
    auto movedAt = std::chrono::steady_clock::now();
    for (;;) {
        if (const QString error = closed(); !error.isEmpty())
            return error;
        const qint64 now = unacknowledgedBytes(fd);
        if (now == 0)
            break;
        if (now != unacknowledged) {
            unacknowledged = now;
            movedAt = std::chrono::steady_clock::now();
        } else if (session.timeLimit.count() > 0 &&
                   std::chrono::steady_clock::now() - movedAt >= session.timeLimit) {
            lock.unlock();
            // Told before the close, which the reader reports.
            const QString line = tellTimedOut(session, waittext::writeTimedOut(session.timeLimit));
            connection.Disconnect();
            return line;
        }
        session.wake.wait_for(lock, std::chrono::milliseconds(5));
    }
    // A server's end acknowledges no more than its receive buffer holds unless the server reads: the whole
    // of a larger body acknowledged means the server took it, so only a smaller one needs the wait.
    if (size > GraceBodyLimit)
        return closed();
    const quint64 lines = session.linesTaken.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(UploadGraceMs);
    while (session.linesTaken.load() == lines) {
        if (const QString error = closed(); !error.isEmpty())
            return error;
        if (session.wake.wait_for(lock, std::chrono::milliseconds(10)) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            break;
    }
    return closed();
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
