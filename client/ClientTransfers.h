#pragma once

#include "client/OneShot.h"
#include "protocol/Connection.h"
#include "protocol/Extension.h"
#include "protocol/FolderTree.h"
#include "protocol/ReceivedFile.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace tolvane {

// What the client's transfers do on one connection: an upload (between two Tolvanes with the
// server's offer, its resume and its digest), a delivery, the offer made with a request and the fetch
// of a pushed file. The reader thread hands it the lines that begin a delivery or belong to the
// protocol of two Tolvanes; the writer thread runs its uploads and fetches. It is handed the
// connection, the download folder and the time limit, and tells what happens through Events; it
// never reaches back into the client.
class ClientTransfers
{
public:
    // What a transfer tells, called on the thread that runs it.
    class Events
    {
    public:
        virtual void log(const QString &line) = 0;
        virtual void deliveryStarted() = 0;
        virtual void deliveryFinished(const QString &name, bool stored) = 0;
        virtual void uploadFinished(const QString &error) = 0;
        virtual void digestChecked(const QString &hex) = 0;
        // A hash of this side's file (the check of the server's offer) that lasts has got this far.
        virtual void hashProgress(qint64 done, qint64 total) = 0;
        // An item of a folder under way begins and ends (as TcpClient::itemStarted, itemEnded).
        virtual void itemStarted(const QString &path, qint64 size) = 0;
        virtual void itemEnded(const QString &path, qint64 size, extension::ItemOutcome outcome,
                               const QString &reason) = 0;
        // A chat line the server sent while a folder came in, to be shown as any other.
        virtual void chatLine(const QByteArray &line) = 0;
        // A folder asked for is over (as TcpClient::folderFinished).
        virtual void folderFinished(const QString &name, const QString &error) = 0;
        // A wait passed the time limit: line says what did not come; returns it (told once).
        virtual QString timedOut(const QString &line) = 0;
        // The text of a failure, a wait past the time limit told as timedOut with timedOutText's line.
        virtual QString failed(const std::exception &e,
                               QString (*timedOutText)(std::chrono::milliseconds)) = 0;
        // Queues a write for the writer thread after those queued; false once the connection has ended.
        virtual bool queueWrite(std::function<void(Connection &)> job) = 0;

    protected:
        ~Events() = default;
    };

    // The most pushes fetched and not yet delivered (with requests): a push past it is not fetched.
    static constexpr int MaxPendingFetches = 1024;
    static constexpr int UploadGraceMs = 500;
    static constexpr qint64 GraceBodyLimit = 16 << 20;

    // cancelled turns on once the connection is ending: a part file's hashing stops then.
    ClientTransfers(Connection &connection, const QString &downPath, std::chrono::milliseconds timeLimit,
                    Events &events, const std::atomic<bool> &cancelled);
    ClientTransfers(const ClientTransfers &) = delete;
    ClientTransfers &operator=(const ClientTransfers &) = delete;

    // The reader's: the server sent ":파일 받기"; receives the delivery that follows it.
    void receiveDelivery();
    // The reader's, between two Tolvanes: an offer for the upload under way, or a push to fetch.
    void takeExtensionLine(QByteArrayView line);
    // The reader's: a line came; an upload settling takes it as the server talking on.
    void lineTaken();

    // The writer's: sends the file as an upload (head, body, and between two Tolvanes the offer's
    // answer and the digest), then waits until the server could have taken all of it; tells
    // uploadFinished either way.
    void sendUpload(QFile &file, const QString &name, qint64 size);
    // The writer's, between two Tolvanes: sends the folder walked as its tree, each file resumed,
    // checked or skipped on its own; tells each item and then uploadFinished, empty when every item
    // arrived (or was there already).
    void sendFolder(const extension::LocalTree &tree);
    // The writer's, between two Tolvanes: asks for the folder at path on the server and, holding the
    // connection's writing side, writes what its receive (on the reader) answers until it is over; so
    // nothing else goes to the server in between. Tells folderFinished when it was refused or broke off.
    void requestTree(const QString &path);
    // The same for a folder the server pushed, fetched by its number.
    void fetchTree(qint64 id, const QString &name);
    // The reader's: the server sent ":폴더 보내기"; receives the tree that follows into the download folder.
    void receiveTree();
    // The writer's, between two Tolvanes: the offer for a file of name coming, its part remembered for
    // its delivery (in the order sent).
    extension::Offer offerFor(const QString &name, qint64 size);

    // Bytes written to a socket that the peer's end has not acknowledged yet (0 when it can't tell).
    static qint64 unacknowledgedBytes(int fd);

    // The connection has ended (reason: why, empty when it just closed): every wait of a transfer ends
    // at once. The first reason given is kept.
    void connectionEnded(const QString &reason = QString());

private:
    // What came for an upload's offer: the offer, or the text of the line that came instead.
    struct OfferAnswer
    {
        std::optional<extension::Offer> offer;
        QString error;
        QByteArray line;
    };
    // Writes what write writes with the server's next answer awaited (an offer, a refusal, an item's
    // outcome), and returns that line; throws when it does not come in the time limit or the
    // connection ends.
    QByteArray ask(const std::function<void()> &write);
    // Writes lines, then the answers of the tree they ask for until it is over; its error, if any.
    QString serveTree(const QList<QByteArray> &lines);
    // One file of a folder; counts what failed on this side alone.
    void sendTreeFile(const extension::LocalTree &tree, const extension::LocalEntry &entry,
                      qint64 &failedHere);

    // Between two Tolvanes: the body after the server's offer, from where it goes on, and its digest.
    void sendVerifiedBody(QFile &file, qint64 size, OneShot<OfferAnswer> &answer);
    // After an upload's last byte: waits as TcpClient::upload says; returns the error, or empty.
    QString settleUpload(qint64 size);
    // The close's text once the connection has ended, else empty. Under m_mutex.
    QString closedText() const;

    Connection &m_connection;
    const QString m_downPath;
    const std::chrono::milliseconds m_timeLimit;
    const bool m_extension;
    Events &m_events;
    const std::atomic<bool> &m_cancelled;

    // Lines taken so far, and whether an upload is settling (it is woken by each then).
    std::atomic<quint64> m_lines{0};
    std::atomic<bool> m_settling{false};

    // This mutex guards the fields below it; m_changed is signalled when the connection ends and,
    // while an upload settles, when a line comes.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    QString m_endReason;
    // The offer the upload under way waits for: the reader gives it the next offer line.
    std::shared_ptr<OneShot<OfferAnswer>> m_awaitedOffer;
    // The part taken for each request or fetch when its offer was made, in the order sent: its delivery
    // writes on that file (null: nothing held, the delivery is refused).
    std::deque<std::shared_ptr<ReceivedFile::Part>> m_deliveryParts;
    // The names asked for with those offers, for a refusal that comes instead of a delivery.
    std::deque<QString> m_deliveryNames;
    // A folder asked for: waiting for its tree, its tree begun, over; why it ended short; the answers
    // its receive gives the writer to send, in order.
    bool m_treeWaiting = false;
    bool m_treeBegun = false;
    bool m_treeOver = false;
    QString m_treeError;
    std::deque<QByteArray> m_treeLines;
    // Pushes the reader has queued a fetch for that has not been written yet.
    int m_fetchesQueued = 0;
};

} // namespace tolvane
