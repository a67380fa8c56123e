// Workload 12: one peer downloads a file of 1 GiB from the server engine at full speed while another
// peer chats with it (each line echoed back to its sender); before each round the file is dropped from
// the page cache, so the server reads it from the disk. Figures: the chat's round trip during the
// download (against the same chat with no download), and the download's speed (against socat sending
// the same cold file to the same reader).

#include "BenchSupport.h"

#include "protocol/WireText.h"
#include "server/TcpServer.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

// The file goes to a folder on a disk, not in memory, so that dropping it from the cache means
// reading it from the disk again.
std::string diskFolder()
{
    const char *given = std::getenv("TOLVANE_BENCH_DISK_DIR");
    std::string folder = given && *given ? given : "/var/tmp/tolvane-bench";
    ::mkdir(folder.c_str(), 0700);
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

void dropFromCache(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Reads from fd until it has want bytes or it ends; returns how many came.
qint64 drain(int fd, qint64 want)
{
    std::vector<char> buffer(256 * 1024);
    qint64 got = 0;
    while (got < want) {
        const ssize_t n =
            ::recv(fd, buffer.data(), size_t(std::min<qint64>(qint64(buffer.size()), want - got)), 0);
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

// One line from fd, without CR LF, read a byte at a time (only the short header lines go this way).
QByteArray lineFrom(int fd)
{
    QByteArray line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
        line += c;
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// The chatting peer: a short line, its echo, a short pause, again, until told to stop. Round trips in
// milliseconds.
std::vector<double> chat(quint16 port, const std::atomic<bool> &stop, int atLeast)
{
    const int fd = connectLoopback(port);
    std::vector<double> trips;
    QByteArray pending;
    char buffer[4096];
    for (int i = 0; !stop || int(trips.size()) < atLeast; ++i) {
        const QByteArray line = "ping " + QByteArray::number(i);
        const QByteArray expected = "127.0.0.1" + line + "\r\n";
        const auto start = Clock::now();
        sendAll(fd, (line + "\r\n").constData(), size_t(line.size() + 2));
        while (pending.size() < expected.size()) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                throw std::runtime_error("the chat lost its connection");
            pending.append(buffer, n);
        }
        trips.push_back(seconds(Clock::now() - start) * 1000);
        if (!pending.startsWith(expected))
            throw std::runtime_error("the chat got something else back");
        pending.remove(0, expected.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
    return trips;
}

double maxOf(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 size = envNumber("BENCH_DOWNLOAD_BYTES", GiB);
    const int rounds = int(envNumber("BENCH_DOWNLOAD_ROUNDS", 5));
    const std::string folder = diskFolder();
    const std::string name = "download.bin";
    makeRandomFile(folder + name, size);

    tolvane::TcpServer server;
    server.setDownPath(QString::fromStdString(folder));
    server.setRelayToAll(false);
    server.start(0);
    const quint16 port = server.port();

    std::vector<double> echoMedian, echoMax, idleMedian, idleMax, tolvaneRate, socatRate;
    for (int round = 0; round < rounds; ++round) {
        // The chat alone, for comparison.
        {
            std::atomic<bool> stop{true};
            const std::vector<double> trips = chat(port, stop, 200);
            idleMedian.push_back(median(trips));
            idleMax.push_back(maxOf(trips));
        }
        for (int turn = 0; turn < 2; ++turn) {
            dropFromCache(folder + name);
            if ((turn == 0) == (round % 2 == 0)) {
                std::atomic<bool> stop{false};
                std::vector<double> trips;
                std::string chatError;
                std::thread chatter([&] {
                    try {
                        trips = chat(port, stop, 1);
                    } catch (const std::exception &e) {
                        chatError = e.what();
                    }
                });
                const int fd = connectLoopback(port);
                const auto start = Clock::now();
                const QByteArray request =
                    tolvane::wire::CmdRecvFile + "\r\n" + QByteArray::fromStdString(name) + "\r\n";
                sendAll(fd, request.constData(), size_t(request.size()));
                const bool headOk = lineFrom(fd) == tolvane::wire::CmdRecvFile &&
                                    lineFrom(fd) == name.c_str() && lineFrom(fd).toLongLong() == size;
                const qint64 got = headOk ? drain(fd, size) : 0;
                const double elapsed = secondsSince(start);
                stop = true;
                chatter.join();
                ::close(fd);
                if (got != size || !chatError.empty()) {
                    std::fprintf(stderr, "download or chat failed: %lld of %lld bytes; %s\n", got, size,
                                 chatError.c_str());
                    return 1;
                }
                tolvaneRate.push_back(double(size) / MiB / elapsed);
                echoMedian.push_back(median(trips));
                echoMax.push_back(maxOf(trips));
                note(QStringLiteral("round %1 Tolvane %2 MiB/s; echo median %3 ms, max %4 ms over %5 lines; "
                                    "idle %6 / %7 ms")
                         .arg(round)
                         .arg(tolvaneRate.back(), 0, 'f', 0)
                         .arg(echoMedian.back(), 0, 'f', 2)
                         .arg(echoMax.back(), 0, 'f', 1)
                         .arg(trips.size())
                         .arg(idleMedian.back(), 0, 'f', 2)
                         .arg(idleMax.back(), 0, 'f', 1));
            } else {
                quint16 socatPort = freePort();
                const Child sender =
                    spawn({"socat", "-b", "262144", "-u", "OPEN:" + folder + name,
                           "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr"});
                if (!waitListening(socatPort, 10)) {
                    killChild(sender.pid);
                    std::fprintf(stderr, "socat did not listen\n");
                    return 1;
                }
                const auto start = Clock::now();
                const int fd = connectLoopback(socatPort);
                const qint64 got = drain(fd, size);
                const double elapsed = secondsSince(start);
                ::close(fd);
                waitChild(sender.pid, 60);
                if (got != size) {
                    std::fprintf(stderr, "socat sent %lld of %lld bytes\n", got, size);
                    return 1;
                }
                socatRate.push_back(double(size) / MiB / elapsed);
                note(QStringLiteral("round %1 socat   %2 MiB/s").arg(round).arg(socatRate.back(), 0, 'f', 0));
            }
        }
    }
    server.stop();

    const QString workload = QStringLiteral("12 Chat during a cold download (%1 MiB)").arg(size / MiB);
    const double em = median(echoMedian), ex = median(echoMax), t = median(tolvaneRate),
                 s = median(socatRate);
    printRow({workload, QStringLiteral("echo median ms (peer: no download)"), number(em, 2),
              number(median(idleMedian), 2), QStringLiteral("-"), QStringLiteral("< 5"), em < 5, QString(),
              spread(echoMedian, 2), spread(idleMedian, 2), QStringLiteral("-")});
    printRow({workload, QStringLiteral("echo max ms (peer: no download)"), number(ex, 1),
              number(median(idleMax), 1), QStringLiteral("-"), QStringLiteral("< 50"), ex < 50, QString(),
              spread(echoMax, 1), spread(idleMax, 1), QStringLiteral("-")});
    printRow({workload, QStringLiteral("download MiB/s (peer: socat)"), number(t, 0), number(s, 0),
              number(t / s, 2), QString(), false,
              QStringLiteral("against the speed before the change: docs/PERFORMANCE.md"),
              spread(tolvaneRate, 0), spread(socatRate, 0), spread(ratios(tolvaneRate, socatRate), 2)});
    return 0;
}
