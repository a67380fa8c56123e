#include "protocol/Connection.h"

#include "protocol/ProtocolError.h"
#include "protocol/Sha256.h"
#include "protocol/TlsChannel.h"

#include <QFileDevice>
#include <QIODevice>

#include <asio/io_context.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <vector>

namespace tolvane {

SocketError::SocketError(int code, const std::string &text)
    : ProtocolError("Socket Error # " + std::to_string(code) + "\r\n" + text), m_code(code)
{
}

asio::io_context &ioContext()
{
    static asio::io_context context;
    return context;
}

// Raises begin and end around the outermost transfer of one direction.
class TransferScope
{
public:
    TransferScope(Connection &connection, WorkMode mode, qint64 total,
                  const std::function<void(qint64)> *progress = nullptr)
        : m_connection(connection), m_mode(mode), m_outer(connection.m_depth[int(mode)]++ == 0),
          m_progress(progress && *progress ? progress : nullptr)
    {
        if (m_outer && m_connection.m_observer)
            m_connection.m_observer->workBegin(mode, total);
    }
    ~TransferScope()
    {
        --m_connection.m_depth[int(m_mode)];
        if (m_outer && m_connection.m_observer)
            m_connection.m_observer->workEnd(m_mode);
    }
    void work(qint64 count)
    {
        if (m_progress)
            (*m_progress)(count);
        if (m_connection.m_observer)
            m_connection.m_observer->work(m_mode, count);
    }

private:
    Connection &m_connection;
    WorkMode m_mode;
    bool m_outer;
    const std::function<void(qint64)> *m_progress;
};

Connection::Connection() : m_socket(ioContext()) {}

Connection::Connection(asio::ip::tcp::socket socket) : m_socket(std::move(socket)), m_opened(true)
{
    m_fd = m_socket.native_handle();
    asio::error_code ec;
    m_socket.non_blocking(true, ec);
    // What is written goes at once: the writers gather what they have into one write already, and a
    // short line that waits for the peer's answer must not wait for an acknowledgement the peer
    // delays (Nagle's algorithm against delayed acknowledgements: 40 ms a turn).
    const int on = 1;
    (void)::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Connection::~Connection()
{
    Disconnect();
    asio::error_code ec;
    m_socket.close(ec);
}

void Connection::checkOpen() const
{
    if (!m_opened)
        throw ProtocolError(errors::NotConnected);
    if (m_closed.load())
        throw ProtocolError(errors::ConnectionClosedGracefully);
}

void Connection::useTls(std::unique_ptr<TlsChannel> channel)
{
    m_tls = std::move(channel);
}

int Connection::handshakeStep(short &wait)
{
    if (!m_tls || !isOpen())
        return -1;
    return m_tls->handshake(wait);
}

bool Connection::speaksExtension() const
{
    return m_tls && m_tls->speaksExtension();
}

bool Connection::hasPendingInput() const
{
    return m_tls && isOpen() && m_tls->hasPending();
}

ssize_t Connection::readStream(char *data, size_t max, short &wait)
{
    ssize_t n = 0;
    if (m_tls) {
        n = m_tls->read(data, max, wait);
    } else {
        wait = POLLIN;
        n = ::recv(m_fd, data, max, 0);
    }
    if (n > 0 && m_counters)
        m_counters->addIn(n, 0);
    return n;
}

ssize_t Connection::writeStream(const char *data, size_t size, short &wait)
{
    ssize_t n = 0;
    if (m_tls) {
        n = m_tls->write(data, size, wait);
    } else {
        wait = POLLOUT;
        n = ::send(m_fd, data, size, MSG_NOSIGNAL);
    }
    if (n > 0 && m_counters)
        m_counters->addOut(n, 0);
    return n;
}

ssize_t Connection::writeAvailable(const iovec *buffers, int count, short &wait)
{
    const ssize_t n = gatherWrite(buffers, count, wait);
    if (n > 0 && m_counters)
        m_counters->addOut(n, 0);
    return n;
}

ssize_t Connection::gatherWrite(const iovec *buffers, int count, short &wait)
{
    if (!m_tls) {
        wait = POLLOUT;
        msghdr message{};
        message.msg_iov = const_cast<iovec *>(buffers);
        message.msg_iovlen = size_t(count);
        return ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Small pieces (relayed lines) go together, so each record carries many of them; a large one goes
    // whole. The pieces taken are always the same ones from the front, so a call after EAGAIN begins
    // with the same bytes, and no fewer of them.
    constexpr size_t Gather = 64 * 1024;
    if (count == 1 || buffers[0].iov_len >= Gather)
        return m_tls->write(static_cast<const char *>(buffers[0].iov_base), buffers[0].iov_len, wait);
    thread_local std::vector<char> gathered;
    gathered.clear();
    for (int i = 0; i < count && gathered.size() < Gather; ++i) {
        const char *base = static_cast<const char *>(buffers[i].iov_base);
        const size_t take = std::min(buffers[i].iov_len, Gather - gathered.size());
        gathered.insert(gathered.end(), base, base + take);
    }
    return m_tls->write(gathered.data(), gathered.size(), wait);
}

void Connection::Disconnect()
{
    if (!m_opened || m_closed.exchange(true))
        return;
    // Send direction first, so the peer sees an orderly end; then wake any blocked reader. A session
    // another thread is writing on just now gets no close_notify: that write is being cut off anyway.
    if (m_tls)
        m_tls->closeNotify(false);
    ::shutdown(m_fd, SHUT_WR);
    ::shutdown(m_fd, SHUT_RDWR);
}

void Connection::closeAfterFailure()
{
    Disconnect();
}

void Connection::throwSocketError(int code)
{
    closeAfterFailure();
    throw SocketError(code, std::strerror(code));
}

qsizetype Connection::receiveSome(char *data, qsizetype max)
{
    for (;;) {
        checkOpen();
        short wait = POLLIN;
        const ssize_t n = readStream(data, size_t(max), wait);
        if (n > 0)
            return n;
        if (n == 0) {
            if (m_closed.load())
                throw ProtocolError(errors::ConnectionClosedGracefully);
            closeAfterFailure();
            throw ProtocolError(errors::ConnectionClosedGracefully);
        }
        const int code = errno;
        if (code == EINTR)
            continue;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            waitForSocket(wait);
            continue;
        }
        if (m_closed.load())
            throw ProtocolError(errors::ConnectionClosedGracefully);
        throwSocketError(code);
    }
}

void Connection::sendAll(const char *data, qsizetype size)
{
    while (size > 0) {
        checkOpen();
        short wait = POLLOUT;
        const ssize_t n = writeStream(data, size_t(size), wait);
        if (n > 0) {
            data += n;
            size -= n;
            continue;
        }
        const int code = n < 0 ? errno : EAGAIN;
        if (code == EINTR)
            continue;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            waitWritable(wait);
            continue;
        }
        if (m_closed.load())
            throw ProtocolError(errors::ConnectionClosedGracefully);
        throwSocketError(code);
    }
}

void Connection::waitWritable(short wait)
{
    waitForSocket(wait);
}

void Connection::waitForSocket(short wait)
{
    const int limit = m_waitLimit.load();
    if (limit <= 0) {
        pollfd p{m_fd, wait, 0};
        ::poll(&p, 1, -1);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    for (;;) {
        pollfd p{m_fd, wait, 0};
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        const int n = ::poll(&p, 1, int(left));
        if (n > 0)
            return; // ready, or failed: the next call on the stream tells which
        if (n < 0 && errno != EINTR)
            return;
    }
    if (m_closed.load())
        throw ProtocolError(errors::ConnectionClosedGracefully);
    throwSocketError(ETIMEDOUT);
}

namespace {

// sendfile has no MSG_NOSIGNAL: while it runs, a peer's reset must not raise SIGPIPE, which would end
// the process. The signal is held back for this thread and any that came is taken away afterwards. It
// can come even when the call reports bytes sent: a large piece goes to the socket in several steps, and
// a step after the first may fail.
class NoSigPipe
{
public:
    NoSigPipe()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        m_wasPending = isPending();
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~NoSigPipe()
    {
        if (!m_wasPending && isPending()) {
            const timespec none{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    static bool isPending()
    {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }

    sigset_t m_pipe;
    sigset_t m_old;
    bool m_wasPending = false;
};

} // namespace

qint64 Connection::sendFile(int fileFd, qint64 size, TransferScope &scope)
{
    NoSigPipe noSigPipe;
    qint64 sent = 0;
    while (sent < size) {
        checkOpen();
        off_t offset = off_t(sent);
        const ssize_t n =
            ::sendfile(m_fd, fileFd, &offset, size_t(std::min<qint64>(SendFileChunk, size - sent)));
        if (n > 0) {
            sent += n;
            if (m_counters)
                m_counters->addOut(n, 0);
            scope.work(sent);
            continue;
        }
        if (n == 0)
            throw ProtocolError(errors::NoDataToRead); // the file ended before its announced size
        const int code = errno;
        if (code == EINTR)
            continue;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            waitWritable(POLLOUT);
            continue;
        }
        if (code == EINVAL || code == ENOSYS || code == EOVERFLOW)
            return sent; // a file the system can't send this way: the caller reads the rest
        if (code == EIO)
            throw ProtocolError(errors::NoDataToRead);
        if (m_closed.load())
            throw ProtocolError(errors::ConnectionClosedGracefully);
        throwSocketError(code);
    }
    return sent;
}

void Connection::WriteLine(const QByteArray &text)
{
    WriteLines({text});
}

void Connection::writeFramed(const QByteArray &lines)
{
    checkOpen();
    sendAll(lines.constData(), lines.size());
}

namespace {

// The lines, each with its CR LF, in one piece.
template <typename Lines> QByteArray framedLines(const Lines &texts)
{
    QByteArray bytes;
    qsizetype total = 0;
    for (const QByteArray &text : texts)
        total += text.size() + 2;
    bytes.reserve(total);
    for (const QByteArray &text : texts) {
        bytes += text;
        bytes += "\r\n";
    }
    return bytes;
}

} // namespace

void Connection::WriteLines(std::initializer_list<QByteArray> texts)
{
    writeFramed(framedLines(texts));
}

void Connection::WriteLines(const QList<QByteArray> &texts)
{
    writeFramed(framedLines(texts));
}

namespace {

// One whole line from the buffer, copied or as a view; false when none is there yet.
template <typename Line> bool takeFrom(LineBuffer &buffer, Line &line)
{
    switch (buffer.takeLine(line)) {
    case LineBuffer::Result::Line:
        return true;
    case LineBuffer::Result::TooLong:
        throw ProtocolError(errors::MaxLineLengthExceeded);
    case LineBuffer::Result::NeedMore:
        break;
    }
    return false;
}

} // namespace

QByteArray Connection::ReadLine()
{
    waitForLine();
    QByteArray line;
    takeBufferedLine(line);
    return line;
}

Connection::Input Connection::receiveAvailable(qsizetype *count)
{
    if (count)
        *count = 0;
    for (;;) {
        if (!isOpen())
            return Input::Failed;
        short wait = POLLIN;
        const ssize_t n = readStream(m_buffer.appendSpace(ChunkSize), size_t(ChunkSize), wait);
        const int code = errno;
        m_buffer.commit(n > 0 ? qsizetype(n) : 0);
        if (n > 0) {
            if (count)
                *count = qsizetype(n);
            return Input::Bytes;
        }
        if (n == 0)
            // A shutdown here reads as the end too; only the caller can tell them apart (isOpen).
            return m_closed.load() ? Input::Failed : Input::End;
        if (code == EINTR)
            continue;
        if (code == EAGAIN || code == EWOULDBLOCK)
            return Input::Nothing;
        m_inputError = code;
        return Input::Failed;
    }
}

qsizetype Connection::receiveNow()
{
    checkOpen();
    qsizetype count = 0;
    switch (receiveAvailable(&count)) {
    case Input::Bytes:
        return count;
    case Input::Nothing:
        return 0;
    case Input::End:
        closeAfterFailure();
        throw ProtocolError(errors::ConnectionClosedGracefully);
    case Input::Failed:
        break;
    }
    if (m_closed.load())
        throw ProtocolError(errors::ConnectionClosedGracefully);
    throwSocketError(m_inputError);
}

void Connection::shutdownWrite()
{
    if (!isOpen())
        return;
    if (m_tls)
        m_tls->closeNotify();
    ::shutdown(m_fd, SHUT_WR);
}

bool Connection::takeBufferedLine(QByteArrayView &line)
{
    return takeFrom(m_buffer, line);
}

void Connection::waitForLine()
{
    checkOpen();
    while (!m_buffer.hasLine()) {
        // Received straight into the buffer. Should the read fail, nothing is kept of the room made.
        char *space = m_buffer.appendSpace(ChunkSize);
        qsizetype n = 0;
        try {
            n = receiveSome(space, ChunkSize);
        } catch (...) {
            m_buffer.commit(0);
            throw;
        }
        m_buffer.commit(n);
    }
}

bool Connection::takeBufferedLine(QByteArray &line)
{
    return takeFrom(m_buffer, line);
}

void Connection::WriteBody(QIODevice &file, qint64 size, qint64 from, DigestFeed *digest)
{
    checkOpen();
    TransferScope scope(*this, WorkMode::Write, size);
    if (!file.seek(from))
        throw ProtocolError(errors::NoDataToRead);
    qint64 sent = from;
    // A plain file goes from the page cache to the socket without a copy through this process.
    const auto *device = qobject_cast<QFileDevice *>(&file);
    struct stat st = {};
    if (!m_tls && !digest && from == 0 && device && device->handle() >= 0 &&
        ::fstat(device->handle(), &st) == 0 && S_ISREG(st.st_mode)) {
        sent = sendFile(device->handle(), size, scope);
        if (sent > 0 && sent < size && !file.seek(sent))
            throw ProtocolError(errors::NoDataToRead);
    }
    // Through an encrypted stream the bytes pass this process anyway: larger pieces, fewer calls.
    const qsizetype piece = m_tls ? SendFileChunk : ChunkSize;
    std::vector<char> chunk(piece);
    while (sent < size) {
        const qint64 n = file.read(chunk.data(), std::min<qint64>(piece, size - sent));
        if (n <= 0)
            throw ProtocolError(errors::NoDataToRead);
        if (digest)
            digest->add(chunk.data(), n);
        sendAll(chunk.data(), n);
        sent += n;
        scope.work(sent);
    }
}

void Connection::ReadBody(QFileDevice &file, qint64 size, const std::function<void(qint64 stored)> &progress,
                          qint64 from, DigestFeed *digest)
{
    checkOpen();
    TransferScope scope(*this, WorkMode::Read, size, &progress);
    qint64 stored = from;
    auto store = [&](const char *data, qint64 n) {
        if (n > 0 && file.write(data, n) != n)
            throw ProtocolError(file.errorString().toStdString());
        if (digest)
            digest->add(data, n);
        stored += n;
        scope.work(stored);
    };
    try {
        // Sized up front, so a file that can't hold the body fails before anything is read.
        if (!file.resize(size) || !file.seek(from))
            throw ProtocolError(file.errorString().toStdString());
        // Received in pieces of up to ReceiveChunk: fewer calls, each one a larger write to the file.
        std::vector<char> chunk(ReceiveChunk);
        // What the buffer already holds comes first, even when that is nothing.
        store(chunk.data(), m_buffer.take(chunk.data(), std::min<qint64>(size - stored, ReceiveChunk)));
        while (stored < size && !m_buffer.isEmpty())
            store(chunk.data(), m_buffer.take(chunk.data(), std::min<qint64>(size - stored, ReceiveChunk)));
        // The rest goes from the socket to the file inside the kernel, never copied through this process.
        if (stored < size && !m_tls && !digest && file.handle() >= 0 && file.flush())
            spliceToFile(file.handle(), stored, size, scope);
        while (stored < size) {
            if (!m_buffer.isEmpty()) {
                store(chunk.data(),
                      m_buffer.take(chunk.data(), std::min<qint64>(size - stored, ReceiveChunk)));
                continue;
            }
            store(chunk.data(), receiveSome(chunk.data(), std::min<qint64>(size - stored, ReceiveChunk)));
        }
        file.flush();
    } catch (...) {
        // Cut back to what arrived; the transfer has failed already, so a failure here changes nothing.
        file.flush();
        (void)file.resize(stored);
        throw;
    }
}

void Connection::spliceToFile(int fileFd, qint64 &stored, qint64 size, TransferScope &scope)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct Pipe
    {
        int fds[2];
        ~Pipe()
        {
            ::close(fds[0]);
            ::close(fds[1]);
        }
    } closer{{pipe[0], pipe[1]}};
    // A larger pipe moves more per call; the system may refuse, which only costs calls.
    (void)::fcntl(pipe[1], F_SETPIPE_SZ, int(SpliceChunk));
    bool first = true;
    while (stored < size) {
        checkOpen();
        const ssize_t in =
            ::splice(m_fd, nullptr, pipe[1], nullptr, size_t(std::min<qint64>(SpliceChunk, size - stored)),
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (in == 0) {
            closeAfterFailure();
            throw ProtocolError(errors::ConnectionClosedGracefully);
        }
        if (in > 0 && m_counters)
            m_counters->addIn(in, 0);
        if (in < 0) {
            const int code = errno;
            if (code == EINTR)
                continue;
            if (code == EAGAIN || code == EWOULDBLOCK) {
                waitForSocket(POLLIN);
                continue;
            }
            if (first && (code == EINVAL || code == ENOSYS))
                return; // this socket or file can't be spliced: the caller reads the rest
            if (m_closed.load())
                throw ProtocolError(errors::ConnectionClosedGracefully);
            throwSocketError(code);
        }
        first = false;
        for (ssize_t left = in; left > 0;) {
            loff_t at = loff_t(stored);
            const ssize_t out = ::splice(pipe[0], nullptr, fileFd, &at, size_t(left), SPLICE_F_MOVE);
            if (out < 0 && errno == EINTR)
                continue;
            if (out <= 0)
                throw ProtocolError(std::strerror(out < 0 ? errno : EIO));
            left -= out;
            stored += out;
            scope.work(stored);
        }
    }
}

bool Connection::IsReadable()
{
    checkOpen();
    if (hasPendingInput())
        return true;
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP));
}

bool Connection::IsConnected()
{
    if (!isOpen())
        return false;
    // Take what is waiting, but never more than a line's worth beyond one chunk.
    try {
        while (m_buffer.size() <= LineBuffer::MaxLineLength && receiveNow() > 0) {
        }
    } catch (const std::exception &) {
        Disconnect(); // the peer has gone or the socket failed
        return false;
    }
    return !m_closed.load();
}

} // namespace tolvane
