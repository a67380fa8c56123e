// Workload 20: automatic answers. 200 peers (this driver's own sockets, on a few threads each with an
// epoll set) send "PING\r\n" over and over, a few requests outstanding each, to `Marlet serve --raw
// --rules FILE` whose one rule answers "+PONG\r\n"; against ncat -lk running a shell loop for each
// connection that answers every line the same. Requests answered a second, from the moment every peer
// has had its first answer until the last one has all of its own; round by round in turn.

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

const char Request[] = "PING\r\n";
constexpr qint64 RequestBytes = 6;
constexpr qint64 AnswerBytes = 7; // "+PONG\r\n"

struct Peer
{
    int fd = -1;
    qint64 sentBytes = 0;
    qint64 answered = 0; // line feeds received
    qint64 bytesIn = 0;
    qint64 requests = 0; // to send in all, the first (the warm-up) included
    bool waitingToWrite = false;
};

struct Load
{
    double seconds = 0;
    qint64 answered = 0; // after the warm-up
    qint64 wrong = 0;    // peers whose bytes are not their answers exactly
    bool finished = false;
};

// Sends what the window allows: up to window requests not yet answered.
bool topUp(Peer &p, int epoll, qint64 window, const std::string &block)
{
    const qint64 target = std::min(p.answered + window, p.requests) * RequestBytes;
    while (p.sentBytes < target) {
        const size_t at = size_t(p.sentBytes % RequestBytes);
        const size_t length = size_t(std::min<qint64>(target - p.sentBytes, qint64(block.size() - at)));
        const ssize_t n = ::send(p.fd, block.data() + at, length, MSG_NOSIGNAL);
        if (n > 0) {
            p.sentBytes += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!p.waitingToWrite) {
                epoll_event e{};
                e.events = EPOLLIN | EPOLLOUT;
                e.data.ptr = &p;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, p.fd, &e);
                p.waitingToWrite = true;
            }
            return true;
        }
        return false;
    }
    if (p.waitingToWrite) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = &p;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, p.fd, &e);
        p.waitingToWrite = false;
    }
    return true;
}

// Runs the peers [from, to) on this thread until each has its answers or the deadline; the time of the
// last answer.
Clock::time_point runSlice(std::vector<Peer> &peers, size_t from, size_t to, qint64 window,
                           qint64 untilAnswered, Clock::time_point deadline, std::atomic<bool> &failed)
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::string block;
    for (qint64 i = 0; i <= window; ++i)
        block += Request;
    size_t open = 0;
    for (size_t i = from; i < to; ++i) {
        Peer &p = peers[i];
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = &p;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, p.fd, &e);
        p.waitingToWrite = false;
        if (p.answered < untilAnswered) {
            ++open;
            if (!topUp(p, epoll, window, block))
                failed = true;
        }
    }
    Clock::time_point last = Clock::now();
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(64 * 1024);
    while (open > 0 && !failed && Clock::now() < deadline) {
        const int n = ::epoll_wait(epoll, events.data(), int(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            Peer &p = *static_cast<Peer *>(events[k].data.ptr);
            const bool wasOpen = p.answered < untilAnswered;
            for (;;) {
                const ssize_t r = ::recv(p.fd, buffer.data(), buffer.size(), 0);
                if (r > 0) {
                    p.bytesIn += r;
                    p.answered += std::count(buffer.data(), buffer.data() + r, '\n');
                    continue;
                }
                if (r < 0 && errno == EINTR)
                    continue;
                if (r == 0 || (r < 0 && errno != EAGAIN))
                    failed = true;
                break;
            }
            if (!topUp(p, epoll, window, block))
                failed = true;
            if (wasOpen && p.answered >= untilAnswered) {
                --open;
                last = Clock::now();
            }
        }
    }
    ::close(epoll);
    if (open > 0)
        failed = true;
    return last;
}

// Runs every peer on threads slices until each has untilAnswered answers; the seconds from the start to
// the last of them.
double runPeers(std::vector<Peer> &peers, int threads, qint64 window, qint64 untilAnswered, bool &ok)
{
    std::atomic<bool> failed{false};
    std::vector<Clock::time_point> ends(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(600);
    for (int t = 0; t < threads; ++t) {
        const size_t from = peers.size() * size_t(t) / size_t(threads);
        const size_t to = peers.size() * size_t(t + 1) / size_t(threads);
        workers.emplace_back([&, t, from, to] {
            ends[size_t(t)] = runSlice(peers, from, to, window, untilAnswered, deadline, failed);
        });
    }
    for (std::thread &w : workers)
        w.join();
    ok = !failed;
    return seconds(*std::max_element(ends.begin(), ends.end()) - start);
}

// One peer connected and answered once (the warm-up: the server has started what it runs for the
// connection), one after the other, so a server that takes its connections slowly never has a full
// accept queue; -1 when it gave no answer.
int warmPeer(quint16 port)
{
    const int fd = connectLoopback(port);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sendAll(fd, Request, size_t(RequestBytes));
    char answer[AnswerBytes];
    size_t got = 0;
    while (got < sizeof answer) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0)
            break;
        const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got != sizeof answer || std::memcmp(answer, "+PONG\r\n", sizeof answer) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// One round: the peers connect and each has its first answer, then the clock runs while they send the
// rest.
Load loadRound(quint16 port, int peerCount, qint64 requests, qint64 window, int threads)
{
    std::vector<Peer> peers(static_cast<size_t>(peerCount));
    Load load;
    bool ok = true;
    for (Peer &p : peers) {
        p.fd = ok ? warmPeer(port) : -1;
        ok = ok && p.fd >= 0;
        p.sentBytes = RequestBytes;
        p.answered = 1;
        p.bytesIn = AnswerBytes;
        p.requests = requests + 1;
    }
    if (ok)
        load.seconds = runPeers(peers, threads, window, requests + 1, ok);
    load.finished = ok;
    for (const Peer &p : peers) {
        load.answered += std::max<qint64>(0, std::min(p.answered, requests + 1) - 1);
        if (p.bytesIn != p.answered * AnswerBytes)
            ++load.wrong;
        if (p.fd >= 0)
            ::close(p.fd);
    }
    return load;
}

// A server process on a free port, stopped when it goes.
struct Server
{
    Server(const std::vector<std::string> &argv, quint16 port) : port(port)
    {
        child = spawn(argv, true, false, true);
        if (!waitListening(port, 30))
            throw std::runtime_error(argv[0] + " did not listen");
    }
    ~Server() { stopChild(child); }
    quint16 port;
    Child child;
};

std::string pidThreads(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0)
            return line.substr(9);
    return "?";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const int rounds = int(envNumber("BENCH_RULES_ROUNDS", 5));
    const int peerCount = int(envNumber("BENCH_RULES_PEERS", 200));
    const qint64 requests = envNumber("BENCH_RULES_REQUESTS", 10'000);
    // The shell loop answers slower by far: fewer requests each, the same rate measured.
    const qint64 ncatRequests = envNumber("BENCH_RULES_NCAT_REQUESTS", 2000);
    const qint64 window = envNumber("BENCH_RULES_WINDOW", 4);
    const int threads =
        int(std::max<qint64>(1, envNumber("BENCH_RULES_CLIENT_THREADS", std::min(usableCores(), 4))));
    const qint64 serveThreads = envNumber("BENCH_RULES_SERVE_THREADS", 0); // 0: serve's default
    raiseFileLimit(4L * peerCount + 256);

    const std::string work = workFolder();
    const std::string down = work + "down-raw-rules/";
    ::mkdir(down.c_str(), 0700);
    useScratchHome(work + "raw-rules-home");
    const std::string rules = work + "raw-rules.txt";
    {
        std::ofstream out(rules);
        out << "# A PING is answered +PONG\n"
            << "contains\tPING\t+PONG\\r\\n\n";
    }
    const std::string marlet = QCoreApplication::applicationDirPath().toStdString() + "/../app/Marlet";
    const std::string loop = "while IFS= read -r line; do printf '+PONG\\r\\n'; done";

    try {
        const quint16 tolvanePort = freePort();
        std::vector<std::string> serveArgv{
            marlet,   "serve",  "--raw",     "--echo", "--rules",
            rules,    "--bind", "127.0.0.1", "--port", std::to_string(tolvanePort),
            "--down", down};
        if (serveThreads > 0) {
            serveArgv.push_back("--threads");
            serveArgv.push_back(std::to_string(serveThreads));
        }
        Server tolvane(serveArgv, tolvanePort);
        const quint16 ncatPort = freePort();
        Server ncat({"ncat", "-lk", "-m", std::to_string(peerCount + 16), "127.0.0.1",
                     std::to_string(ncatPort), "--sh-exec", loop},
                    ncatPort);
        note(QStringLiteral(
                 "%1 peers on %2 client threads, %3 requests outstanding at most each; serve has %4 "
                 "threads idle")
                 .arg(peerCount)
                 .arg(threads)
                 .arg(window)
                 .arg(QString::fromStdString(pidThreads(tolvane.child.pid))));

        std::vector<double> t, n;
        for (int round = 0; round < rounds; ++round)
            for (int turn = 0; turn < 2; ++turn) {
                const bool ours = (turn == 0) == (round % 2 == 0);
                const qint64 each = ours ? requests : ncatRequests;
                const Load load = loadRound(ours ? tolvanePort : ncatPort, peerCount, each, window, threads);
                if (!load.finished || load.wrong > 0 || load.answered != each * peerCount) {
                    std::fprintf(stderr,
                                 "%s: %lld of %lld answered, %lld peers with other bytes than answers\n",
                                 ours ? "Marlet serve --raw --rules" : "ncat --sh-exec", load.answered,
                                 each * peerCount, load.wrong);
                    return 1;
                }
                const double rate = double(load.answered) / load.seconds;
                (ours ? t : n).push_back(rate);
                note(QStringLiteral("round %1 %2 %3 answers in %4 s: %5 a second")
                         .arg(round)
                         .arg(ours ? QStringLiteral("Marlet") : QStringLiteral("ncat  "))
                         .arg(load.answered)
                         .arg(load.seconds, 0, 'f', 3)
                         .arg(rate, 0, 'f', 0));
            }
        const double ratio = median(t) / median(n);
        printRow(
            {QStringLiteral("20 Automatic answers (%1 peers, PING → +PONG by a rule)").arg(peerCount),
             QStringLiteral("requests answered a second, %1 outstanding at most a peer, median of %2")
                 .arg(window)
                 .arg(rounds),
             number(median(t), 0), number(median(n), 0), number(ratio, 1), QStringLiteral(">= 1.0"),
             ratio >= 1.0,
             QStringLiteral("serve --raw --echo --rules (--echo: no relay between peers)%1, %2 requests a "
                            "peer; peer: ncat -lk --sh-exec (/bin/sh -c) with a read/printf loop, %3 "
                            "requests a peer (the rate is compared); %4 client threads with epoll")
                 .arg(serveThreads > 0 ? QStringLiteral(" --threads %1").arg(serveThreads) : QString())
                 .arg(requests)
                 .arg(ncatRequests)
                 .arg(threads),
             spread(t, 0), spread(n, 0), spread(ratios(t, n), 1)});
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
