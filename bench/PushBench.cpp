// Workload 3: the operator pushes one file to 20 connected clients through the server engine; against
// 20 socat processes sending the same file in parallel. The receiving ends are the same in both: plain
// sockets in this process that count the bytes and throw them away.

#include "BenchSupport.h"

#include "protocol/WireText.h"
#include "server/TcpServer.h"

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

// A receiving end: reads until it has expected bytes (or the peer closes), keeping the first bytes
// to check the header.
struct Sink
{
    // Left at -1, the thread accepts its own connection (the socat turn); set beforehand, it reads
    // from that socket (the push turn).
    int fd = -1;
    qint64 expected = 0;
    // Written by the sink's thread and read by main after join(), so a plain integer is enough;
    // the same goes for head and finished.
    qint64 received = 0;
    QByteArray head;
    // Stamped by the receiving thread itself, so the order in which main joins the sinks does not
    // distort the time.
    Clock::time_point finished;
    std::thread thread;

    // The thread keeps a pointer to this Sink, so the object must stay where it is until join().
    // main therefore sizes the vector once per turn and never grows it.
    void start(int listenFd)
    {
        thread = std::thread([this, listenFd] {
            // Several sinks may wait in accept on one listening socket. Which sender each one gets
            // does not matter, as all send the same file.
            if (fd < 0)
                fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            std::vector<char> buffer(256 * 1024);
            // Ends on the byte count and does not wait for the peer to close, so closing time
            // stays out of the measurement.
            while (received < expected) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                // A close (0) and an error (-1) both end the loop early; main then sees received
                // differ from expected.
                if (n <= 0)
                    break;
                // Tops head up to 256 bytes across reads: after a first read of 100 bytes, at most
                // 156 more are taken.
                if (head.size() < 256)
                    head.append(buffer.data(), std::min<qsizetype>(n, 256 - head.size()));
                received += n;
            }
            finished = Clock::now();
        });
    }
    void join()
    {
        // Joining comes first: the thread may still be reading from fd, and its results may be
        // read only once it has ended.
        thread.join();
        ::close(fd);
        fd = -1;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 size = envNumber("BENCH_PUSH_BYTES", 256 * MiB);
    const int clients = int(envNumber("BENCH_PUSH_CLIENTS", 20));
    const int rounds = int(envNumber("BENCH_PUSH_ROUNDS", 3));
    const std::string folder = workFolder();
    const std::string source = folder + "push-source.bin";
    makeRandomFile(source, size);
    // What each client must see ahead of the file: command, name and decimal length, each ended by
    // CRLF. The name has to match the one given to pushFile below, or the header check fails.
    const QByteArray header =
        tolvane::wire::CmdRecvFile + "\r\npush-source.bin\r\n" + QByteArray::number(size) + "\r\n";

    tolvane::TcpServer server;
    server.setDownPath(QString::fromStdString(folder));
    server.start(0);
    std::atomic<bool> pushed{false};
    QString pushError;
    // Direct, so the slot runs on the thread that emits. The error is stored before the atomic
    // flag is set, so whoever sees pushed as true also sees the matching error.
    QObject::connect(
        &server, &tolvane::TcpServer::pushFinished, &server,
        [&](const QString &error) {
            pushError = error;
            pushed = true;
        },
        Qt::DirectConnection);

    std::vector<double> tolvane, socat;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            std::vector<Sink> sinks(static_cast<size_t>(clients));
            // Swaps the order each round: round 0 runs the push and then socat, round 1 socat and
            // then the push.
            if ((turn == 0) == (round % 2 == 0)) {
                for (Sink &sink : sinks) {
                    sink.fd = connectLoopback(server.port());
                    sink.expected = header.size() + size;
                }
                // The push must not start before the server lists all the clients. The exact count
                // relies on the previous push turn having waited for its own clients to leave the
                // list.
                if (!waitUntil([&] { return server.peerAddresses().size() == clients; }, 30)) {
                    std::fprintf(stderr, "clients were not listed\n");
                    return 1;
                }
                for (Sink &sink : sinks)
                    sink.start(-1);
                auto file = std::make_shared<QFile>(QString::fromStdString(source));
                file->open(QIODevice::ReadOnly);
                // Cleared before the push, or the true left from an earlier round would satisfy
                // the wait below at once.
                pushed = false;
                const auto start = Clock::now();
                server.pushFile(file, QStringLiteral("push-source.bin"), size, std::nullopt);
                // Becomes the latest finish of all sinks: with clients done after 1.9 s and 2.1 s,
                // the turn took 2.1 s.
                Clock::time_point end = start;
                for (Sink &sink : sinks) {
                    sink.join();
                    end = std::max(end, sink.finished);
                    if (sink.received != sink.expected || !sink.head.startsWith(header)) {
                        std::fprintf(stderr, "a client got %lld of %lld bytes\n", sink.received,
                                     sink.expected);
                        return 1;
                    }
                }
                // The last byte can arrive before the server reports the end, so this wait is kept
                // out of the timing.
                waitUntil([&] { return pushed.load(); }, 30);
                if (!pushError.isEmpty()) {
                    std::fprintf(stderr, "push failed: %s\n", qPrintable(pushError));
                    return 1;
                }
                const double elapsed = seconds(end - start);
                // Bytes to all clients together: 256 MiB to 20 clients in 2 s is 5120 / 2 = 2560
                // MiB/s.
                tolvane.push_back(double(size) * clients / MiB / elapsed);
                note(QStringLiteral("round %1 Tolvane push %2 s, %3 MiB/s aggregate")
                         .arg(round)
                         .arg(elapsed, 0, 'f', 3)
                         .arg(tolvane.back(), 0, 'f', 0));
                // The server notices the closed sockets and drops them from its list.
                waitUntil([&] { return server.peerAddresses().isEmpty(); }, 30);
            } else {
                quint16 port = 0;
                // The backlog has room for every sender to connect at once; the chosen port comes
                // back through the first argument.
                const int listenFd = listenLoopback(port, clients + 16);
                for (Sink &sink : sinks) {
                    // socat sends the bare file, so no header is counted here.
                    sink.expected = size;
                    sink.start(listenFd);
                }
                const std::string target = "TCP:127.0.0.1:" + std::to_string(port);
                std::vector<Child> senders;
                // The clock starts before the processes are launched, so socat's own start-up is
                // part of its time.
                const auto start = Clock::now();
                for (int i = 0; i < clients; ++i)
                    senders.push_back(spawn({"socat", "-b", "32768", "-u", "OPEN:" + source, target}));
                Clock::time_point end = start;
                for (Sink &sink : sinks) {
                    sink.join();
                    end = std::max(end, sink.finished);
                    if (sink.received != size) {
                        std::fprintf(stderr, "a socat copy got %lld of %lld bytes\n", sink.received, size);
                        return 1;
                    }
                }
                // Reaps the senders after the last byte has been timed, so their exit does not
                // count.
                for (const Child &child : senders)
                    waitChild(child.pid, 30);
                ::close(listenFd);
                const double elapsed = seconds(end - start);
                socat.push_back(double(size) * clients / MiB / elapsed);
                note(QStringLiteral("round %1 socat x%2  %3 s, %4 MiB/s aggregate")
                         .arg(round)
                         .arg(clients)
                         .arg(elapsed, 0, 'f', 3)
                         .arg(socat.back(), 0, 'f', 0));
            }
        }
    }
    server.stop();

    const double t = median(tolvane), s = median(socat);
    printRow({QStringLiteral("3 Push to %1 clients (%2 MiB)").arg(clients).arg(size / MiB),
              QStringLiteral("aggregate MiB/s, median of %1").arg(rounds), number(t, 0), number(s, 0),
              number(t / s, 2), QStringLiteral(">= 1.50"), t / s >= 1.5, QString(), spread(tolvane, 0),
              spread(socat, 0), spread(ratios(tolvane, socat), 2)});
    return 0;
}
