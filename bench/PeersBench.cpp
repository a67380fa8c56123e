// Workload 5: 10,000 concurrent clients connected to the server engine and listed; one chat line
// relayed to all of them; then the stop. The server runs in a process of its own (bench_peers_server)
// so that its peak resident memory is read from its own /proc status; the clients are plain sockets
// in this process, served by one epoll loop.

#include "BenchSupport.h"

#include "protocol/WireText.h"

#include <QByteArray>
#include <QCoreApplication>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace bench;

namespace {

// Sends one command as a line, the newline marking its end. A short write counts as failure just
// like an error, since the rest of the line is not sent again.
void command(const Child &server, const std::string &text)
{
    const std::string line = text + "\n";
    if (::write(server.stdinFd, line.data(), line.size()) != ssize_t(line.size()))
        throw std::runtime_error("server went away");
}

} // namespace

int main(int argc, char *argv[])
{
    // The application object has to exist before applicationDirPath() is asked for the server's
    // place below.
    QCoreApplication app(argc, argv);
    int peers = int(envNumber("BENCH_PEERS", 10000));
    // The server process holds one descriptor a connection; it has the same limit as this one.
    const long limit = raiseFileLimit(peers + 256L);
    QString scaled;
    // 256 descriptors are kept back for everything that is not a client. With a limit of 4096 the
    // run goes on with 3840 clients, and each result row carries the remark.
    if (limit < peers + 256L) {
        scaled = QStringLiteral("scaled down: open-file limit %1").arg(limit);
        peers = int(limit - 256);
    }
    const std::string serverPath =
        QCoreApplication::applicationDirPath().toStdString() + "/bench_peers_server";
    const Child server = spawn({serverPath}, true, true, false);
    const std::string portLine = readLine(server.stdoutFd);
    // rfind with position 0 only tests the start of the line; the port number follows those five
    // characters.
    if (portLine.rfind("port ", 0) != 0) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    const quint16 port = quint16(std::stoi(portLine.substr(5)));

    // Connect a few handshakes ahead of what the server has taken in: a handshake that finds the accept
    // queue full waits for the kernel's retransmission (a second or more), which would measure nothing
    // but that.
    const auto connectStart = Clock::now();
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(size_t(peers), -1);
    constexpr int Ahead = 8;
    // next is the first client not yet started, live the server's count when last asked. Since
    // live can lag behind, next - live may overstate the backlog, which errs towards waiting.
    int next = 0, pending = 0, connected = 0, retries = 0, live = 0;
    // Each question must be followed by reading its answer, or later replies would be matched to
    // the wrong command. The number is taken from after the first space.
    auto askLive = [&] {
        command(server, "count");
        const std::string answer = readLine(server.stdoutFd);
        live = std::stoi(answer.substr(answer.find(' ') + 1));
    };
    // The client's index travels in the event data, so an event leads straight back to its slot in
    // fds. A retry calls this with the same index and fills the same slot.
    auto launch = [&](int i) {
        fds[size_t(i)] = startConnect(port);
        epoll_event e{};
        e.events = EPOLLOUT;
        e.data.u32 = uint32_t(i);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fds[size_t(i)], &e);
        ++pending;
    };
    std::vector<epoll_event> events(1024);
    while (connected < peers) {
        // The server is asked only when the window is full. With live at 100, clients are started
        // until next is 108, and then a new count is needed.
        if (next < peers && next - live >= Ahead)
            askLive();
        while (next < peers && next - live < Ahead)
            launch(next++);
        // With the window full the wait is 1 ms, so the count is soon asked again; otherwise up to
        // a second, ended early by any event.
        const int n = ::epoll_wait(epoll, events.data(), int(events.size()), next - live >= Ahead ? 1 : 1000);
        for (int k = 0; k < n; ++k) {
            const int i = int(events[size_t(k)].data.u32);
            // Writable means the handshake has ended, well or badly; SO_ERROR tells which.
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fds[size_t(i)], SOL_SOCKET, SO_ERROR, &error, &len);
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, fds[size_t(i)], nullptr);
            --pending;
            if (error != 0) {
                ::close(fds[size_t(i)]);
                ++retries;
                launch(i);
                continue;
            }
            ++connected;
        }
        if (secondsSince(connectStart) > 300) {
            std::fprintf(stderr, "only %d of %d clients connected\n", connected, peers);
            return 1;
        }
    }
    // A handshake completed on this side may still sit in the server's accept queue, so the clock
    // runs on until the server reports them listed.
    command(server, "wait " + std::to_string(peers));
    const std::string listed = readLine(server.stdoutFd);
    if (listed.rfind("listed", 0) != 0) {
        std::fprintf(stderr, "the server did not list every client: %s (live, opened, closed, refused)\n",
                     listed.c_str());
        command(server, "stop");
        waitChild(server.pid, 30);
        return 1;
    }
    const double connectTime = secondsSince(connectStart);
    note(QStringLiteral("%1 clients connected and listed in %2 s (%3 handshakes retried); server %4")
             .arg(peers)
             .arg(connectTime, 0, 'f', 2)
             .arg(retries)
             .arg(QString::fromStdString(listed)));

    // One chat line from one client, relayed by the server to every client, itself included; three
    // times, from three clients, each timed on its own.
    for (int i = 0; i < peers; ++i) {
        // The descriptors were taken out of epoll as they connected; they go back in, now watched
        // for incoming data.
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = uint32_t(i);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fds[size_t(i)], &e);
    }
    std::vector<double> relayTimes;
    for (int relay = 0; relay < 3; ++relay) {
        // Spreads the senders over the list: with 10,000 clients they are 0, 3333 and 6666.
        const int from = relay * (peers / 3);
        const QByteArray line =
            "user" + QByteArray::number(from) + tolvane::wire::ChatSeparator + "one line for everyone";
        // The server is expected to put the sender's address before the line, and all clients
        // connect over loopback.
        const QByteArray expected = "127.0.0.1" + line + "\r\n";
        std::vector<QByteArray> got(static_cast<size_t>(peers));
        std::vector<bool> done(static_cast<size_t>(peers), false);
        int reached = 0;
        const auto relayStart = Clock::now();
        sendAll(fds[size_t(from)], (line + "\r\n").constData(), size_t(line.size() + 2));
        while (reached < peers) {
            const int n = ::epoll_wait(epoll, events.data(), int(events.size()), 1000);
            for (int k = 0; k < n; ++k) {
                const int i = int(events[size_t(k)].data.u32);
                char buffer[512];
                const ssize_t r = ::recv(fds[size_t(i)], buffer, sizeof buffer, 0);
                if (r <= 0) {
                    std::fprintf(stderr, "client %d lost its connection\n", i);
                    return 1;
                }
                QByteArray &mine = got[size_t(i)];
                mine.append(buffer, r);
                // A line may arrive in pieces, so it is compared only once its newline is in. The
                // done flag keeps a client from being counted twice.
                if (!done[size_t(i)] && mine.endsWith('\n')) {
                    if (mine != expected) {
                        std::fprintf(stderr, "client %d got another line\n", i);
                        return 1;
                    }
                    done[size_t(i)] = true;
                    ++reached;
                }
            }
            // The one-second limit on epoll_wait makes sure this deadline is checked even when
            // nothing arrives.
            if (secondsSince(relayStart) > 120) {
                std::fprintf(stderr, "the line reached %d of %d clients\n", reached, peers);
                return 1;
            }
        }
        relayTimes.push_back(secondsSince(relayStart));
        note(QStringLiteral("line %1 reached all %2 clients in %3 s")
                 .arg(relay + 1)
                 .arg(peers)
                 .arg(relayTimes.back(), 0, 'f', 3));
    }
    const double relayTime = median(relayTimes);

    // The clients' sockets are still open here, so the stop is measured with all the connections
    // in place; they are closed only after the server's figures are in.
    command(server, "stop");
    const std::string stopped = readLine(server.stdoutFd);
    double stopTime = 0;
    long long peak = 0;
    double stopCpu = 0;
    if (std::sscanf(stopped.c_str(), "stopped %lf %lld %lf", &stopTime, &peak, &stopCpu) != 3) {
        std::fprintf(stderr, "server did not stop: %s\n", stopped.c_str());
        return 1;
    }
    note(QStringLiteral("stop %1 s, the server's CPU during it %2 s")
             .arg(stopTime, 0, 'f', 3)
             .arg(stopCpu, 0, 'f', 3));
    waitChild(server.pid, 30);
    for (int fd : fds)
        ::close(fd);
    ::close(epoll);

    const QString workload = QStringLiteral("5 Many peers (%1 clients)").arg(peers);
    printRow({workload, QStringLiteral("relay of one line to all, s, median of 3"), number(relayTime, 3),
              QString(), QString(), QStringLiteral("< 1"), relayTime < 1.0, scaled, spread(relayTimes, 3)});
    // The peak is in bytes: it is divided by MiB for display and compared with GiB as it stands.
    printRow({workload, QStringLiteral("server peak RSS, MiB"), number(double(peak) / MiB, 0), QString(),
              QString(), QStringLiteral("< 1024"), peak < GiB, scaled});
    printRow({workload, QStringLiteral("stop, s"), number(stopTime, 3), QString(), QString(),
              QStringLiteral("< 2"), stopTime < 2.0, scaled});
    return 0;
}
