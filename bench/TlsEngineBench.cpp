// Workload 15: what an encrypted connection costs the server, read from outside. It drives the program
// itself (`Marlet serve --tls`, with a scratch home where it makes its own key) and reads the server's
// threads, descriptors and memory from /proc:
//
//   strangers   2,000 TCP connections that never send a TLS hello, to a server capped at 100 peers:
//               what the server holds for them, and how many it still keeps open after 1 s
//   peers       10,000 idle TLS peers (OpenSSL clients of this driver, several threads each with its
//               own epoll set): the time until all are connected, the server's threads, descriptors
//               and memory with them all, and one line relayed to all of them
//   handshakes  OpenSSL alone accepting the same peers from the same clients on as many threads as the
//               engine has loops, the handshakes and nothing else: the floor of the peers' connect rate
//               (with peers, the two go in turn, round by round)
//   floor       OpenSSL alone: 1 GiB through one TLS 1.3 connection over loopback, one thread writing
//               from memory and one reading into memory, the least an encrypted upload can cost
//   flood       one client floods chat lines through `serve` and through `serve --tls`, one fast reader
//               counts them: lines/s encrypted against plain
//
// Name some of the five on the command line to run only those; without any, all five run.

#include "BenchSupport.h"
#include "TlsFloor.h"

#include "protocol/WireText.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

// Threads and descriptors a server may have beyond what it has idle without being said to spend one
// on each peer.
constexpr int Few = 4;

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int entries(const std::string &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return -1;
    int n = 0;
    while (const dirent *e = ::readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(dir);
    return n;
}

struct Usage
{
    int threads = 0;
    int fds = 0;
    qint64 rss = 0;
    qint64 hwm = 0;
};

Usage usageOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    return {entries(proc + "/task"), entries(proc + "/fd"), currentRss(pid), peakRss(pid)};
}

// Once the thread and descriptor counts have stayed the same for a while (or after timeoutSeconds).
Usage settledUsage(pid_t pid, double timeoutSeconds = 10)
{
    const auto start = Clock::now();
    Usage last = usageOf(pid);
    for (int same = 0; same < 4 && secondsSince(start) < timeoutSeconds;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Usage now = usageOf(pid);
        same = now.threads == last.threads && now.fds == last.fds ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Connections waiting in the accept queue of the socket listening on 127.0.0.1:port, -1 when none
// listens. (For a listening socket /proc/net/tcp gives that queue's length as rx_queue.)
int acceptQueue(quint16 port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned localPort = 0, state = 0, rx = 0;
        if (std::sscanf(line.c_str(), "%*s %*x:%x %*s %x %*x:%x", &localPort, &state, &rx) == 3 &&
            localPort == port && state == 0x0A)
            return int(rx);
    }
    return -1;
}

Context clientContext()
{
    Context context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    // Thousands of idle peers: their record buffers go back while they wait.
    SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

// `Marlet serve` on a free loopback port, stopped (SIGTERM) when it goes. Watched, its output is read
// on a thread of its own and the peers it lists are counted; otherwise the output goes to /dev/null
// (a flood of chat would cost this process as much as the server).
class Serve
{
public:
    Serve(const std::string &marlet, const std::string &down, const std::vector<std::string> &options,
          bool watch)
        : m_port(freePort())
    {
        std::vector<std::string> argv{
            marlet, "serve", "--bind", "127.0.0.1", "--port", std::to_string(m_port), "--down", down};
        argv.insert(argv.end(), options.begin(), options.end());
        m_child = spawn(argv, true, watch, !watch);
        if (watch)
            m_output = std::thread([this] { readOutput(); });
        try {
            const auto start = Clock::now();
            // The first start with --tls makes the key.
            while (!isListening(m_port)) {
                int status = 0;
                if (::waitpid(m_child.pid, &status, WNOHANG) == m_child.pid) {
                    m_child.pid = -1;
                    throw std::runtime_error("Marlet serve exited at its start");
                }
                if (secondsSince(start) > 60)
                    throw std::runtime_error("Marlet serve did not start listening");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            m_idle = settledUsage(m_child.pid);
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Serve() { stop(); }
    Serve(const Serve &) = delete;
    Serve &operator=(const Serve &) = delete;

    quint16 port() const { return m_port; }
    pid_t pid() const { return m_child.pid; }
    const Usage &idle() const { return m_idle; }
    int joined() const { return m_joined; }
    int refused() const { return m_refused; }
    void resetCounts()
    {
        m_joined = 0;
        m_refused = 0;
    }

private:
    void stop()
    {
        stopChild(m_child);
        if (m_output.joinable())
            m_output.join();
    }
    void readOutput()
    {
        std::FILE *out = ::fdopen(m_child.stdoutFd, "r");
        char *line = nullptr;
        size_t size = 0;
        for (ssize_t n; (n = ::getline(&line, &size, out)) > 0;) {
            const std::string_view text(line, size_t(n));
            if (text.ends_with(" 연결됨\n"))
                ++m_joined;
            else if (text.find(" 연결 거부") != text.npos)
                ++m_refused;
            else if (text.find("lines left out") != text.npos)
                note(QStringLiteral("the server's output: %1").arg(QString::fromUtf8(line).trimmed()));
        }
        std::free(line);
        std::fclose(out);
    }

    quint16 m_port;
    Child m_child;
    Usage m_idle;
    std::thread m_output;
    std::atomic<int> m_joined{0};
    std::atomic<int> m_refused{0};
};

// Median and spread of one figure over the rounds, as a row's fields.
struct Figure
{
    std::vector<double> rounds;
    double median() const { return bench::median(rounds); }
    QString text(int decimals) const { return number(median(), decimals); }
    QString range(int decimals) const { return spread(rounds, decimals); }
};

// --- Strangers -------------------------------------------------------------------------------------

struct StrangersRound
{
    double threads = 0;
    double fds = 0;
    double open = 0;
    int refused = 0;
};

StrangersRound strangersRound(Serve &server, int count)
{
    server.resetCounts();
    Usage peak = server.idle();
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            const Usage u = usageOf(server.pid());
            peak.threads = std::max(peak.threads, u.threads);
            peak.fds = std::max(peak.fds, u.fds);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::vector<int> fds;
    fds.reserve(size_t(count));
    try {
        for (int i = 0; i < count; ++i)
            fds.push_back(connectLoopback(server.port()));
    } catch (...) {
        sampling = false;
        sampler.join();
        for (int fd : fds)
            ::close(fd);
        throw;
    }
    const auto connected = Clock::now();
    // Held: the server has taken every one from its accept queue and its counts have stopped moving.
    // The count of those still open is taken 1 s after the last connected.
    int open = -1, refused = 0;
    Usage last = usageOf(server.pid());
    int same = 0;
    while (open < 0 || (same < 4 && secondsSince(connected) < 15)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Usage now = usageOf(server.pid());
        const bool taken = acceptQueue(server.port()) == 0;
        same = taken && now.threads == last.threads && now.fds == last.fds ? same + 1 : 0;
        last = now;
        if (open < 0 && secondsSince(connected) >= 1.0) {
            std::vector<pollfd> polls;
            for (int fd : fds)
                polls.push_back({fd, POLLIN | POLLRDHUP, 0});
            ::poll(polls.data(), polls.size(), 0);
            // A stranger gets nothing before its hello: anything readable is the server's close.
            open = int(
                std::count_if(polls.begin(), polls.end(), [](const pollfd &p) { return p.revents == 0; }));
            refused = server.refused();
        }
    }
    sampling = false;
    sampler.join();
    for (int fd : fds)
        ::close(fd);
    // Until the server is back to idle, before the next round.
    settledUsage(server.pid(), 15);
    return {double(peak.threads), double(peak.fds), double(open), refused};
}

void strangers(const std::string &marlet, const std::string &down, int rounds, int count,
               const QString &scaled)
{
    Serve server(marlet, down, {"--tls", "--max-peers", "100"}, true);
    const Usage idle = server.idle();
    note(QStringLiteral("strangers: idle server %1 threads, %2 descriptors").arg(idle.threads).arg(idle.fds));
    Figure threads, fds, open, refused;
    for (int round = 0; round < rounds; ++round) {
        const StrangersRound r = strangersRound(server, count);
        threads.rounds.push_back(r.threads);
        fds.rounds.push_back(r.fds);
        open.rounds.push_back(r.open);
        refused.rounds.push_back(r.refused);
        note(
            QStringLiteral("round %1 strangers: peak %2 threads, %3 descriptors; %4 of %5 open after 1 s, %6 "
                           "refused by then in the server's log")
                .arg(round)
                .arg(r.threads)
                .arg(r.fds)
                .arg(r.open)
                .arg(count)
                .arg(r.refused));
    }
    const QString workload = QStringLiteral("15 Strangers (%1 TCP, no hello, --max-peers 100)").arg(count);
    const QString of = QStringLiteral(", median of %1").arg(rounds);
    const int threadGoal = idle.threads + Few, fdGoal = 100 + idle.fds + Few;
    const QString scale = scaled.isEmpty() ? QString() : QStringLiteral("; ") + scaled;
    printRow({workload, QStringLiteral("server threads while held, peak") + of, threads.text(0), QString(),
              QString(), QStringLiteral("<= %1").arg(threadGoal), threads.median() <= threadGoal,
              QStringLiteral("idle %1 threads").arg(idle.threads) + scale, threads.range(0)});
    printRow({workload, QStringLiteral("server descriptors while held, peak") + of, fds.text(0), QString(),
              QString(), QStringLiteral("<= %1").arg(fdGoal), fds.median() <= fdGoal,
              QStringLiteral("idle %1 descriptors").arg(idle.fds) + scale, fds.range(0)});
    printRow({workload, QStringLiteral("strangers still open after 1 s") + of, open.text(0), QString(),
              QString(), QString(), false,
              QStringLiteral("refusals in the server's log by then: %1").arg(refused.text(0)) + scale,
              open.range(0)});
}

// --- Many TLS peers --------------------------------------------------------------------------------

struct PeersRound
{
    double connect = 0; // s until every handshake is done and the server lists every peer
    Usage idle;         // the server's before the peers came
    Usage usage;        // with them all
    double relay = 0;   // s until every peer has the line one of them sent
    int reached = 0;
    double cpu = 0;       // the server's CPU seconds while the peers connected
    double clientCpu = 0; // this process's (the clients') meanwhile
};

struct Peer
{
    int fd = -1;
    SSL *ssl = nullptr;
    QByteArray got;
    bool done = false;
};

// Handshakes one client thread keeps under way at once.
constexpr int InFlight = 64;

// The loopback address peer i connects from: 127.1.0.1 and on, each shared by InFlight peers at most, so
// no address ever has more handshakes under way at the server than that (a server may cap those of one
// address, and a client's handshake ends before the server's: the server may still hold many a client
// has done with).
quint32 peerAddress(size_t i)
{
    const size_t block = i / InFlight;
    return (127u << 24) | (1u << 16) | quint32((block / 254) << 8) | quint32(1 + block % 254);
}

// Connects peers[from, to) to port, each from its peerAddress, up to InFlight handshakes at once, all on
// this thread. Stops early once stop is set (another client thread failed).
void connectSlice(std::vector<Peer> &peers, size_t from, size_t to, quint16 port, SSL_CTX *context,
                  const std::atomic<bool> &stop, std::atomic<int> &retried)
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const int count = int(to - from);
    size_t next = from;
    int inFlight = 0, handshaken = 0;
    const auto launch = [&](size_t i) {
        Peer &p = peers[i];
        p.fd = startConnect(port, peerAddress(i));
        if (p.fd < 0)
            throw std::runtime_error("connect failed");
        epoll_event e{};
        e.events = EPOLLOUT;
        e.data.u32 = uint32_t(i);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, p.fd, &e);
        ++inFlight;
    };
    std::vector<epoll_event> events(256);
    const auto start = Clock::now();
    try {
        while (handshaken < count && !stop) {
            while (next < to && inFlight < InFlight)
                launch(next++);
            const int n = ::epoll_wait(epoll, events.data(), int(events.size()), 1000);
            for (int k = 0; k < n; ++k) {
                const size_t i = events[size_t(k)].data.u32;
                Peer &p = peers[i];
                if (!p.ssl) {
                    int error = 0;
                    socklen_t len = sizeof error;
                    ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                    if (error != 0) {
                        // A handshake that found the accept queue full: once more.
                        ::epoll_ctl(epoll, EPOLL_CTL_DEL, p.fd, nullptr);
                        ::close(p.fd);
                        --inFlight;
                        ++retried;
                        launch(i);
                        continue;
                    }
                    p.ssl = SSL_new(context);
                    SSL_set_fd(p.ssl, p.fd);
                    SSL_set_connect_state(p.ssl);
                }
                const int r = SSL_do_handshake(p.ssl);
                if (r == 1) {
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, p.fd, nullptr);
                    --inFlight;
                    ++handshaken;
                    continue;
                }
                const int error = SSL_get_error(p.ssl, r);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    const int lost = errno;
                    char reason[256] = "";
                    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
                    throw std::runtime_error("TLS peer " + std::to_string(i) + " failed its handshake (" +
                                             (error == SSL_ERROR_SYSCALL ? std::strerror(lost) : reason) +
                                             ")");
                }
                epoll_event e{};
                e.data.u32 = uint32_t(i);
                e.events = error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, p.fd, &e);
            }
            if (secondsSince(start) > 600)
                throw std::runtime_error("only " + std::to_string(handshaken) + " of a client thread's " +
                                         std::to_string(count) + " TLS peers connected");
        }
    } catch (...) {
        ::close(epoll);
        throw;
    }
    ::close(epoll);
}

// Connects every peer to port on clientThreads threads, each with its own share of the peers and up to
// InFlight handshakes of them at once; returns when every client's handshake is
// done. The peers' sockets are in no epoll set afterwards.
void connectPeers(std::vector<Peer> &peers, quint16 port, SSL_CTX *context, int clientThreads)
{
    const size_t count = peers.size();
    const size_t threads = std::clamp<size_t>(size_t(clientThreads), 1, std::max<size_t>(count, 1));
    std::atomic<bool> stop{false};
    std::atomic<int> retried{0};
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::thread> clients;
    for (size_t t = 0; t < threads; ++t)
        clients.emplace_back([&, t] {
            try {
                connectSlice(peers, count * t / threads, count * (t + 1) / threads, port, context, stop,
                             retried);
            } catch (...) {
                failures[t] = std::current_exception();
                stop = true;
            }
        });
    for (std::thread &client : clients)
        client.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    if (retried > 0)
        note(QStringLiteral("%1 TCP handshakes retried").arg(retried.load()));
}

// Seconds until every peer has the line the first one sends (or 60 s); reached counts them.
double relayToAll(std::vector<Peer> &peers, int epoll, int &reached)
{
    for (size_t i = 0; i < peers.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = uint32_t(i);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, peers[i].fd, &e);
    }
    const QByteArray line = "user0" + tolvane::wire::ChatSeparator + "one line for everyone\r\n";
    const auto start = Clock::now();
    if (SSL_write(peers.front().ssl, line.constData(), int(line.size())) != int(line.size()))
        throw std::runtime_error("the line could not be sent");
    reached = 0;
    std::vector<epoll_event> events(1024);
    char buffer[4096];
    while (reached < int(peers.size()) && secondsSince(start) < 60) {
        const int n = ::epoll_wait(epoll, events.data(), int(events.size()), 1000);
        for (int k = 0; k < n; ++k) {
            Peer &p = peers[events[size_t(k)].data.u32];
            int r;
            while ((r = SSL_read(p.ssl, buffer, sizeof buffer)) > 0)
                p.got.append(buffer, r);
            if (!p.done && p.got.endsWith(line)) {
                p.done = true;
                ++reached;
            }
            if (r <= 0 && SSL_get_error(p.ssl, r) != SSL_ERROR_WANT_READ)
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, p.fd, nullptr);
        }
    }
    return secondsSince(start);
}

// The peers and their epoll set, closed when they go.
struct Peers
{
    explicit Peers(int count) : all(static_cast<size_t>(count)), epoll(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~Peers()
    {
        for (Peer &p : all) {
            SSL_free(p.ssl);
            ::close(p.fd);
        }
        ::close(epoll);
    }
    std::vector<Peer> all;
    int epoll;
};

// CPU seconds a process has used (user and system), from /proc/PID/stat.
double cpuSecondsOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which ends with the last ')': utime and stime are the 12th
    // and 13th of them.
    const size_t name = text.rfind(')');
    if (name == std::string::npos)
        return 0;
    unsigned long long user = 0, system = 0;
    if (std::sscanf(text.c_str() + name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                    &system) != 2)
        return 0;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

// CPU seconds this process has used (user and system, all its threads).
double ownCpuSeconds()
{
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    return double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

// How the many peers' handshakes are driven: the bench's client threads, and the OpenSSL floor's
// server threads.
struct PeersSetup
{
    int count = 0;
    int clientThreads = 1;
    int floorThreads = 1;
};

PeersRound peersRound(const std::string &marlet, const std::string &down, const PeersSetup &setup,
                      SSL_CTX *context)
{
    const int count = setup.count;
    Serve server(marlet, down, {"--tls"}, true);
    Peers peers(count);
    PeersRound r;
    r.idle = server.idle();
    const double cpuBefore = cpuSecondsOf(server.pid()), clientBefore = ownCpuSeconds();
    const auto start = Clock::now();
    connectPeers(peers.all, server.port(), context, setup.clientThreads);
    const double handshakes = secondsSince(start);
    // A client's TLS 1.3 handshake ends before the server's: connected once the server lists them.
    while (server.joined() < count && secondsSince(start) < handshakes + 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r.connect = secondsSince(start);
    r.cpu = cpuSecondsOf(server.pid()) - cpuBefore;
    r.clientCpu = ownCpuSeconds() - clientBefore;
    if (server.joined() < count)
        throw std::runtime_error("the server listed " + std::to_string(server.joined()) + " of " +
                                 std::to_string(count) + " TLS peers");
    r.usage = settledUsage(server.pid());
    note(QStringLiteral(
             "%1 TLS peers: handshakes done in %2 s, all listed in %3 s (%4 handshakes/s, server CPU "
             "%5 ms a handshake, the clients' %12); server idle %6 threads, %7 descriptors, %8 MiB; with the "
             "peers %9 "
             "threads, %10 descriptors, %11 MiB")
             .arg(count)
             .arg(handshakes, 0, 'f', 2)
             .arg(r.connect, 0, 'f', 2)
             .arg(count / r.connect, 0, 'f', 0)
             .arg(r.cpu * 1000 / count, 0, 'f', 2)
             .arg(r.idle.threads)
             .arg(r.idle.fds)
             .arg(double(r.idle.rss) / MiB, 0, 'f', 1)
             .arg(r.usage.threads)
             .arg(r.usage.fds)
             .arg(double(r.usage.rss) / MiB, 0, 'f', 1)
             .arg(r.clientCpu * 1000 / count, 0, 'f', 2));
    r.relay = relayToAll(peers.all, peers.epoll, r.reached);
    note(QStringLiteral("the line reached %1 of %2 peers in %3 s")
             .arg(r.reached)
             .arg(count)
             .arg(r.relay, 0, 'f', 3));
    return r;
}

// One round of the OpenSSL handshake floor: the same clients connect the same number of peers to a
// HandshakeFloor (the program's key type, a throwaway key, the system's groups); handshakes a second
// until its loops have ended every one. cpuMs is the floor's CPU a handshake, group what was agreed.
double floorHandshakeRound(const PeersSetup &setup, SSL_CTX *context, double &cpuMs, double &clientCpuMs,
                           std::string &group)
{
    Context serverContext = floorServerContext();
    // As the program's server context sets them.
    SSL_CTX_set_options(serverContext.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(serverContext.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    HandshakeFloor floor(serverContext, setup.floorThreads);
    Peers peers(setup.count);
    const double cpuBefore = floor.cpuSeconds(), processBefore = ownCpuSeconds();
    const auto start = Clock::now();
    connectPeers(peers.all, floor.port(), context, setup.clientThreads);
    const double handshakes = secondsSince(start);
    while (floor.handshaken() + floor.failed() < setup.count && secondsSince(start) < handshakes + 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double elapsed = secondsSince(start);
    const double floorCpu = floor.cpuSeconds() - cpuBefore;
    cpuMs = floorCpu * 1000 / setup.count;
    clientCpuMs = (ownCpuSeconds() - processBefore - floorCpu) * 1000 / setup.count;
    group = floor.group();
    if (floor.handshaken() < setup.count)
        throw std::runtime_error("the OpenSSL floor ended " + std::to_string(floor.handshaken()) + " of " +
                                 std::to_string(setup.count) + " handshakes, " +
                                 std::to_string(floor.failed()) + " failed");
    note(QStringLiteral("%1 TLS peers to the OpenSSL floor (%2 threads): clients done in %3 s, the floor's "
                        "handshakes in %4 s (%5 handshakes/s, %6 ms of the floor's CPU a handshake, the "
                        "clients' %7 ms, %8)")
             .arg(setup.count)
             .arg(setup.floorThreads)
             .arg(handshakes, 0, 'f', 2)
             .arg(elapsed, 0, 'f', 2)
             .arg(setup.count / elapsed, 0, 'f', 0)
             .arg(cpuMs, 0, 'f', 2)
             .arg(clientCpuMs, 0, 'f', 2)
             .arg(QString::fromStdString(group)));
    return setup.count / elapsed;
}

void manyPeers(const std::string &marlet, const std::string &down, int rounds, const PeersSetup &setup,
               bool withFloor, const QString &scaled)
{
    const int count = setup.count;
    const Context context = clientContext();
    Figure connect, threads, fds, fdsPerPeer, rss, hwm, perPeer, relay, rate, floorRate, cpu, floorCpu,
        clientCpu, floorClientCpu;
    int reached = count;
    std::string group;
    Usage idle; // the first round's, for the goals
    for (int round = 0; round < rounds; ++round)
        // The engine and the floor in turn, who goes first changing every round.
        for (int turn = 0; turn < (withFloor ? 2 : 1); ++turn) {
            if (withFloor && (turn == 0) == (round % 2 == 1)) {
                double cpuMs = 0, clientMs = 0;
                floorRate.rounds.push_back(floorHandshakeRound(setup, context.get(), cpuMs, clientMs, group));
                floorCpu.rounds.push_back(cpuMs);
                floorClientCpu.rounds.push_back(clientMs);
                continue;
            }
            const PeersRound r = peersRound(marlet, down, setup, context.get());
            if (round == 0)
                idle = r.idle;
            connect.rounds.push_back(r.connect);
            rate.rounds.push_back(count / r.connect);
            cpu.rounds.push_back(r.cpu * 1000 / count);
            clientCpu.rounds.push_back(r.clientCpu * 1000 / count);
            threads.rounds.push_back(r.usage.threads);
            fds.rounds.push_back(r.usage.fds);
            fdsPerPeer.rounds.push_back(double(r.usage.fds - r.idle.fds) / count);
            rss.rounds.push_back(double(r.usage.rss) / MiB);
            hwm.rounds.push_back(double(r.usage.hwm) / MiB);
            perPeer.rounds.push_back(double(r.usage.rss - r.idle.rss) / 1024 / count);
            relay.rounds.push_back(r.relay);
            reached = std::min(reached, r.reached);
        }
    const QString workload = QStringLiteral("15 Many TLS peers (%1, idle)").arg(count);
    const QString of = QStringLiteral(", median of %1").arg(rounds);
    const double threadGoal = idle.threads + Few;
    const double fdGoal = idle.fds + 1.1 * count;
    const QString scale = scaled.isEmpty() ? QString() : QStringLiteral("; ") + scaled;
    const QString clients =
        QStringLiteral(
            "%1 client threads, up to %2 handshakes at once each, from loopback addresses of %2 peers "
            "each; the clients' CPU %3 ms a handshake")
            .arg(setup.clientThreads)
            .arg(InFlight)
            .arg(clientCpu.median(), 0, 'f', 2);
    printRow({workload, QStringLiteral("s until all connected and listed") + of, connect.text(2), QString(),
              QString(), QString(), false,
              clients + QStringLiteral("; server CPU %1 ms a handshake").arg(cpu.median(), 0, 'f', 2) + scale,
              connect.range(2)});
    if (withFloor) {
        const double ratio = rate.median() / floorRate.median();
        printRow(
            {QStringLiteral("15 TLS handshakes (%1 peers) vs the OpenSSL floor").arg(count),
             QStringLiteral("handshakes/s until all connected and listed, median of %1; peer: OpenSSL "
                            "alone accepting on %2 threads")
                 .arg(rounds)
                 .arg(setup.floorThreads),
             rate.text(0), floorRate.text(0), number(ratio, 2), QStringLiteral(">= 0.70"), ratio >= 0.7,
             clients +
                 QStringLiteral("; the program's key type (P-256), key exchange %1 (the system's groups); "
                                "server CPU a handshake %2 ms, the floor's %3 ms (its clients' %4 ms)")
                     .arg(QString::fromStdString(group))
                     .arg(cpu.median(), 0, 'f', 2)
                     .arg(floorCpu.median(), 0, 'f', 2)
                     .arg(floorClientCpu.median(), 0, 'f', 2) +
                 scale,
             rate.range(0), floorRate.range(0), spread(ratios(rate.rounds, floorRate.rounds), 2)});
    }
    printRow({workload, QStringLiteral("server threads with all connected") + of, threads.text(0), QString(),
              QString(), QStringLiteral("<= %1").arg(threadGoal), threads.median() <= threadGoal,
              QStringLiteral("idle %1 threads").arg(idle.threads) + scale, threads.range(0)});
    printRow(
        {workload, QStringLiteral("server descriptors with all connected") + of, fds.text(0), QString(),
         QString(), QStringLiteral("<= %1 (about 1 a peer)").arg(fdGoal, 0, 'f', 0), fds.median() <= fdGoal,
         QStringLiteral("%1 a peer beyond the idle %2").arg(fdsPerPeer.median(), 0, 'f', 2).arg(idle.fds) +
             scale,
         fds.range(0)});
    printRow({workload, QStringLiteral("server VmRSS with all connected, MiB") + of, rss.text(1), QString(),
              QString(), QString(), false,
              QStringLiteral("%1 KiB a peer beyond the idle %2 MiB; VmHWM %3 MiB")
                      .arg(perPeer.median(), 0, 'f', 1)
                      .arg(double(idle.rss) / MiB, 0, 'f', 1)
                      .arg(hwm.median(), 0, 'f', 1) +
                  scale,
              rss.range(1)});
    printRow({workload, QStringLiteral("relay of one line to all, s") + of, relay.text(3), QString(),
              QString(), QStringLiteral("all %1 reached").arg(count), reached == count,
              QStringLiteral("fewest reached %1").arg(reached) + scale, relay.range(3)});
}

// The OpenSSL handshake floor alone, for trying it out: rounds of it and one row.
void handshakeFloor(int rounds, const PeersSetup &setup, const QString &scaled)
{
    const Context context = clientContext();
    Figure rate, cpu;
    std::string group;
    for (int round = 0; round < rounds; ++round) {
        double cpuMs = 0, clientMs = 0;
        rate.rounds.push_back(floorHandshakeRound(setup, context.get(), cpuMs, clientMs, group));
        cpu.rounds.push_back(cpuMs);
    }
    printRow(
        {QStringLiteral("15 OpenSSL handshake floor (%1 peers, %2 threads)")
             .arg(setup.count)
             .arg(setup.floorThreads),
         QStringLiteral("handshakes/s, accept and handshake alone, median of %1").arg(rounds), rate.text(0),
         QString(), QString(), QString(), false,
         QStringLiteral("%1 client threads, up to %2 handshakes at once each, from loopback addresses of %2 "
                        "peers each; key exchange %3; %4 ms of "
                        "the floor's CPU a handshake")
                 .arg(setup.clientThreads)
                 .arg(InFlight)
                 .arg(QString::fromStdString(group))
                 .arg(cpu.median(), 0, 'f', 2) +
             (scaled.isEmpty() ? QString() : QStringLiteral("; ") + scaled),
         rate.range(0)});
}

// --- OpenSSL floor ---------------------------------------------------------------------------------

// Workload 14's encrypted upload, MiB/s, when it ran before in this run of bench/run; 0 otherwise.
double encryptedUploadOfThisRun()
{
    QFile rows(qEnvironmentVariable("TOLVANE_BENCH_ROWS"));
    if (rows.fileName().isEmpty() || !rows.open(QIODevice::ReadOnly))
        return 0;
    double found = 0;
    while (!rows.atEnd()) {
        const QStringList fields = QString::fromUtf8(rows.readLine()).split(QLatin1Char('\t'));
        if (fields.size() > 3 && fields[0] == QStringLiteral("ROW") &&
            fields[1].startsWith(QStringLiteral("14 Encrypted upload")))
            found = fields[3].toDouble();
    }
    return found;
}

void opensslFloor(int rounds, qint64 size)
{
    const Context server = floorServerContext();
    const Context client = floorClientContext();
    Figure rate;
    for (int round = 0; round < rounds; ++round) {
        rate.rounds.push_back(floorRound(server.get(), client.get(), size));
        note(QStringLiteral("round %1 floor %2 MiB/s").arg(round).arg(rate.rounds.back(), 0, 'f', 0));
    }
    const double upload = encryptedUploadOfThisRun();
    const QString compared =
        upload > 0 ? QStringLiteral("workload 14's encrypted upload in this run: %1 MiB/s, %2 of this floor")
                         .arg(upload, 0, 'f', 0)
                         .arg(upload / rate.median(), 0, 'f', 2)
                   : QStringLiteral("the floor for workload 14's encrypted upload");
    printRow(
        {QStringLiteral("15 OpenSSL floor (%1 MiB, TLS 1.3 AES-128-GCM, one connection)").arg(size / MiB),
         QStringLiteral("MiB/s, SSL_write from memory to SSL_read into memory, median of %1").arg(rounds),
         rate.text(0), QString(), QString(), QString(), false, compared, rate.range(0)});
}

// --- Chat flood ------------------------------------------------------------------------------------

constexpr int LineBytes = 100;

// One end of a client's connection, plain or TLS, its socket non-blocking.
struct Stream
{
    int fd = -1;
    SSL *ssl = nullptr;

    // Bytes moved; 0 when it would have to wait; -1 once the connection has ended or failed.
    ssize_t read(char *data, size_t size)
    {
        if (ssl) {
            const int n = SSL_read(ssl, data, int(size));
            return n > 0 ? n : wouldWait(n) ? 0 : -1;
        }
        const ssize_t n = ::recv(fd, data, size, 0);
        return n > 0 ? n : n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    ssize_t write(const char *data, size_t size)
    {
        if (ssl) {
            const int n = SSL_write(ssl, data, int(size));
            return n > 0 ? n : wouldWait(n) ? 0 : -1;
        }
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        return n >= 0 ? n : errno == EAGAIN || errno == EINTR ? 0 : -1;
    }
    void wait(short events, int ms) const
    {
        pollfd p{fd, events, 0};
        ::poll(&p, 1, ms);
    }
    void close()
    {
        SSL_free(ssl);
        ::close(fd);
    }

private:
    bool wouldWait(int n) const
    {
        const int error = SSL_get_error(ssl, n);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
};

Stream openStream(quint16 port, SSL_CTX *context)
{
    Stream s;
    s.fd = connectLoopback(port);
    if (context) {
        s.ssl = SSL_new(context);
        SSL_set_fd(s.ssl, s.fd);
        if (SSL_connect(s.ssl) != 1) {
            s.close();
            throw std::runtime_error("TLS client did not connect");
        }
    }
    setNonBlocking(s.fd);
    return s;
}

// One chat line of exactly LineBytes bytes, CR LF included.
QByteArray floodLine()
{
    QByteArray line = "flooder" + tolvane::wire::ChatSeparator + "flood line ";
    line += QByteArray(LineBytes - 2 - line.size(), 'x');
    return line + "\r\n";
}

// Counts the line feeds that come in, on a thread of its own.
struct Reader
{
    Stream stream;
    std::atomic<qint64> lines{0};
    std::atomic<qint64> lastAt{0}; // Clock ticks of the last line feed
    std::atomic<bool> stop{false};
    std::thread thread;

    void start()
    {
        thread = std::thread([this] {
            std::vector<char> buffer(256 * 1024);
            while (!stop) {
                const ssize_t n = stream.read(buffer.data(), buffer.size());
                if (n < 0)
                    return;
                if (n == 0) {
                    stream.wait(POLLIN, 50);
                    continue;
                }
                if (const qint64 feeds = std::count(buffer.data(), buffer.data() + n, '\n')) {
                    lines += feeds;
                    lastAt = Clock::now().time_since_epoch().count();
                }
            }
        });
    }
    void join()
    {
        stop = true;
        thread.join();
    }
};

// Writes whole lines as fast as the connection takes them for a time, and throws away what the server
// relays back to it, on one thread (a TLS connection is used by one thread at a time).
struct Flooder
{
    Stream stream;
    std::atomic<qint64> sent{0};
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    Clock::time_point end;
    std::thread thread;

    void start(double floodSeconds)
    {
        thread = std::thread([this, floodSeconds] {
            QByteArray block;
            for (int i = 0; i < 655; ++i)
                block += floodLine();
            std::vector<char> sink(256 * 1024);
            const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(floodSeconds));
            qint64 bytes = 0;
            qsizetype at = 0;
            size_t retry = 0; // a TLS write that had to wait goes again with the same length
            bool failed = false;
            while (!stop && !failed) {
                ssize_t n;
                while ((n = stream.read(sink.data(), sink.size())) > 0) {
                }
                failed = n < 0;
                if (done) {
                    stream.wait(POLLIN, 50);
                    continue;
                }
                // After the deadline only the line under way is finished, so every counted line is whole.
                const bool late = Clock::now() >= deadline;
                if (late && retry == 0 && bytes % LineBytes == 0) {
                    finish(bytes);
                    continue;
                }
                const size_t want = retry  ? retry
                                    : late ? size_t(LineBytes - bytes % LineBytes)
                                           : size_t(block.size() - at);
                const ssize_t w = stream.write(block.constData() + at, want);
                if (w > 0) {
                    bytes += w;
                    at = (at + w) % block.size();
                    retry = 0;
                } else if (w == 0) {
                    retry = stream.ssl ? want : 0;
                    stream.wait(POLLIN | POLLOUT, 50);
                }
                failed = failed || w < 0;
            }
            if (!done)
                finish(bytes - bytes % LineBytes);
        });
    }
    void finish(qint64 bytes)
    {
        sent = bytes / LineBytes;
        end = Clock::now();
        done = true;
    }
    void join()
    {
        stop = true;
        thread.join();
    }
};

// Lines a second at the reader while one client floods the server for floodSeconds.
double floodRound(quint16 port, SSL_CTX *context, double floodSeconds)
{
    Flooder flooder;
    Reader reader;
    flooder.stream = openStream(port, context);
    reader.stream = openStream(port, context);
    reader.start();
    // Both are listed once a line from the flooder reaches the reader.
    const QByteArray probe = "flooder" + tolvane::wire::ChatSeparator + "ready?\r\n";
    const auto ready = Clock::now();
    while (reader.lines == 0 && secondsSince(ready) < 10) {
        for (qsizetype at = 0; at < probe.size();) {
            const ssize_t n = flooder.stream.write(probe.constData() + at, size_t(probe.size() - at));
            if (n < 0)
                break;
            at += n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    double rate = 0;
    if (reader.lines > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reader.lines = 0;
        const auto start = Clock::now();
        flooder.start(floodSeconds);
        while (!flooder.done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (reader.lines < flooder.sent && secondsSince(flooder.end) < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto last = std::max(Clock::time_point(Clock::duration(reader.lastAt.load())), flooder.end);
        rate = double(reader.lines) / seconds(last - start);
        if (reader.lines < flooder.sent)
            note(QStringLiteral("the reader got %1 of %2 lines")
                     .arg(reader.lines.load())
                     .arg(flooder.sent.load()));
        flooder.join();
    }
    reader.join();
    flooder.stream.close();
    reader.stream.close();
    if (rate == 0)
        throw std::runtime_error("the flood's clients were not listed");
    return rate;
}

void chatFlood(const std::string &marlet, const std::string &down, int rounds, double floodSeconds)
{
    const Context context = clientContext();
    Serve plain(marlet, down, {}, false);
    Serve secure(marlet, down, {"--tls"}, false);
    Figure tls, clear;
    for (int round = 0; round < rounds; ++round)
        // Who goes first changes every round, so a busy moment of the machine meets both alike.
        for (int turn = 0; turn < 2; ++turn) {
            const bool encrypted = (turn == 0) == (round % 2 == 0);
            const double rate = floodRound(encrypted ? secure.port() : plain.port(),
                                           encrypted ? context.get() : nullptr, floodSeconds);
            (encrypted ? tls : clear).rounds.push_back(rate);
            note(QStringLiteral("round %1 flood %2 %3 lines/s")
                     .arg(round)
                     .arg(encrypted ? "TLS  " : "plain")
                     .arg(rate, 0, 'f', 0));
        }
    const double ratio = tls.median() / clear.median();
    printRow({QStringLiteral("15 Encrypted chat flood (%1 s, one sender, one reader)")
                  .arg(floodSeconds, 0, 'f', 0),
              QStringLiteral("lines/s at the reader, median of %1, serve --tls vs serve").arg(rounds),
              tls.text(0), clear.text(0), number(ratio, 2), QStringLiteral(">= 0.80"), ratio >= 0.8,
              QString(), tls.range(0), clear.range(0), spread(ratios(tls.rounds, clear.rounds), 2)});
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // A peer the server closes mid-handshake is a failure to report, not the end of this process.
    std::signal(SIGPIPE, SIG_IGN);
    QStringList chosen = app.arguments().mid(1);
    if (chosen.isEmpty())
        chosen = {QStringLiteral("strangers"), QStringLiteral("peers"), QStringLiteral("handshakes"),
                  QStringLiteral("floor"), QStringLiteral("flood")};
    const int rounds = int(envNumber("BENCH_TLS_ENGINE_ROUNDS", 3));
    int strangerCount = int(envNumber("BENCH_TLS_STRANGERS", 2000));
    int peerCount = int(envNumber("BENCH_TLS_ENGINE_PEERS", 10000));
    const qint64 floorBytes = envNumber("BENCH_TLS_FLOOR_BYTES", GiB);
    const int floorRounds = int(envNumber("BENCH_TLS_FLOOR_ROUNDS", 5));
    const double floodSeconds = double(envNumber("BENCH_TLS_ENGINE_FLOOD_SECONDS", 5));
    // As many floor threads as the engine has loops by default: one a core it may run on, at most 16.
    PeersSetup setup;
    setup.floorThreads =
        int(std::max<qint64>(1, envNumber("BENCH_TLS_FLOOR_THREADS", std::min(usableCores(), 16))));
    setup.clientThreads = int(std::max<qint64>(1, envNumber("BENCH_TLS_CLIENT_THREADS", setup.floorThreads)));
    note(QStringLiteral("%1 cores usable; the handshake floor on %2 threads, the peers' clients on %3")
             .arg(usableCores())
             .arg(setup.floorThreads)
             .arg(setup.clientThreads));

    // The server inherits this limit. An encrypted peer may cost it three descriptors (the engine this
    // measures against), the peers one each here; the same number of peers goes to every engine.
    const long limit = raiseFileLimit(std::max(3L * peerCount, long(strangerCount)) + 256);
    QString peersScaled, strangersScaled;
    if (limit < 3L * peerCount + 256) {
        peerCount = int((limit - 256) / 3);
        peersScaled =
            QStringLiteral("scaled down: open-file limit %1, 3 descriptors a peer allowed").arg(limit);
    }
    if (limit < strangerCount + 256L) {
        strangerCount = int(limit - 256);
        strangersScaled = QStringLiteral("scaled down: open-file limit %1").arg(limit);
    }

    setup.count = peerCount;

    // The server makes its key in a home of its own, and asks nothing of the network.
    const std::string work = workFolder();
    const std::string home = work + "tls-engine-home";
    const std::string down = work + "down-tls-engine/";
    ::mkdir(down.c_str(), 0700);
    useScratchHome(home);
    const std::string marlet = QCoreApplication::applicationDirPath().toStdString() + "/../app/Marlet";

    try {
        if (chosen.contains(QStringLiteral("strangers")))
            strangers(marlet, down, rounds, strangerCount, strangersScaled);
        // The engine's handshakes and the floor's in turn, round by round, when both are asked for.
        const bool handshakes = chosen.contains(QStringLiteral("handshakes"));
        if (chosen.contains(QStringLiteral("peers")))
            manyPeers(marlet, down, rounds, setup, handshakes, peersScaled);
        else if (handshakes)
            handshakeFloor(rounds, setup, peersScaled);
        if (chosen.contains(QStringLiteral("floor")))
            opensslFloor(floorRounds, floorBytes);
        if (chosen.contains(QStringLiteral("flood")))
            chatFlood(marlet, down, rounds, floodSeconds);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
