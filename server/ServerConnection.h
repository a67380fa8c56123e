#pragma once

#include "protocol/Connection.h"
#include "protocol/Traffic.h"
#include "server/Outbox.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tolvane {

class Sender;

// One peer of the server: its connection (a plain or an encrypted stream over its socket), what the
// server writes to it, and where it is in its life. One thread at a time has it: the reading thread,
// or a transfer's thread while a body goes; the Sender's thread has only its outbox.
struct ServerConnection : TransferObserver, std::enable_shared_from_this<ServerConnection>
{
    // Handshaking: encrypted, admitted, not yet listed. Reading: listed, its lines read by the reading
    // thread. Transferring: a body's thread has it. Draining: its input is over, what is queued for it
    // still goes (or, aborted, nothing more). Closed: both sides are done and it has left the list.
    enum class State { Handshaking, Reading, Transferring, Draining, Closed };

    // Told when an upload's body has ended, with how far it got.
    using UploadEnded =
        std::function<void(const QString &address, qint64 bytes, qint64 elapsedMs, bool whole)>;

    ServerConnection(asio::ip::tcp::socket socket, const QString &peerAddress, UploadEnded uploadEnded)
        : connection(std::move(socket)), address(peerAddress), addressBytes(address.toLatin1()),
          outbox(std::make_shared<Outbox>(connection, connection.nativeHandle())),
          m_uploadEnded(std::move(uploadEnded))
    {
        connection.setTransferObserver(this);
        connection.setCounters(&counters);
        outbox->counters = &counters;
        outbox->stream = stream;
    }

    // Its writing side, which its loop's sender runs: started once it is listed (throws std::system_error
    // when the sender can't watch its socket), finished after the peer's end of input (what is queued
    // still goes), or aborted with both directions closed at once (what is queued is let go; from any
    // thread: a drop or the stop, which wakes the sides that then end).
    void startWriting();
    void finishWriting();
    void abort();

    // How one way out of the connection came.
    enum class Ending {
        InputOver,      // its reading side: the peer's end of input, every line before it handled
        ReadingFailed,  // its reading side: a failure, a drop, the stop, a limit (both directions go)
        WritingClosed,  // its writing side: the outbox closed (its finish went out, or it was aborted)
        WritingDropped, // its writing side: a limit dropped the peer, which ends its reading side too
        NeverListed,    // no side ever ran: its handshake failed, or there was no room for it
    };
    // The one place every way out goes through. A listed connection ends once both its sides did: then
    // it is Closed and end returns true, once, to whoever must let it leave the list.
    bool end(Ending how);

    // Its reading steps, on its loop's reading thread: one pass over what has come, up to a batch.
    // What a pass left the connection to: wait for its socket, go on in the next pass (its share of
    // this one is used), a transfer (its command and the lines after it have come), the peer's end of
    // input, or a failure.
    enum class Pass { Wait, Again, Transfer, InputEnded, Failed };
    // Where what a pass read goes: the loop's, for the length of the pass.
    class PassSink
    {
    public:
        virtual ~PassSink() = default;
        // Input has come (once a pass at most).
        virtual void raise() = 0;
        virtual void log(const QString &line) = 0;
        // Lines as they came from the wire, to be shown after the peer's address, in order.
        virtual void show(const ServerConnection &peer, const std::vector<QByteArray> &lines) = 0;
        // Framed lines (or a raw connection's bytes) to pass on at the end of the pass.
        virtual void relay(ServerConnection &peer, const QByteArray &bytes) = 0;
        // Whether a raw connection's bytes are passed on at all.
        virtual bool relaysBytes() const = 0;
        // A transfer's command waits for the lines after it until headDeadline.
        virtual void waitForHead(ServerConnection &peer) = 0;
        // A raw connection's bytes, as read.
        virtual void received(ServerConnection &peer, QByteArrayView bytes) = 0;
    };
    // The protocol: lines, each by what it means (server/LineHandler.h): chat is shown and relayed; a
    // transfer's command waits here for the lines after it.
    Pass readLines(PassSink &sink);
    // Raw: bytes only, none of the protocol.
    Pass readBytes(PassSink &sink);

    // Where it is in its life, written here and by the steps below, and only by them.
    State state() const { return m_state; }
    void handshakeBegins() { m_state = State::Handshaking; }
    // Listed, or back from a transfer: its lines are read by its loop.
    void readingBegins() { m_state = State::Reading; }
    void transferBegins() { m_state = State::Transferring; }

    // An upload's body as it arrives, for the transfer's figures.
    void workBegin(WorkMode, qint64 total) override
    {
        // The body has begun: whatever time an offer was given, the stall limit holds again.
        connection.setWaitLimit(baseWaitLimit);
        uploadTotal = total;
        uploadDone = 0;
        uploadStart = std::chrono::steady_clock::now();
    }
    void work(WorkMode, qint64 count) override { uploadDone = count; }
    void workEnd(WorkMode) override
    {
        const auto elapsed = std::chrono::steady_clock::now() - uploadStart;
        m_uploadEnded(address, uploadDone,
                      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                      uploadDone == uploadTotal);
    }

    // Its traffic: a number of its own for its whole life, and what went each way.
    const quint64 stream = traffic::nextStreamId();
    traffic::Counters counters;
    Connection connection;
    const QString address;
    const QByteArray addressBytes;
    // What the server writes to this peer; the sender thread drains it.
    const std::shared_ptr<Outbox> outbox;
    // The thread of the transfer under way, if any; its handle is the manager's (under its lock).
    std::thread thread;
    // The event loop that owns it for its whole life, and that loop's writer; set before it is shared.
    int loop = 0;
    Sender *sender = nullptr;

    // The reading thread's, or a transfer's while it has the connection:
    bool inputEnded = false;    // the peer's end was read; lines before it may still be buffered
    QByteArray transferCommand; // the command that took it to a transfer
    quint64 pass = 0;           // the reading thread's last pass over it
    // Of a handshake: when it fails for taking too long, and the events its thread waits for.
    std::chrono::steady_clock::time_point handshakeDeadline{};
    uint32_t watching = 0;
    // A transfer's command waits here, on the reading thread, until the lines after it (its name, its
    // size, an offer) have come: how many, and until when they may take.
    int headLines = 0;
    // The limit of a transfer's blocking waits (the server's stall limit).
    std::chrono::milliseconds baseWaitLimit{0};
    std::chrono::steady_clock::time_point headDeadline{};
    // Files queued to go to this peer (requests served, pushes fetched) and not yet ended; and when
    // it last had a transfer or a delivery end: a push it does not fetch while idle ends by a limit.
    std::atomic<int> deliveries{0};
    std::atomic<std::chrono::steady_clock::rep> lastBusy{0};
    void touch() { lastBusy = std::chrono::steady_clock::now().time_since_epoch().count(); }
    // Between two Tolvanes: the SHA-256 fingerprint of the certificate it showed (who sends), set once
    // its handshake is done and before it is read; empty when it showed none. Whether the operator took
    // its transfers for the rest of the connection, when asked.
    QString senderKey;
    std::atomic<bool> senderTaken{false};
    qint64 uploadTotal = 0;
    qint64 uploadDone = 0;
    std::chrono::steady_clock::time_point uploadStart{};

private:
    UploadEnded m_uploadEnded;
    std::atomic<State> m_state{State::Reading};
    // The connection ends when this reaches zero: its reading side and its writing side.
    std::atomic<int> m_sidesOpen{2};
};

} // namespace tolvane
