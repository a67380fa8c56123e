/*
 * Drives OpenSSL by itself over loopback to get two figures: the rate of one bulk transfer, and
 * how many handshakes a group of event-loop threads completes. floorRound takes a context for each
 * end, runs the server end on a second thread and writes from the calling one. HandshakeFloor
 * takes a server context; its threads share the listening socket, the counters and the stop flag,
 * while each keeps the connections it accepted to itself. A transfer that falls short throws
 * instead of giving a rate, whereas a failed handshake is just counted.
 */
#include "TlsFloor.h"

#include "BenchSupport.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// Both ends as the program sets them: TLS 1.3 with AES-128-GCM, many records to a read.
void floorSettings(SSL_CTX *context)
{
    // The suite list below governs TLS 1.3 alone, so this minimum is what rules out older versions
    // with their own suites.
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256");
    // The large buffer pays off through read-ahead: one read of the socket can then bring in up to
    // 15 whole records of 16406 bytes, instead of going record by record.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, 256 * 1024);
    // A TLS 1.3 server otherwise sends session tickets after the handshake, and floorRound's
    // client never calls SSL_read to take them in.
    SSL_CTX_set_num_tickets(context, 0);
}

// A descriptor that closes itself.
struct File
{
    int fd = -1;
    File(const std::string &path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC, 0644))
    {
        if (fd < 0)
            throw std::runtime_error("the floor cannot open " + path);
    }
    ~File() { close(); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    // The descriptor becomes -1 before the system call, so the destructor after an explicit close
    // does nothing. The result matters because some write errors surface at close.
    bool close() { return fd < 0 || ::close(std::exchange(fd, -1)) == 0; }
};

bool writeAll(int fd, const char *data, size_t size)
{
    // A write may take less than asked, so the rest is offered again; a return of 0 counts as
    // failure, which keeps the loop from spinning.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

[[noreturn]] void sslFail(const std::string &what)
{
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(what + ": " + text);
}

Context floorServerContext()
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!key || !certificate)
        sslFail("key");
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_NAME *name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("bench"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    // Signing comes last because the signature covers every field set above. It returns the
    // signature's length, hence 0 for failure.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        sslFail("certificate");
    Context context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // The context takes its own references, so the key and certificate may be released on return.
    if (SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
        sslFail("server context");
    floorSettings(context.get());
    return context;
}

Context floorClientContext()
{
    Context context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context)
        sslFail("client context");
    // No verify mode is set, and OpenSSL's client default lets the handshake finish with a
    // self-signed certificate.
    floorSettings(context.get());
    return context;
}

double floorRound(SSL_CTX *serverContext, SSL_CTX *clientContext, qint64 size, const std::string &source,
                  const std::string &target)
{
    // The files open before any socket or thread exists, so a throw here leaves nothing else to
    // undo. O_EXCL makes an existing target an error.
    std::unique_ptr<File> from, to;
    if (!source.empty())
        from = std::make_unique<File>(source, O_RDONLY);
    if (!target.empty())
        to = std::make_unique<File>(target, O_WRONLY | O_CREAT | O_EXCL);
    quint16 port = 0;
    const int listener = listenLoopback(port, 1);
    // Connecting before accepting works on one thread because the kernel completes the connection
    // into the listener's backlog.
    const int clientFd = connectLoopback(port);
    const int serverFd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    SSL *server = SSL_new(serverContext);
    SSL *client = SSL_new(clientContext);
    SSL_set_fd(server, serverFd);
    SSL_set_fd(client, clientFd);
    std::atomic<int> handshake{0}; // 1 done, -1 failed
    // The reader alone writes these three until it is joined; the join makes them visible here, so
    // they need no atomics.
    Clock::time_point end;
    qint64 received = 0;
    bool stored = true;
    std::thread reader([&] {
        if (SSL_accept(server) != 1) {
            handshake = -1;
            return;
        }
        handshake = 1;
        std::vector<char> buffer(256 * 1024);
        int n;
        // The count is tested first, so the reader leaves after the last byte without waiting for
        // a close message, which the client never sends.
        while (received < size && (n = SSL_read(server, buffer.data(), int(buffer.size()))) > 0) {
            received += n;
            if (to && !writeAll(to->fd, buffer.data(), size_t(n))) {
                stored = false;
                break;
            }
        }
        // The close stands before && so that it runs even when a write has already failed.
        if (to)
            stored = to->close() && stored;
        end = Clock::now();
    });
    bool connected = SSL_connect(client) == 1;
    // In TLS 1.3 the client can finish before the server has processed its last message; waiting
    // keeps that work out of the measured time.
    while (connected && handshake == 0)
        std::this_thread::yield();
    connected = connected && handshake == 1;
    std::vector<char> block(MiB, 'x');
    const auto start = Clock::now();
    qint64 sent = 0;
    while (connected && sent < size) {
        // With 2.5 MiB to send, the pieces are 1 MiB, 1 MiB and 512 KiB. A source file may return
        // less per read, and its early end leaves sent below size.
        int piece = int(std::min<qint64>(MiB, size - sent));
        if (from && (piece = int(::read(from->fd, block.data(), size_t(piece)))) <= 0)
            break;
        const int n = SSL_write(client, block.data(), piece);
        if (n <= 0)
            break;
        sent += n;
    }
    if (sent < size) // the reader waits for no more
        ::shutdown(clientFd, SHUT_RDWR);
    // The server's SSL object is in the reader's hands until this join, so freeing comes after it.
    reader.join();
    SSL_free(server);
    SSL_free(client);
    ::close(serverFd);
    ::close(clientFd);
    if (received != size || !stored)
        throw std::runtime_error("the floor's connection moved " + std::to_string(received) + " bytes" +
                                 (stored ? "" : ", not all of them stored"));
    // For example, 1 GiB in 0.5 s gives 1024 / 0.5 = 2048 MiB/s.
    return double(size) / MiB / seconds(end - start);
}

HandshakeFloor::HandshakeFloor(Context context, int threads) : m_context(std::move(context))
{
    m_listener = listenLoopback(m_port, SOMAXCONN);
    ::fcntl(m_listener, F_SETFL, ::fcntl(m_listener, F_GETFL) | O_NONBLOCK);
    for (int i = 0; i < threads; ++i)
        m_loops.emplace_back([this] { run(); });
}

HandshakeFloor::~HandshakeFloor()
{
    // Each loop sees the flag after at most one 50 ms wait plus the events in hand, then frees its
    // own connections. The listener closes after the joins because the loops still accept on it.
    m_stop = true;
    for (std::thread &loop : m_loops)
        loop.join();
    ::close(m_listener);
}

std::string HandshakeFloor::group() const
{
    std::lock_guard lock(m_groupLock);
    return m_group;
}

// Sums each thread's own CPU clock. The handles stay valid because the loops are joined nowhere
// but in the destructor; a clock that cannot be read adds nothing.
double HandshakeFloor::cpuSeconds() const
{
    double total = 0;
    for (const std::thread &loop : m_loops) {
        clockid_t clock;
        timespec used{};
        if (::pthread_getcpuclockid(const_cast<std::thread &>(loop).native_handle(), &clock) == 0 &&
            ::clock_gettime(clock, &used) == 0)
            total += double(used.tv_sec) + double(used.tv_nsec) / 1e9;
    }
    return total;
}

void HandshakeFloor::run()
{
    struct Accepted
    {
        int fd;
        SSL *ssl;
    };
    // An entry's index is its epoll tag, so entries are appended and never erased; indices, unlike
    // pointers, survive the vector's growth.
    std::vector<Accepted> accepted; // this loop's, kept open until the floor goes
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // The listener wakes one waiting loop at a time; a loop takes one connection a wake-up, so a busy
    // loop leaves the next ones to the others.
    epoll_event listening{};
    listening.events = EPOLLIN | EPOLLEXCLUSIVE;
    listening.data.u64 = ~0ULL;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, m_listener, &listening);
    // One handshake step; false once the connection is done with (ended or failed).
    const auto step = [&](size_t i, bool added) {
        SSL *ssl = accepted[i].ssl;
        const int r = SSL_do_handshake(ssl);
        if (r == 1) {
            // The atomic increment yields 1 to exactly one loop, so the group is written once.
            if (++m_handshaken == 1) {
                const char *name = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
                std::lock_guard lock(m_groupLock);
                m_group = name ? name : "unknown";
            }
        } else {
            const int error = SSL_get_error(ssl, r);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                epoll_event e{};
                // Waiting just for the direction asked for matters: a socket with room to send
                // would report EPOLLOUT again and again.
                e.events = error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
                e.data.u64 = i;
                ::epoll_ctl(epoll, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, accepted[i].fd, &e);
                return;
            }
            ++m_failed;
        }
        // The socket stays open, so if left registered it could wake the loop again, and another
        // step on a finished handshake would count it twice.
        if (added)
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, accepted[i].fd, nullptr);
    };
    std::vector<epoll_event> events(256);
    while (!m_stop) {
        const int n = ::epoll_wait(epoll, events.data(), int(events.size()), 50);
        for (int k = 0; k < n; ++k) {
            const uint64_t which = events[size_t(k)].data.u64;
            if (which != ~0ULL) {
                step(size_t(which), true);
                continue;
            }
            // Accepted sockets do not inherit the listener's non-blocking flag on Linux, so it is
            // asked for here.
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                continue; // another loop took it
            SSL *ssl = SSL_new(m_context.get());
            SSL_set_fd(ssl, fd);
            SSL_set_accept_state(ssl);
            accepted.push_back({fd, ssl});
            // The client's first message may already be there; if not, this step registers the
            // socket for reading.
            step(accepted.size() - 1, false);
        }
    }
    for (const Accepted &a : accepted) {
        SSL_free(a.ssl);
        ::close(a.fd);
    }
    ::close(epoll);
}

} // namespace bench
