// Workload 15: what an encrypted connection costs the server, read from outside. It drives the program
// itself (`Marlet serve --tls`, with a scratch home where it makes its own key) and reads the server's
// threads, descriptors and memory from /proc:
//
//   strangers   2,000 TCP connections that never send a TLS hello, to a server capped at 100 peers:
//               what the server holds for them, and how many it still keeps open after 1 s
//   peers       10,000 idle TLS peers (OpenSSL clients of this driver, one epoll thread): the time
//               until all are connected, the server's threads, descriptors and memory with them all,
//               and one line relayed to all of them
//   floor       OpenSSL alone: 1 GiB through one TLS 1.3 connection over loopback, one thread writing
//               from memory and one reading into memory, the least an encrypted upload can cost
//   flood       one client floods chat lines through `serve` and through `serve --tls`, one fast reader
//               counts them: lines/s encrypted against plain
//
// Name some of the four on the command line to run only those; without any, all four run.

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
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/epoll.h>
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
};

struct Peer
{
    int fd = -1;
    SSL *ssl = nullptr;
    QByteArray got;
    bool done = false;
};

// Connects count TLS peers, a few handshakes at a time, all on this thread.
void connectPeers(std::vector<Peer> &peers, quint16 port, SSL_CTX *context, int epoll)
{
    constexpr int InFlight = 64;
    const int count = int(peers.size());
    int next = 0, inFlight = 0, handshaken = 0, retries = 0;
    const auto launch = [&](int i) {
        Peer &p = peers[size_t(i)];
        p.fd = startConnect(port);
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
    while (handshaken < count) {
        while (next < count && inFlight < InFlight)
            launch(next++);
        const int n = ::epoll_wait(epoll, events.data(), int(events.size()), 1000);
        for (int k = 0; k < n; ++k) {
            const int i = int(events[size_t(k)].data.u32);
            Peer &p = peers[size_t(i)];
            if (!p.ssl) {
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0) {
                    // A handshake that found the accept queue full: once more.
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, p.fd, nullptr);
                    ::close(p.fd);
                    --inFlight;
                    ++retries;
                    launch(i);
                    continue;
                }
                p.ssl = SSL_new(context);
                SSL_set_fd(p.ssl, p.fd);
                SSL_set_connect_state(p.ssl);
            }
            const int r = SSL_do_handshake(p.ssl);
            epoll_event e{};
            e.data.u32 = uint32_t(i);
            if (r == 1) {
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, p.fd, nullptr);
                --inFlight;
                ++handshaken;
                continue;
            }
            const int error = SSL_get_error(p.ssl, r);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                throw std::runtime_error("TLS peer " + std::to_string(i) + " failed its handshake");
            e.events = error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
            ::epoll_ctl(epoll, EPOLL_CTL_MOD, p.fd, &e);
        }
        if (secondsSince(start) > 600)
            throw std::runtime_error("only " + std::to_string(handshaken) + " TLS peers connected");
    }
    if (retries > 0)
        note(QStringLiteral("%1 TCP handshakes retried").arg(retries));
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

PeersRound peersRound(const std::string &marlet, const std::string &down, int count, SSL_CTX *context)
{
    Serve server(marlet, down, {"--tls"}, true);
    Peers peers(count);
    PeersRound r;
    r.idle = server.idle();
    const auto start = Clock::now();
    connectPeers(peers.all, server.port(), context, peers.epoll);
    const double handshakes = secondsSince(start);
    // A client's TLS 1.3 handshake ends before the server's: connected once the server lists them.
    while (server.joined() < count && secondsSince(start) < handshakes + 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r.connect = secondsSince(start);
    if (server.joined() < count)
        throw std::runtime_error("the server listed " + std::to_string(server.joined()) + " of " +
                                 std::to_string(count) + " TLS peers");
    r.usage = settledUsage(server.pid());
    note(QStringLiteral("%1 TLS peers: handshakes done in %2 s, all listed in %3 s; server idle %4 threads, "
                        "%5 descriptors, %6 MiB; with the peers %7 threads, %8 descriptors, %9 MiB")
             .arg(count)
             .arg(handshakes, 0, 'f', 2)
             .arg(r.connect, 0, 'f', 2)
             .arg(r.idle.threads)
             .arg(r.idle.fds)
             .arg(double(r.idle.rss) / MiB, 0, 'f', 1)
             .arg(r.usage.threads)
             .arg(r.usage.fds)
             .arg(double(r.usage.rss) / MiB, 0, 'f', 1));
    r.relay = relayToAll(peers.all, peers.epoll, r.reached);
    note(QStringLiteral("the line reached %1 of %2 peers in %3 s")
             .arg(r.reached)
             .arg(count)
             .arg(r.relay, 0, 'f', 3));
    return r;
}

void manyPeers(const std::string &marlet, const std::string &down, int rounds, int count,
               const QString &scaled)
{
    const Context context = clientContext();
    Figure connect, threads, fds, fdsPerPeer, rss, hwm, perPeer, relay;
    int reached = count;
    Usage idle; // the first round's, for the goals
    for (int round = 0; round < rounds; ++round) {
        const PeersRound r = peersRound(marlet, down, count, context.get());
        if (round == 0)
            idle = r.idle;
        connect.rounds.push_back(r.connect);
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
    printRow({workload, QStringLiteral("s until all connected and listed") + of, connect.text(2), QString(),
              QString(), QString(), false,
              QStringLiteral("one client thread, up to 64 handshakes at once") + scale, connect.range(2)});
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
    QStringList chosen = app.arguments().mid(1);
    if (chosen.isEmpty())
        chosen = {QStringLiteral("strangers"), QStringLiteral("peers"), QStringLiteral("floor"),
                  QStringLiteral("flood")};
    const int rounds = int(envNumber("BENCH_TLS_ENGINE_ROUNDS", 3));
    int strangerCount = int(envNumber("BENCH_TLS_STRANGERS", 2000));
    int peerCount = int(envNumber("BENCH_TLS_ENGINE_PEERS", 10000));
    const qint64 floorBytes = envNumber("BENCH_TLS_FLOOR_BYTES", GiB);
    const int floorRounds = int(envNumber("BENCH_TLS_FLOOR_ROUNDS", 5));
    const double floodSeconds = double(envNumber("BENCH_TLS_ENGINE_FLOOD_SECONDS", 5));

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
        if (chosen.contains(QStringLiteral("peers")))
            manyPeers(marlet, down, rounds, peerCount, peersScaled);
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
