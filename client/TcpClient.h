#pragma once

#include "protocol/Connection.h"
#include "protocol/FolderTree.h"
#include "protocol/Traffic.h"
#include "protocol/WireText.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tolvane {

// The client's connection to a server: connect and disconnect, the receive of chat lines and
// deliveries as they come, and sending chat lines, file requests and uploads. It keeps the connection
// and its receive loop; what a transfer does is the connection's ClientTransfers'.
//
// The window owns it and calls it from the UI thread; it never waits on the network there. Connecting
// and reading run on a reader thread, writing on a writer thread that sends one message after the
// other in the order they were asked for. What these threads have to tell goes into one queue, in
// order, and is emitted as signals from the owner's event loop; the threads never wait for it. Each
// event belongs to one connection, and the events of a connection that has been replaced by a new one
// are dropped.
class TcpClient : public QObject
{
    Q_OBJECT

public:
    enum class Status { Resolving, Connecting, Connected, Disconnecting, Disconnected };
    Q_ENUM(Status)

    explicit TcpClient(QObject *parent = nullptr);
    // Shuts the connection down and waits for its threads, which wake at once; emits nothing more.
    ~TcpClient() override;

    // Where deliveries are stored, ending in a separator. Takes effect at the next connect.
    void setDownPath(const QString &folder);
    // Where received chat lines and transfer log lines go. Set, they are handed to sink on the client's
    // own threads as they come, in order per thread, and lineReceived and messageLogged are not
    // emitted; so a flood of lines never queues an event per line. Set it while not connected.
    void setLogSink(std::function<void(const QString &line)> sink) { m_logSink = std::move(sink); }
    // Set, received chat lines go there instead of the log sink, as they came from the wire, a batch
    // at a time. Set it while not connected.
    void setLineSink(wire::LineSink sink) { m_lineSink = std::move(sink); }

    // Set, each connection once made goes through wrap before anything is sent or read, and the
    // connection it returns is the one used (an encrypted layer hands back its plain end). It runs on
    // the reader thread; what it throws fails the connect. Set it while not connected.
    using ConnectionWrapper =
        std::function<std::unique_ptr<Connection>(std::unique_ptr<Connection> made, const QString &host,
                                                  quint16 port, const std::atomic<bool> &cancelled)>;
    void setConnectionWrapper(ConnectionWrapper wrap) { m_wrap = std::move(wrap); }

    // How long any wait on the server may last: the connect, the wrapper's handshake (it is the
    // connection's wait limit then), each write's progress, each read of a line or body under way, the
    // server's offer for an upload, its acknowledgement of the upload's bytes. Past it the connection
    // ends; timedOut says what did not come (the connect's fails with it instead). Waiting for the
    // server to begin saying something is no such wait. Takes effect at the next connect.
    static constexpr std::chrono::milliseconds DefaultTimeLimit{30000};
    void setTimeLimit(std::chrono::milliseconds limit) { m_timeLimit = limit; }

    // Starts connecting; false (and nothing else) while a connect is under way or a connection is open.
    // Then: statusChanged(Resolving) when host is a name, statusChanged(Connecting),
    // statusChanged(Connected), connected(); or, after the statuses so far, connectFailed(error).
    bool connectToHost(const QString &host, quint16 port);
    // The user's disconnect. Open: statusChanged(Disconnecting), the socket is shut, disconnected(),
    // statusChanged(Disconnected), all before it returns. Already closed: nothing at all.
    void disconnectFromHost();
    // From connected() until a disconnect or a detected close.
    bool isConnected() const;
    // Of the connection now: encrypted; both ends speak the protocol of two Tolvanes (resume, digests,
    // files of any size).
    bool isEncrypted() const;
    bool speaksExtension() const;
    bool isConnecting() const;

    // Raw mode, taking effect at the next connect: the connection is bytes only. Nothing of the protocol
    // applies (no framing, no line limit, no command, no CP949): what the server sends goes to the
    // traffic sink as it is read (lineReceived is never emitted), and what is sent goes as it is.
    void setRaw(bool raw) { m_raw = raw; }
    bool isRaw() const { return m_raw; }
    // Where a raw connection's traffic is told (protocol/Traffic.h), on the client's threads; set it
    // while not connected.
    void setTrafficSink(traffic::Sink sink) { m_traffic = std::move(sink); }
    // Raw bytes to the server, queued to the writer in the order asked; nothing when not connected.
    void sendBytes(QByteArray bytes, traffic::Origin origin = traffic::Origin::Typed);
    // What went each way on the connection now (or the last one), in every mode: in the protocol,
    // messages are lines.
    traffic::Counts counts() const;

    // Lines taken in one go before they are handed on together, and the most bytes of them.
    static constexpr int MaxBatch = 4096;
    static constexpr qsizetype MaxBatchBytes = 1 << 20;
    // The most bytes of received lines waiting for the owner's thread: past it the reader stops reading
    // the server until the owner has taken some, so a server that floods costs no memory.
    static constexpr qsizetype MaxQueuedBytes = 4 << 20;

    // Sends one chat line (encoded to CP949). Nothing when not connected. Throws ProtocolError, sending
    // nothing, when the line holds CR, LF or NUL.
    void sendChat(const QString &line);
    // Asks the server for the file at path on its machine. Nothing when not connected. Throws as sendChat.
    void requestFile(const QString &path);
    // Sends the file at path. Returns false, doing nothing, when not connected or when no such file
    // exists. Throws ProtocolError, before anything is sent or logged, when the file can't be opened,
    // is too large for the size line or its name is not one line.
    // The upload is finished (uploadFinished) once the server could have taken all of it: its end has
    // acknowledged every byte, and then, for a body of up to GraceBodyLimit bytes, it sent a line or
    // kept the connection open for UploadGraceMs (ClientTransfers' limits). A close or reset before
    // that is the upload's error.
    // In raw mode the file's bytes alone go, whatever its size or name.
    bool upload(const QString &path);
    // Between two Tolvanes: sends the folder at dir as its tree (each folder by its path relative to dir,
    // kept even when empty; each file resumed, proved by SHA-256 and given its time on its own, or
    // skipped when the server holds that very file already). Links and special files in it are not
    // sent (each logged). Returns false, doing nothing, when not connected, in raw mode, or dir is no
    // folder. Throws ProtocolError, before anything is sent, when the server is no Tolvane over TLS
    // (a folder goes only there) or the folder's name is not one line. Each item is told by itemStarted
    // and itemEnded; then uploadFinished, its error empty only when every item arrived or was there.
    bool uploadFolder(const QString &dir);
    // Between two Tolvanes: asks for the folder at path in the server's download folder; its tree comes
    // into this side's download folder as a folder upload goes (itemStarted, itemEnded for each item),
    // then folderFinished. Nothing else is sent to the server until it is over. Nothing when not
    // connected. Throws ProtocolError, sending nothing, when the server is no Tolvane over TLS, or the
    // path is not one line.
    void requestFolder(const QString &path);
    // Sends nothing more after what is queued: the server sees the end of input and, once it has
    // answered all, closes (statusChanged(Disconnected)); so a close never resets what it still reads.
    void shutdownSending();
    // Body bytes of the delivery being received so far; it grows while one arrives.
    qint64 bytesReceived() const;

    // The progress bar's position after count of max bytes: the nearest integer to count / max × 100,
    // ties to even, clamped to 0..100; current when max is 0.
    static int progressPosition(qint64 count, qint64 max, int current);

Q_SIGNALS:
    void statusChanged(tolvane::TcpClient::Status status);
    void connected();
    void connectFailed(const QString &error);
    // Only after the user's disconnect; a close found by the reader gives statusChanged(Disconnected)
    // alone, after raiseRequested().
    void disconnected();

    // Input has arrived: bring the window to the front (once for the lines read in one go).
    void raiseRequested();
    void lineReceived(const QString &text);
    // A delivery begins (stop the receive timer) and is over (start it again): name as the server gave
    // it; stored when the whole file, checked where both ends speak the protocol of two Tolvanes, now
    // has its name in the download folder (else at most its part is kept). A delivery that fails
    // halfway ends with the connection's close instead.
    void deliveryStarted();
    void deliveryFinished(const QString &name, bool stored);
    // A transfer log line for the message memo.
    void messageLogged(const QString &line);
    // The upload's message is over; error is empty when it was sent whole.
    void uploadFinished(const QString &error);
    // Between two Tolvanes: the SHA-256 of the file just sent, or of the one just received and found
    // to be the sender's, after the transfer's end.
    void digestChecked(const QString &hex);
    // A hash that lasts more than a moment (the check of what the server holds of a file before it is
    // sent on, or of what this side holds) has got done of total bytes: a face shows it as checking.
    void hashProgress(qint64 done, qint64 total);
    // An item of a folder under way (a file, or a folder with size 0; path relative to the folder)
    // begins, and ends: Done (sent, or received, and checked), Skipped (the other side held that very
    // file already) or Failed with its reason. One end for every start, in order.
    void itemStarted(const QString &path, qint64 size);
    void itemEnded(const QString &path, qint64 size, tolvane::extension::ItemOutcome outcome,
                   const QString &reason);
    // A folder asked for (requestFolder) is over: name as the server sent it (else the path asked for);
    // error empty when every item arrived whole and checked, or was here already.
    void folderFinished(const QString &name, const QString &error);
    // A wait on the server passed the time limit; the connection ends. line says what did not come.
    void timedOut(const QString &line);

    // Progress of body transfers. work comes for the first piece, then when the rounded percentage
    // changes or a moment has passed since the last one, and with the last count before workEnd (which
    // comes also after a failure: a last count short of max means the transfer was cut short).
    void workBegin(tolvane::WorkMode mode, qint64 max);
    void work(tolvane::WorkMode mode, qint64 count);
    void workEnd(tolvane::WorkMode mode);
    // Of an upload, just before each of its work signals and once more before its end: the bytes of the
    // body that have left this machine, those handed to the socket less those still in its send queue.
    void workLeftMachine(qint64 count);

private:
    struct Session;
    class Progress;
    class TransferEvents;

    struct Event
    {
        quint64 session = 0;
        std::function<void()> emit;
        qsizetype bytes = 0; // of received lines it shows
    };

    // Called from the client's threads: queue an event of a session for the owner's thread.
    void post(quint64 session, std::function<void()> event, qsizetype bytes = 0);
    void postStatus(Session &session, Status status);
    void postLog(Session &session, QString line);
    // The reader's: waits, as long as the connection lasts, until the owner has taken enough of the
    // received lines queued for it that bytes more fit.
    void waitForRoom(Session &session, qsizetype bytes);
    // The text of a failure: a wait past the time limit says what did not come (and is told once with
    // timedOut); any other failure its own text.
    QString failureText(Session &session, const std::exception &e,
                        QString (*timedOutText)(std::chrono::milliseconds));
    QString tellTimedOut(Session &session, const QString &line);
    Q_INVOKABLE void deliverEvents();

    bool enqueue(std::function<void(Connection &)> job);
    // The same from any of the session's threads; chat, when the job writes chat lines: lines asked for
    // before it runs join them there.
    static bool queueJob(Session &session, std::function<void(Connection &)> job,
                         std::shared_ptr<QByteArray> chat = nullptr);
    void runReader(Session &session, const QString &host, quint16 port);
    void runWriter(Session &session);
    void receiveLoop(Session &session, Connection &connection);
    bool uploadRaw(const QString &path);
    // A raw connection's: every byte to the traffic sink as it comes, until the server's end.
    void rawLoop(Session &session, Connection &connection);
    // The reader's end of a connection, after its loop ended with e.
    void readingEnded(Session &session, Connection &connection, const std::exception &e, bool raised);
    // Waits until the buffer holds a line: for the server to begin one with no limit, for its rest
    // within the time limit.
    static void waitForLine(Connection &connection);

    QString m_downPath;
    std::function<void(const QString &)> m_logSink;
    wire::LineSink m_lineSink;
    ConnectionWrapper m_wrap;
    bool m_raw = false;
    traffic::Sink m_traffic;
    std::chrono::milliseconds m_timeLimit = DefaultTimeLimit;
    std::unique_ptr<Session> m_session;

    // This mutex guards the events the threads have queued for the owner's thread.
    std::mutex m_eventsMutex;
    std::deque<Event> m_events;
    // Bytes of received lines in m_events; the reader waits on room while they are too many, woken
    // when the owner takes some or the session ends.
    qsizetype m_queuedBytes = 0;
    std::condition_variable m_room;
    bool m_deliveryPosted = false;
    quint64 m_serial = 0;
    std::atomic<bool> m_closing{false};
};

} // namespace tolvane

Q_DECLARE_METATYPE(tolvane::WorkMode)
