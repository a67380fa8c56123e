#pragma once

#include "protocol/BodyFrame.h"
#include "protocol/Traffic.h"
#include "server/WakeableEpoll.h"

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvane {

class Connection;

// Writes file bodies to peers' sockets on a thread of its own, so that the thread that writes chat
// never waits for the disk: a body whose file is not in memory stalls only the bodies beside it.
// Every body under way gets a bounded share of each pass, in turn.
class BodyPump
{
public:
    // One body for one socket, handed over whole and handed back when it ended.
    struct Job
    {
        const void *key = nullptr;    // who asked: cancel() names it
        std::shared_ptr<void> keeper; // keeps the socket open while the job has it
        int socket = -1;              // non-blocking, connected
        // The socket's connection: an encrypted one is written through its stream, a plain one from the
        // file straight to the socket (sendfile).
        Connection *connection = nullptr;
        std::shared_ptr<const int> file;
        // Set, the job only opens the file into file (or fails with error) and comes straight back:
        // opening may wait for the disk, which only this thread does.
        std::function<std::shared_ptr<const int>()> open;
        qint64 size = 0;
        qint64 sent = 0;
        // Empty when the whole body went; else why it stopped.
        QString error;
        // The stream can't go on (the file ended early, or can't be opened at its turn) or the peer
        // stopped reading: drop the peer.
        bool drop = false;
        std::chrono::steady_clock::time_point waitingSince{};
        quint64 pass = 0; // the pump's last pass over it
        // Of an encrypted stream: the piece read and not yet taken by the stream, which must be offered
        // again as it is after the stream could not take it; fileAt: where the next piece of the file
        // begins.
        std::unique_ptr<char[]> piece;
        qint64 pieceAt = 0;
        qint64 pieceEnd = 0;
        bool pieceOfFile = false;
        qint64 fileAt = 0;
        // Of a protocol of its own: what goes around the body (protocol/BodyFrame.h). The body then goes
        // from the file, read piece by piece, through the connection's stream, even a plain one.
        std::unique_ptr<BodyFrame> frame;
        QByteArray framing; // the frame's bytes being written, when the piece is not of the file
        // The connection's counters (what sendfile writes past the stream is counted), and, of a raw
        // connection, where the body's bytes are told as they go (the body is then read piece by piece, not
        // sent by sendfile).
        traffic::Counters *counters = nullptr;
        std::function<void(QByteArrayView bytes)> tap;
        bool begun = false;
        bool framed = false; // the frame's bytes after the body are on their way
    };
    // Called on the pump's thread for every job started, once, when it ended or was cancelled.
    using Ended = std::function<void(std::unique_ptr<Job> job)>;

    explicit BodyPump(Ended ended);
    ~BodyPump();
    BodyPump(const BodyPump &) = delete;
    BodyPump &operator=(const BodyPump &) = delete;

    // A socket that takes nothing for this long ends its body with "Connection timed out"; zero (until
    // set) waits for ever.
    void setStallLimit(std::chrono::milliseconds limit);

    void start(std::unique_ptr<Job> job);
    // Ends the job of key, if any, with reason; it comes back through ended as any other.
    void cancel(const void *key, const QString &reason);

private:
    void run();
    // Writes up to a share of job; false once the job has ended (sent whole, failed) or its socket is
    // full.
    bool pump(Job &job);
    // Reads the file and writes it through the connection's stream: an encrypted one, or a body framed.
    bool pumpRead(Job &job);
    // A write took nothing, for code: true to try again at once, false once the job waits for its
    // socket or has ended.
    bool tookNothing(Job &job, int code);
    // The pass's share of job is used: false once it has ended, sent whole.
    bool shareUsed(Job &job);
    void end(const void *key, const QString &error, bool drop = false);

    Ended m_ended;
    WakeableEpoll m_epoll;

    // This mutex guards the fields below it.
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Job>> m_starts;
    std::vector<std::pair<const void *, QString>> m_cancels;
    std::chrono::milliseconds m_stallLimit{0};
    bool m_quit = false;

    // The pump thread's own from here on.
    std::unordered_map<const void *, std::unique_ptr<Job>> m_jobs;
    // Jobs whose socket may take more now.
    std::vector<const void *> m_ready;
    std::thread m_thread;
};

} // namespace tolvane
