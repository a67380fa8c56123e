#pragma once

#include "protocol/LineBuffer.h"
#include "protocol/Traffic.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>

class QIODevice;
class QFileDevice;
struct iovec;

namespace asio {
class io_context;
}

namespace tolvane {

// The context every socket of the program belongs to. Only synchronous operations are used, so it is
// never run.
asio::io_context &ioContext();

enum class WorkMode { Read, Write };
class TransferScope;
class TlsChannel;
class DigestFeed;

// Progress of body transfers. Begin and end come only for the outermost transfer of a direction;
// end comes also when the transfer fails.
class TransferObserver
{
public:
    virtual ~TransferObserver() = default;
    virtual void workBegin(WorkMode mode, qint64 total) = 0;
    virtual void work(WorkMode mode, qint64 count) = 0;
    virtual void workEnd(WorkMode mode) = 0;
};

// One TCP connection with the line and body operations both sides use, over a plain or an encrypted
// byte stream: the socket itself, or a TLS session over that same socket (useTls). The operations are
// the same either way; only a plain stream moves bodies inside the kernel (sendfile, splice).
//
// Reads belong to one thread. Writes may come from several threads; whoever writes a message holds
// writeLock() for the whole message so that two messages never interleave. Disconnect() may be called
// from any thread: it shuts the socket down, which wakes a reader or writer blocked on it; the socket
// itself is closed when the object goes.
class Connection
{
public:
    // Pieces in which bodies are written (and read from a file).
    static constexpr qsizetype ChunkSize = 32768;
    // Largest piece of a body taken from the socket, or handed to it straight from a file, at once.
    static constexpr qsizetype ReceiveChunk = 256 * 1024;
    static constexpr qsizetype SendFileChunk = 256 * 1024;
    // Largest piece of a body moved from the socket to the file in the kernel at once.
    static constexpr qsizetype SpliceChunk = 1024 * 1024;

    // A connection that was never opened: every operation fails with "Not Connected".
    Connection();
    explicit Connection(asio::ip::tcp::socket socket);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void WriteLine(const QByteArray &text);
    // Several lines handed to the socket together; the bytes are those of one WriteLine after the other.
    void WriteLines(std::initializer_list<QByteArray> texts);
    void WriteLines(const QList<QByteArray> &texts);
    // Lines already framed, each with its CR LF, handed to the socket together.
    void writeFramed(const QByteArray &lines);
    QByteArray ReadLine();
    // Writes size bytes of file from its first byte (or from byte from on, the rest of a body whose
    // first bytes the peer has), adding them to digest when given.
    void WriteBody(QIODevice &file, qint64 size, qint64 from = 0, DigestFeed *digest = nullptr);
    // Reads exactly size bytes into file (open for writing), or the bytes from from on after the first
    // from that the file holds already; on an early end the file is cut to what arrived and the error is
    // thrown on. progress, if set, is told how many bytes are in the file as they come; digest, if
    // given, gets the bytes that arrive.
    void ReadBody(QFileDevice &file, qint64 size, const std::function<void(qint64 stored)> &progress = {},
                  qint64 from = 0, DigestFeed *digest = nullptr);
    // What a look at the socket found: bytes (now in the buffer), nothing yet, the peer's end of input,
    // or a failure (the socket's, or this side closed the connection).
    enum class Input { Bytes, Nothing, End, Failed };
    // For a reader that serves many connections from one thread: takes what the socket holds now, one
    // chunk at most, into the buffer without waiting; count tells how many bytes came. Throws nothing.
    // The peer's end leaves the connection open: it may still read what is sent to it.
    Input receiveAvailable(qsizetype *count = nullptr);
    // The same, throwing as ReadLine does when the peer has gone or the socket failed (and closing the
    // connection); returns how many bytes came (0: none waiting).
    qsizetype receiveNow();
    // Takes a whole line from the buffer alone, without throwing: Line, NeedMore, or TooLong (the
    // buffer holds more than a line may without an end).
    LineBuffer::Result nextBufferedLine(QByteArray &line) { return m_buffer.takeLine(line); }
    // Takes a whole line from the buffer alone; false when none is there yet. Throws on an over-long line.
    bool takeBufferedLine(QByteArray &line);
    // The same as a view of the buffer, valid until the connection reads again.
    bool takeBufferedLine(QByteArrayView &line);
    // Waits until the buffer holds a whole line (or an over-long one), without taking it.
    void waitForLine();
    // Zero-wait: has the stream itself something to read (bytes, close, error)? Ignores the buffer.
    bool IsReadable();
    // Polls without waiting; moves waiting bytes into the buffer; closes when the peer is gone.
    bool IsConnected();
    void Disconnect();

    // From here on the stream is the TLS session channel, set up over this connection's socket (its
    // handshake done, or to be driven by handshakeStep). Call it before the connection is shared.
    void useTls(std::unique_ptr<TlsChannel> channel);
    bool isEncrypted() const { return m_tls != nullptr; }
    // Both ends speak the protocol of protocol/Extension.h (agreed in the TLS handshake).
    bool speaksExtension() const;
    TlsChannel *tlsChannel() const { return m_tls.get(); }
    // One step of the handshake of an encrypted connection that has not finished it: 1 done, 0 again
    // once the socket is as wait says (POLLIN, POLLOUT), -1 failed.
    int handshakeStep(short &wait);
    // Input the stream holds that a look at the socket would not show (decrypted, not yet taken).
    bool hasPendingInput() const;
    // For a writer that serves many connections from one thread: hands the stream as much of the
    // buffers as it takes now, without waiting, as sendmsg does (the bytes taken, or -1 with errno; with
    // EAGAIN, wait says what the socket must become). After EAGAIN the same bytes come first again.
    ssize_t writeAvailable(const iovec *buffers, int count, short &wait);

    // The socket's descriptor: it stays open (non-blocking) until the object goes.
    int nativeHandle() const { return m_fd; }
    std::unique_lock<std::mutex> writeLock() { return std::unique_lock<std::mutex>(m_writeMutex); }
    void setTransferObserver(TransferObserver *observer) { m_observer = observer; }
    // Set, every byte of the stream (a TLS stream's plain bytes) is counted there as it goes either way;
    // set it before the connection is shared.
    void setCounters(traffic::Counters *counters) { m_counters = counters; }
    // How long a blocking read or write may wait for its socket to move a byte; past it the operation
    // fails with ETIMEDOUT ("Socket Error # 110") and the connection closes. Zero or less: no limit.
    // May be set from any thread; a wait under way keeps the limit it began with.
    void setWaitLimit(std::chrono::milliseconds limit)
    {
        m_waitLimit = int(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INT_MAX));
    }
    std::chrono::milliseconds waitLimit() const { return std::chrono::milliseconds(m_waitLimit.load()); }
    bool isOpen() const { return m_opened && !m_closed.load(); }
    // Shuts the sending side only, once what was written has gone: the peer reads to its end.
    void shutdownWrite();
    // Buffered input holds a whole line (or an over-long one), so ReadLine won't wait.
    bool hasBufferedLine() const { return m_buffer.hasLine(); }
    bool hasBufferedLines(int count) const { return m_buffer.hasLines(count); }
    qsizetype bufferedBytes() const { return m_buffer.size(); }
    // Takes every buffered byte, lines or not (a raw connection's input).
    QByteArray takeBuffered()
    {
        QByteArray bytes(m_buffer.size(), Qt::Uninitialized);
        bytes.truncate(m_buffer.take(bytes.data(), bytes.size()));
        return bytes;
    }

private:
    void checkOpen() const;
    qsizetype receiveSome(char *data, qsizetype max);
    void sendAll(const char *data, qsizetype size);
    // recv and send on the stream, without waiting; EAGAIN says in wait what to wait for.
    ssize_t readStream(char *data, size_t max, short &wait);
    ssize_t writeStream(const char *data, size_t size, short &wait);
    ssize_t gatherWrite(const iovec *buffers, int count, short &wait);
    // Waits until the socket is as wait says (for a write: takes more), within the wait limit; throws
    // (closing the connection) when it passes.
    void waitWritable(short wait);
    void waitForSocket(short wait);
    // Sends size bytes of a plain file from its first byte; returns how many went when the system
    // can't send that file this way.
    qint64 sendFile(int fileFd, qint64 size, TransferScope &scope);
    // Moves body bytes from the socket into the file at offset stored through a pipe, without copying
    // them through this process, until stored reaches size; stored counts what is in the file, also
    // when it throws. Returns early, having moved nothing, when the system can't move them this way.
    void spliceToFile(int fileFd, qint64 &stored, qint64 size, TransferScope &scope);
    void closeAfterFailure();
    [[noreturn]] void throwSocketError(int code);

    asio::ip::tcp::socket m_socket;
    int m_fd = -1;
    std::unique_ptr<TlsChannel> m_tls;
    bool m_opened = false;
    std::atomic<bool> m_closed{false};
    LineBuffer m_buffer;
    std::mutex m_writeMutex;
    TransferObserver *m_observer = nullptr;
    traffic::Counters *m_counters = nullptr;
    std::atomic<int> m_waitLimit{0};
    int m_depth[2] = {0, 0};
    // Why the last receiveAvailable failed.
    int m_inputError = 0;

    friend class TransferScope;
};

} // namespace tolvane
