// Workload 4: chat relay fan-out. 200 clients each send 50 chat lines to the Server tab of a window
// (offscreen) with "전체에게 전달" checked; every line must reach every client and the server's log
// (the memo), while a heartbeat timer in the UI thread measures its longest stall. Against ncat --chat
// with the same clients and lines (it relays to all but the sender). The figure is lines delivered
// per second, from the first line sent to the last one shown. The server engine alone (no window) is
// measured too, for comparison. The clients are plain sockets served by one epoll thread.

#include "BenchSupport.h"

#include "app/LogView.h"
#include "app/MarletMain.h"
#include "app/MemoryData.h"
#include "app/ServerPage.h"
#include "protocol/WireText.h"
#include "server/TcpServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

// CPU seconds of this process (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD).
double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds a running child has used so far (utime + stime of /proc/pid/stat).
double cpuOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

const QByteArray Tail = "of the fan-out run";

// The clients: plain sockets served by one epoll thread.
class ChatLoad
{
public:
    // With greeted, each client waits for the server's greeting before the next one connects: ncat
    // greets every newcomer, and while it is busy announcing one its short accept queue overflows.
    ChatLoad(quint16 port, int clients, bool greeted = false)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_clients.resize(size_t(clients));
        for (int i = 0; i < clients; ++i) {
            Client &c = m_clients[size_t(i)];
            c.fd = connectLoopback(port);
            if (greeted) {
                pollfd p{c.fd, POLLIN, 0};
                ::poll(&p, 1, 5000);
            }
            ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = uint32_t(i);
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &e);
        }
    }
    ~ChatLoad()
    {
        for (Client &c : m_clients)
            ::close(c.fd);
        ::close(m_epoll);
    }

    // Reads whatever arrives for quietMs without anything new; what came is thrown away (ncat's
    // greetings).
    void drain(int quietMs)
    {
        while (poll(quietMs) > 0) {
        }
        for (Client &c : m_clients) {
            c.lines = 0;
            c.partial.clear();
        }
    }

    // Every client sends lines chat lines, one write each, round-robin over the clients; then waits
    // until every client has expectedPerClient chat lines. Returns the time the last one arrived, or
    // nothing on timeout.
    std::optional<Clock::time_point> run(int lines, int expectedPerClient, double timeoutSeconds)
    {
        const auto start = Clock::now();
        m_expected = expectedPerClient;
        for (int i = 0; i < lines; ++i) {
            for (size_t c = 0; c < m_clients.size(); ++c) {
                const QByteArray line = "user" + QByteArray::number(qulonglong(c)) +
                                        tolvane::wire::ChatSeparator + "line " + QByteArray::number(i) + " " +
                                        Tail + "\r\n";
                m_clients[c].out += line;
                flush(m_clients[c]);
            }
            poll(0);
        }
        Clock::time_point last = start;
        while (!complete()) {
            for (Client &c : m_clients)
                flush(c);
            if (poll(50) > 0)
                last = Clock::now();
            if (secondsSince(start) > timeoutSeconds)
                return std::nullopt;
        }
        return last;
    }

    qint64 linesReceived() const
    {
        qint64 n = 0;
        for (const Client &c : m_clients)
            n += c.lines;
        return n;
    }

private:
    struct Client
    {
        int fd = -1;
        QByteArray out;
        QByteArray partial;
        int lines = 0;
    };

    void flush(Client &c)
    {
        while (!c.out.isEmpty()) {
            const ssize_t n = ::send(c.fd, c.out.constData(), size_t(c.out.size()), MSG_NOSIGNAL);
            if (n <= 0)
                return; // full for now: the next round tries again
            c.out.remove(0, n);
        }
    }

    bool complete() const
    {
        for (const Client &c : m_clients)
            if (c.lines < m_expected || !c.out.isEmpty())
                return false;
        return true;
    }

    // Handles what is readable within timeoutMs; returns how many sockets had something.
    int poll(int timeoutMs)
    {
        epoll_event events[256];
        const int n = ::epoll_wait(m_epoll, events, 256, timeoutMs);
        char buffer[65536];
        for (int k = 0; k < n; ++k) {
            Client &c = m_clients[events[k].data.u32];
            for (;;) {
                const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    // Closed by the server: nothing more will come.
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
                    break;
                }
                if (got < 0)
                    break;
                count(c, buffer, got);
            }
        }
        return std::max(n, 0);
    }

    // Counts the chat lines by their ASCII tail (ncat --chat writes bytes above 127 as escapes); ncat's
    // own announcements don't have it.
    static void count(Client &c, const char *data, ssize_t size)
    {
        const char *end = data + size;
        while (data < end) {
            const char *lf = static_cast<const char *>(std::memchr(data, '\n', size_t(end - data)));
            if (!lf) {
                c.partial.append(data, end - data);
                return;
            }
            c.partial.append(data, lf - data);
            if (c.partial.contains(Tail))
                ++c.lines;
            c.partial.resize(0); // keeps its memory for the next line
            data = lf + 1;
        }
    }

    int m_epoll = -1;
    std::vector<Client> m_clients;
    int m_expected = 0;
};

struct Load
{
    int clients;
    int lines;
};

// The Server tab of a window, fed by the clients; its figure counts until every client has every line
// and the memo shows every line. Adds the longest UI stall to stall.
std::optional<double> runWindow(int round, const Load &load, double &stall, std::vector<double> &stalls)
{
    tolvane::TMarletMainForm w;
    w.show();
    w.ServerPortEdit->setEditText(QString::number(freePort()));
    w.Server->ServerConnect(true);
    if (!w.TcpServer->isActive() || !w.AllCheckBox->isChecked()) {
        std::fprintf(stderr, "server did not start\n");
        return std::nullopt;
    }
    // The server's log is the memo: done when it holds a line for every chat line sent. The server's
    // threads append to its store directly, so the count is polled.
    const int expectedLog = load.lines * load.clients;
    int logged = 0;
    Clock::time_point lastLogged;
    int memoBase = 0;
    const auto memoDone = [&] {
        if (logged < expectedLog && w.ServerMsgMemo->lineCount() - memoBase >= expectedLog) {
            logged = w.ServerMsgMemo->lineCount() - memoBase;
            lastLogged = Clock::now();
        }
        return logged >= expectedLog;
    };
    const auto connectStart = Clock::now();
    ChatLoad clients(w.TcpServer->port(), load.clients);
    if (!waitUntil([&] { return w.MemoryData->recordCount() == load.clients + 1; }, 60)) {
        std::fprintf(stderr, "clients were not listed\n");
        return std::nullopt;
    }
    note(QStringLiteral("round %1 window: %2 clients connected and listed in %3 s")
             .arg(round)
             .arg(load.clients)
             .arg(secondsSince(connectStart), 0, 'f', 2));
    memoBase = w.ServerMsgMemo->lineCount();
    Heartbeat heartbeat;
    std::optional<Clock::time_point> delivered;
    std::atomic<bool> loadDone{false};
    const double cpuBefore = cpuSeconds(RUSAGE_SELF), uiBefore = cpuSeconds(RUSAGE_THREAD);
    double clientsCpu = 0;
    const auto start = Clock::now();
    std::thread driver([&] {
        delivered = clients.run(load.lines, load.lines * load.clients, 300);
        clientsCpu = cpuSeconds(RUSAGE_THREAD);
        loadDone = true;
    });
    waitUntil([&] { return memoDone() && loadDone; }, 300);
    driver.join();
    const double longest = heartbeat.longestGapMs();
    const double uiCpu = cpuSeconds(RUSAGE_THREAD) - uiBefore;
    const double serverCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore - uiCpu - clientsCpu;
    if (!delivered || logged < expectedLog) {
        std::fprintf(stderr, "window: %lld lines reached the clients, %d the log\n", clients.linesReceived(),
                     logged);
        return std::nullopt;
    }
    const double elapsed = seconds(std::max(*delivered, lastLogged) - start);
    const double perSecond = double(load.lines) * load.clients * load.clients / elapsed;
    stall = std::max(stall, longest);
    stalls.push_back(longest);
    note(QStringLiteral(
             "round %1 window  %2 s (clients done %3 s, memo done %4 s), %5 lines/s, longest UI stall %6 ms; "
             "CPU s: server threads %7, UI thread %8, clients %9")
             .arg(round)
             .arg(elapsed, 0, 'f', 3)
             .arg(seconds(*delivered - start), 0, 'f', 3)
             .arg(seconds(lastLogged - start), 0, 'f', 3)
             .arg(perSecond, 0, 'f', 0)
             .arg(longest, 0, 'f', 0)
             .arg(serverCpu, 0, 'f', 2)
             .arg(uiCpu, 0, 'f', 2)
             .arg(clientsCpu, 0, 'f', 2));
    w.Server->ServerConnect(false);
    return perSecond;
}

// The server engine alone, without a window: what the relay itself does.
std::optional<double> runEngine(int round, const Load &load)
{
    tolvane::TcpServer server;
    server.setDownPath(QString::fromStdString(workFolder()));
    server.setRelayToAll(true);
    std::atomic<int> logged{0};
    QObject::connect(
        &server, &tolvane::TcpServer::messageLogged, &server, [&] { ++logged; }, Qt::DirectConnection);
    server.start(0);
    ChatLoad clients(server.port(), load.clients);
    if (!waitUntil([&] { return server.peerAddresses().size() == load.clients; }, 60)) {
        std::fprintf(stderr, "clients were not listed\n");
        return std::nullopt;
    }
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    const std::optional<Clock::time_point> delivered =
        clients.run(load.lines, load.lines * load.clients, 300);
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    if (!delivered || logged.load() < load.lines * load.clients) {
        std::fprintf(stderr, "engine: %lld lines reached the clients, %d the log\n", clients.linesReceived(),
                     logged.load());
        return std::nullopt;
    }
    const double elapsed = seconds(*delivered - start);
    const double perSecond = double(load.lines) * load.clients * load.clients / elapsed;
    note(QStringLiteral("round %1 engine  %2 s, %3 lines/s; CPU s: server and clients %4")
             .arg(round)
             .arg(elapsed, 0, 'f', 3)
             .arg(perSecond, 0, 'f', 0)
             .arg(cpu, 0, 'f', 2));
    server.stop();
    return perSecond;
}

// ncat --chat with the same clients; it relays to all but the sender.
std::optional<double> runNcat(int round, const Load &load)
{
    const quint16 port = freePort();
    const Child server = spawn({"ncat", "--chat", "-l", "127.0.0.1", std::to_string(port), "--max-conns",
                                std::to_string(load.clients + 10)});
    if (!waitListening(port, 10)) {
        std::fprintf(stderr, "ncat did not start listening\n");
        killChild(server.pid);
        return std::nullopt;
    }
    const auto connectStart = Clock::now();
    ChatLoad clients(port, load.clients, true);
    clients.drain(300);
    note(QStringLiteral("round %1 ncat: %2 clients connected in %3 s")
             .arg(round)
             .arg(load.clients)
             .arg(secondsSince(connectStart), 0, 'f', 2));
    const double clientsBefore = cpuSeconds(RUSAGE_SELF);
    const double ncatBefore = cpuOf(server.pid);
    const auto start = Clock::now();
    const std::optional<Clock::time_point> delivered =
        clients.run(load.lines, load.lines * (load.clients - 1), 300);
    const double clientsCpu = cpuSeconds(RUSAGE_SELF) - clientsBefore;
    const double ncatCpu = cpuOf(server.pid) - ncatBefore;
    killChild(server.pid);
    if (!delivered) {
        std::fprintf(stderr, "ncat: %lld lines reached the clients\n", clients.linesReceived());
        return std::nullopt;
    }
    const double elapsed = seconds(*delivered - start);
    const double perSecond = double(load.lines) * load.clients * (load.clients - 1) / elapsed;
    note(QStringLiteral("round %1 ncat    %2 s, %3 lines/s; CPU s: ncat %4, clients %5")
             .arg(round)
             .arg(elapsed, 0, 'f', 3)
             .arg(perSecond, 0, 'f', 0)
             .arg(ncatCpu, 0, 'f', 2)
             .arg(clientsCpu, 0, 'f', 2));
    return perSecond;
}

} // namespace

int main(int argc, char *argv[])
{
    setUpWindowEnvironment();
    QApplication app(argc, argv);
    const Load load{int(envNumber("BENCH_CHAT_CLIENTS", 200)), int(envNumber("BENCH_CHAT_LINES", 50))};
    const int rounds = int(envNumber("BENCH_CHAT_ROUNDS", 5));
    raiseFileLimit(4 * load.clients + 256);

    // For profiling one side alone: BENCH_CHAT_ONLY=window, engine or ncat (no table then).
    const QByteArray onlyName = qgetenv("BENCH_CHAT_ONLY");
    const int only = onlyName == "window" ? 0 : onlyName == "engine" ? 1 : onlyName == "ncat" ? 2 : -1;
    std::vector<double> window, engine, ncat;
    double longestStall = 0;
    std::vector<double> stalls;
    for (int round = 0; round < rounds; ++round) {
        // The three in turn, starting one further each round.
        for (int turn = 0; turn < 3; ++turn) {
            std::optional<double> figure;
            const int which = (turn + round) % 3;
            if (only >= 0 && which != only)
                continue;
            switch (which) {
            case 0:
                if ((figure = runWindow(round, load, longestStall, stalls)))
                    window.push_back(*figure);
                break;
            case 1:
                if ((figure = runEngine(round, load)))
                    engine.push_back(*figure);
                break;
            default:
                if ((figure = runNcat(round, load)))
                    ncat.push_back(*figure);
                break;
            }
            if (!figure)
                return 1;
        }
    }

    if (only >= 0)
        return 0;
    const double w = median(window), e = median(engine), n = median(ncat);
    const QString name =
        QStringLiteral("4 Chat fan-out (%1 clients x %2 lines)").arg(load.clients).arg(load.lines);
    const QString measure = QStringLiteral("lines delivered/s, median of %1").arg(rounds);
    printRow({name, measure, number(w, 0), number(n, 0), number(w / n, 2), QStringLiteral(">= 1.20"),
              w / n >= 1.2, QStringLiteral("server: the window's Server tab"), spread(window, 0),
              spread(ncat, 0), spread(ratios(window, ncat), 2)});
    printRow({QStringLiteral("4 Chat fan-out"), QStringLiteral("longest UI stall, ms"),
              number(longestStall, 0), QString(), QString(), QStringLiteral("< 100"), longestStall < 100,
              QStringLiteral("the longest of all rounds"), spread(stalls, 0)});
    printRow({QStringLiteral("4 Chat fan-out, engine alone"), measure, number(e, 0), number(n, 0),
              number(e / n, 2), QString(), false,
              QStringLiteral("server: TcpServer without a window; for comparison"), spread(engine, 0),
              spread(ncat, 0), spread(ratios(engine, ncat), 2)});
    return 0;
}
